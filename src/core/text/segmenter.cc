/*
 * Builds a character trie from dictionary entries and cuts text along its most probable route.
 * Build sums every frequency, inserts the kept words in sorted order while collecting edges, then
 * LinkEdges lays each node's children out contiguously and fills a direct table for the root's
 * children in the Basic Multilingual Plane; weights are log(freq / total). Cut splits text into
 * blocks and hands each to CutBlock, whose right-to-left dynamic program over the trie picks the
 * route. After Build nothing is written; Cut keeps its state in a per-call Scratch.
 */
#include "core/text/segmenter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/text/unicode.h"

namespace tarn::text {
namespace {

bool IsAsciiAlnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters that form blocks cut with the dictionary.
bool IsBlockChar(char32_t c) {
  if (c >= 0x4E00 && c <= 0x9FD5) return true;
  if (c >= 0x80) return false;
  if (IsAsciiAlnum(c)) return true;
  switch (c) {
    case '+':
    case '#':
    case '&':
    case '.':
    case '_':
    case '%':
    case '-':
      return true;
    default:
      return false;
  }
}

// The scalar values of a word; false when it is not valid UTF-8.
bool DecodeWord(std::string_view word, std::vector<char32_t>* out) {
  out->clear();
  for (size_t pos = 0; pos < word.size();) {
    char32_t c = DecodeUtf8(word, &pos);
    // One bad sequence rejects the whole word: Build then skips the entry, and Lookup returns
    // nullopt.
    if (c == kInvalidScalar) return false;
    out->push_back(c);
  }
  return true;
}

// Indices of the entries to keep, in code-point order of their words (the
// byte order of UTF-8); of a word listed twice only the later entry is kept.
std::vector<uint32_t> KeptInWordOrder(const std::vector<DictEntry>& entries) {
  std::vector<uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0u);
  // The stable sort keeps duplicates in input order. An index is kept only when the next one in
  // sorted order has a different word, so the later entry wins. Example: words "a", "b", "a" at
  // indices 0, 1, 2 give order [0, 2, 1]; index 0 is dropped, and kept is [2, 1].
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return entries[a].word < entries[b].word; });
  std::vector<uint32_t> kept;
  kept.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    bool replaced = i + 1 < order.size() && entries[order[i + 1]].word == entries[order[i]].word;
    if (!replaced) kept.push_back(order[i]);
  }
  return kept;
}

}  // namespace

std::unique_ptr<Segmenter> Segmenter::Build(const std::vector<DictEntry>& entries) {
  std::unique_ptr<Segmenter> seg(new Segmenter());
  // Summed in 128 bits so that many 64-bit frequencies cannot wrap before the conversion to
  // double.
  unsigned __int128 total = 0;
  for (const DictEntry& e : entries) total += e.freq;
  seg->total_ = static_cast<double>(total);
  seg->log_total_ = std::log(seg->total_);

  // Words arrive sorted, so each node's children are created in ascending
  // order and only the path of the previous word needs to be remembered.
  seg->nodes_.emplace_back();
  // freq_ runs parallel to nodes_; node 0 is the root.
  seg->freq_.push_back(0);
  std::vector<Edge> edges;
  std::vector<uint32_t> path;  // node of each prefix of the previous word
  std::vector<char32_t> prev, cur;
  TagIds tag_ids;
  for (uint32_t index : KeptInWordOrder(entries)) {
    const DictEntry& e = entries[index];
    // A skipped word leaves prev untouched, so the next prefix is still compared with the last
    // word inserted.
    if (!DecodeWord(e.word, &cur) || cur.empty()) continue;
    size_t common = 0;
    while (common < cur.size() && common < prev.size() && cur[common] == prev[common]) ++common;
    path.resize(common);
    uint32_t node = common == 0 ? 0 : path.back();
    for (size_t k = common; k < cur.size(); ++k) {
      uint32_t child = static_cast<uint32_t>(seg->nodes_.size());
      seg->nodes_.emplace_back();
      seg->freq_.push_back(0);
      edges.push_back({node, cur[k], child});
      path.push_back(child);
      node = child;
    }
    seg->SetWord(node, e, &tag_ids);
    prev.swap(cur);
  }
  seg->LinkEdges(edges);
  seg->weight_.assign(seg->nodes_.size(), 0.0);
  for (size_t k = 0; k < seg->nodes_.size(); ++k) {
    // Non-positive nodes keep weight 0, but CutBlock never reads it because it skips them.
    if (seg->nodes_[k].flags & kPositive) {
      seg->weight_[k] = std::log(static_cast<double>(seg->freq_[k])) - seg->log_total_;
    }
  }
  return seg;
}

void Segmenter::SetWord(uint32_t node, const DictEntry& e, TagIds* tag_ids) {
  Node& n = nodes_[node];
  // A zero-frequency word is still counted and found by Lookup, but CutBlock never ends a word on
  // it.
  n.flags = kWord | (e.freq > 0 ? kPositive : 0);
  freq_[node] = e.freq;
  if (!e.tag.empty()) {
    // The map holds views into the entries, which outlive Build; equal tag texts share one index.
    auto [it, added] = tag_ids->emplace(e.tag, static_cast<uint32_t>(tags_.size()));
    if (added) tags_.emplace_back(e.tag);
    n.tag = it->second;
  }
  ++word_count_;
}

void Segmenter::LinkEdges(const std::vector<Edge>& edges) {
  // Group the edges by parent, keeping their ascending order.
  for (const Edge& e : edges) ++nodes_[e.parent].edge_count;
  uint32_t running = 0;
  for (Node& n : nodes_) {
    n.first_edge = running;
    running += n.edge_count;
  }
  edge_char_.resize(edges.size());
  edge_child_.resize(edges.size());
  std::vector<uint32_t> filled(nodes_.size(), 0);
  for (const Edge& e : edges) {
    uint32_t slot = nodes_[e.parent].first_edge + filled[e.parent]++;
    edge_char_[slot] = e.c;
    edge_child_[slot] = e.child;
  }
  // 65536 slots, kNoNode by default; root children above the BMP are found by the ordinary edge
  // search.
  root_bmp_.assign(0x10000, kNoNode);
  const Node& root = nodes_[0];
  for (uint32_t k = root.first_edge; k < root.first_edge + root.edge_count; ++k) {
    if (edge_char_[k] < 0x10000) root_bmp_[edge_char_[k]] = edge_child_[k];
  }
}

uint32_t Segmenter::Child(uint32_t node, char32_t c) const {
  if (node == 0 && c < 0x10000) return root_bmp_[c];
  const Node& n = nodes_[node];
  const char32_t* begin = edge_char_.data() + n.first_edge;
  const char32_t* end = begin + n.edge_count;
  const char32_t* it;
  // Small child lists are scanned; larger ones are binary-searched, relying on the sorted ranges.
  if (n.edge_count <= 8) {
    it = std::find(begin, end, c);
  } else {
    it = std::lower_bound(begin, end, c);
    if (it != end && *it != c) it = end;
  }
  return it == end ? kNoNode : edge_child_[static_cast<size_t>(it - edge_char_.data())];
}

void Segmenter::CutBlock(std::string_view text, Scratch* s,
                         std::vector<std::string_view>* out) const {
  const size_t n = s->chars.size();
  s->score.resize(n + 1);
  s->next.resize(n);
  s->score[n] = 0.0;
  const double unknown = 0.0 - log_total_;  // a lone character outside the dictionary
  // score[k] is the best sum of weights covering chars k..n-1. Example: total 100, "ab" 10, "a"
  // 20, "b" 20: "ab" scores log 0.1 ≈ -2.30, while "a"+"b" scores 2 log 0.2 ≈ -3.22, so "ab" wins.
  for (size_t k = n; k-- > 0;) {
    double best = -std::numeric_limits<double>::infinity();
    size_t best_end = k;
    bool found = false;
    uint32_t node = 0;
    for (size_t i = k; i < n; ++i) {
      node = Child(node, s->chars[i]);
      if (node == kNoNode) break;
      // A non-positive node ends no word, but the walk continues because longer words may lie
      // beyond it.
      if (!(nodes_[node].flags & kPositive)) continue;
      double score = weight_[node] + s->score[i + 1];
      // On equal scores the longer word wins.
      if (!found || score >= best) {
        best = score;
        best_end = i;
        found = true;
      }
    }
    // No positive word starts at k: the char stands alone, with weight log(1 / total), and next[k]
    // stays k.
    if (!found) best = unknown + s->score[k + 1];
    s->score[k] = best;
    s->next[k] = static_cast<uint32_t>(best_end);
  }

  auto emit = [&](size_t from, size_t to) {
    out->push_back(text.substr(s->offsets[from], s->offsets[to] - s->offsets[from]));
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t run = kNone;  // start of the pending run of single ASCII letters and digits
  // Follows next from position 0. Single ASCII letters and digits gather into a run that closes at
  // the next other step; a multi-character dictionary word such as "abc" is emitted on its own.
  for (size_t x = 0; x < n;) {
    size_t y = static_cast<size_t>(s->next[x]) + 1;
    if (y - x == 1 && IsAsciiAlnum(s->chars[x])) {
      if (run == kNone) run = x;
    } else {
      if (run != kNone) emit(run, x);
      run = kNone;
      emit(x, y);
    }
    x = y;
  }
  if (run != kNone) emit(run, n);
}

void Segmenter::Cut(std::string_view text, std::vector<std::string_view>* out) const {
  // A fresh Scratch per call keeps concurrent Cut calls apart; within a call its vectors are
  // reused from block to block.
  Scratch s;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = DecodeUtf8(text, &pos);
    if (IsBlockChar(c)) {
      s.chars.assign(1, c);
      s.offsets.assign(1, start);
      while (pos < text.size()) {
        size_t after = pos;
        // Decoding into `after` peeks, so the first non-block character is left for the outer
        // loop.
        char32_t d = DecodeUtf8(text, &after);
        if (!IsBlockChar(d)) break;
        s.chars.push_back(d);
        s.offsets.push_back(pos);
        pos = after;
      }
      // The end offset closes the last character for emit.
      s.offsets.push_back(pos);
      CutBlock(text, &s, out);
    } else if (c == '\r' && pos < text.size() && text[pos] == '\n') {
      out->push_back(text.substr(start, 2));
      ++pos;
    } else {
      out->push_back(text.substr(start, pos - start));
    }
  }
}

std::optional<Segmenter::WordInfo> Segmenter::Lookup(std::string_view word) const {
  std::vector<char32_t> chars;
  if (!DecodeWord(word, &chars) || chars.empty()) return std::nullopt;
  uint32_t node = 0;
  for (char32_t c : chars) {
    node = Child(node, c);
    if (node == kNoNode) return std::nullopt;
  }
  // kWord, not kPositive: zero-frequency words are found here too; the tag stays empty when none
  // was given.
  if (!(nodes_[node].flags & kWord)) return std::nullopt;
  WordInfo info{freq_[node], ""};
  if (nodes_[node].tag != kNoTag) info.tag = tags_[nodes_[node].tag];
  return info;
}

}  // namespace tarn::text
