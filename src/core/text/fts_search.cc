// Ranked retrieval over the full-text index. Every document a plain walk
// over the union (or intersection) of the lists would rank still ranks, with
// the same score: the search only passes over documents whose upper bound
// is below the k-th best score so far. A bound equal to that score is not
// enough to pass (an equal score may still enter on its id), and bounds
// carry a margin against rounding, so what is passed over could never have
// entered. The top k is a total order (score, id, indexing order), so the
// order in which documents are met does not change it.
//
// One term: its blocks go best bound first, until a block's bound is below
// the k-th score; then no later block can enter.
//
// Any term (MaxScore with block bounds): first the best blocks of the term
// with the highest bound are scored, which sets a k-th score near the final
// one. Then the lists are walked in sequence order; terms whose bounds
// together stay below the k-th score cannot bring in a document alone, so
// their lists are only probed for the documents the other lists meet. A
// window ends with the first block to end among all lists; when the blocks'
// bounds together cannot reach the k-th score, the window is passed whole.
//
// All terms: the shortest list leads and the others are sought; a lead
// block whose bound with the other lists' cannot reach the k-th score is
// passed whole.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/text/fts_index.h"

namespace tarn::text {
namespace {

constexpr uint32_t kEnd = 0xFFFFFFFFu;

// The best hits seen so far: score descending, then id ascending, then
// indexing order. A heap keeps the worst kept hit on top; each entry holds
// its id, as equal scores are common (short documents, one term).
class TopHits {
 public:
  struct Entry {
    double score;
    uint32_t seq;
    std::string_view id;
  };
  static bool Before(const Entry& a, const Entry& b) {
    if (a.score != b.score) return a.score > b.score;
    const int c = a.id.compare(b.id);
    return c != 0 ? c < 0 : a.seq < b.seq;
  }

  TopHits(size_t limit, const FtsIndex::IdOf& id_of) : limit_(limit), id_of_(id_of) {
    heap_.reserve(limit);
  }
  // The score a hit needs to enter (on its id when equal); -inf while
  // there is room.
  double threshold() const {
    return heap_.size() < limit_ ? -std::numeric_limits<double>::infinity() : heap_.front().score;
  }
  // REQUIRES: `score` is not below threshold().
  void Offer(double score, uint32_t seq, DocRef d) {
    const Entry e{score, seq, id_of_(d)};
    if (heap_.size() < limit_) {
      heap_.push_back(e);
      std::push_heap(heap_.begin(), heap_.end(), Before);
    } else if (Before(e, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), Before);
      heap_.back() = e;
      std::push_heap(heap_.begin(), heap_.end(), Before);
    }
  }
  std::vector<FtsIndex::Hit> Take(const std::vector<DocRef>& seq_doc) {
    std::sort_heap(heap_.begin(), heap_.end(), Before);
    std::vector<FtsIndex::Hit> out;
    out.reserve(heap_.size());
    for (const Entry& e : heap_) out.push_back(FtsIndex::Hit{e.score, seq_doc[e.seq]});
    return out;
  }

 private:
  size_t limit_;
  const FtsIndex::IdOf& id_of_;
  std::vector<Entry> heap_;
};

// One distinct query term walking its list.
struct Cursor {
  const PostingList* list;
  const Posting* p;
  size_t n;
  size_t pos;
  double idf;
  double weight;  // occurrences in the query
  PartBound part;
  double bound;  // of the whole list, weight included
  size_t block;  // whose bound `block_bound` holds
  double block_bound;

  Cursor(const PostingList& l, double idf_, double weight_, double avgdl)
      : list(&l),
        p(l.data()),
        n(l.size()),
        pos(0),
        idf(idf_),
        weight(weight_),
        part(idf_, avgdl),
        bound(weight_ * l.bound().Max(part)),
        block(static_cast<size_t>(-1)),
        block_bound(0.0) {}

  uint32_t seq() const { return pos < n ? p[pos].seq : kEnd; }
  uint32_t tf() const { return p[pos].tf; }
  uint32_t block_last() const { return list->block(pos / PostingList::kBlock).last_seq; }
  double BoundOfBlock(size_t b) const { return weight * list->block(b).bound.Max(part); }
  double BlockBound() {
    const size_t b = pos / PostingList::kBlock;
    if (b != block) {
      block = b;
      block_bound = BoundOfBlock(b);
    }
    return block_bound;
  }
  // To the first posting at or after `target` (galloping, then binary
  // search).
  void SeekTo(uint32_t target) {
    if (pos >= n || p[pos].seq >= target) return;
    size_t lo = pos + 1, step = 1, hi = lo;
    while (hi < n && p[hi].seq < target) {
      lo = hi + 1;
      hi += step;
      step *= 2;
    }
    hi = std::min(hi, n);
    pos = static_cast<size_t>(
        std::lower_bound(p + lo, p + hi, target,
                         [](const Posting& q, uint32_t s) { return q.seq < s; }) -
        p);
  }
};

// What a search shares among its steps: the cursors by distinct term, the
// query terms in order as indexes into them (-1 for an unknown term), the
// frequencies of the document at hand, the index's documents and lengths
// by sequence number, and the documents already offered.
struct Walk {
  std::vector<Cursor> cur;
  std::vector<int> order;
  std::vector<uint32_t> tf;
  double avgdl;
  const std::vector<DocRef>* seq_doc;
  const std::vector<uint32_t>* seq_len;
  const FtsIndex::Accept* accept;
  std::vector<uint32_t> offered;  // ascending once the walk starts

  bool live(uint32_t seq) const { return (*seq_doc)[seq] != kNoDoc; }
  double Norm(uint32_t seq) const { return Bm25Norm((*seq_len)[seq], avgdl); }
  // The score as the formula sums it: query terms in order, repeats again.
  double Score(double norm) const {
    double score = 0.0;
    for (int j : order) {
      if (j < 0 || tf[j] == 0) continue;
      score += Bm25Part(cur[j].idf, norm, tf[j]);
    }
    return score;
  }
  // Scores the document at `seq` from `tf` and offers it.
  void Consider(uint32_t seq, TopHits* top) const {
    const DocRef d = (*seq_doc)[seq];
    if (d == kNoDoc) return;
    const double score = Score(Norm(seq));
    if (!(score > 0.0) || score < top->threshold()) return;
    if (*accept && !(*accept)(d)) return;
    top->Offer(score, seq, d);
  }
};

// The list's blocks, best bound first, while `go(bound)` holds: calls
// visit(first, end) with each block's postings.
template <class Go, class Visit>
void ByBlockBound(const Cursor& c, Go go, Visit visit) {
  const size_t blocks = c.list->blocks();
  std::vector<std::pair<double, size_t>> heap(blocks);
  for (size_t b = 0; b < blocks; ++b) heap[b] = {c.BoundOfBlock(b), b};
  std::make_heap(heap.begin(), heap.end());
  while (!heap.empty() && go(heap.front().first)) {
    const size_t b = heap.front().second;
    std::pop_heap(heap.begin(), heap.end());
    heap.pop_back();
    const size_t first = b * PostingList::kBlock;
    visit(first, std::min(first + PostingList::kBlock, c.n));
  }
}

// A single term: every document's score is its part, so blocks go in order
// of their bounds until the next cannot reach the k-th score.
void RankOne(Walk& w, TopHits* top) {
  const Cursor& c = w.cur[0];
  ByBlockBound(
      c, [&](double bound) { return bound * kBoundMargin >= top->threshold(); },
      [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
          if (!w.live(c.p[i].seq)) continue;
          const double theta = top->threshold();
          if (c.weight * c.part(c.p[i].tf, (*w.seq_len)[c.p[i].seq]) * kBoundMargin < theta) {
            continue;
          }
          w.tf[0] = c.p[i].tf;
          w.Consider(c.p[i].seq, top);
        }
      });
}

// Offers the documents of the best blocks of the list with the highest
// bound until the top is full, so that the walk starts with a k-th score
// near its final one, and records them in `w.offered`.
void Prime(Walk& w, const std::vector<size_t>& ord, TopHits* top) {
  const size_t m = w.cur.size();
  const size_t lead = ord[m - 1];
  double others = 0.0;
  for (size_t r = 0; r + 1 < m; ++r) others += w.cur[ord[r]].bound;
  const Cursor& c = w.cur[lead];
  bool first_block = true;
  ByBlockBound(
      c,
      [&](double) {
        const bool go = first_block || top->threshold() == -std::numeric_limits<double>::infinity();
        first_block = false;
        return go;
      },
      [&](size_t first, size_t end) {
        std::vector<Cursor> probe;
        for (size_t r = 0; r + 1 < m; ++r) probe.push_back(w.cur[ord[r]]);
        for (size_t i = first; i < end; ++i) {
          const uint32_t d = c.p[i].seq;
          if (!w.live(d)) continue;
          const double lead_part = c.weight * c.part(c.p[i].tf, (*w.seq_len)[d]);
          if ((lead_part + others) * kBoundMargin < top->threshold()) continue;
          w.tf[lead] = c.p[i].tf;
          for (size_t r = 0; r + 1 < m; ++r) {
            probe[r].SeekTo(d);
            w.tf[ord[r]] = probe[r].seq() == d ? probe[r].tf() : 0;
          }
          w.Consider(d, top);
          w.offered.push_back(d);
        }
      });
  std::sort(w.offered.begin(), w.offered.end());
}

// MaxScore over the lists in sequence order (see the top of the file).
void RankAny(Walk& w, TopHits* top) {
  const size_t m = w.cur.size();
  std::vector<size_t> ord(m);
  for (size_t j = 0; j < m; ++j) ord[j] = j;
  std::sort(ord.begin(), ord.end(),
            [&](size_t a, size_t b) { return w.cur[a].bound < w.cur[b].bound; });
  Prime(w, ord, top);
  // below[i]: the bounds of ord[0..i) together.
  std::vector<double> below(m + 1, 0.0);
  for (size_t i = 0; i < m; ++i) below[i + 1] = below[i] + w.cur[ord[i]].bound;
  std::vector<double> in_window(m);  // each list's bound in the window
  size_t probed = 0;                 // ord[0..probed) are only probed, the others walked
  for (;;) {
    const double theta = top->threshold();
    while (probed < m && below[probed + 1] * kBoundMargin < theta) ++probed;
    if (probed == m) return;
    uint32_t d = kEnd;
    for (size_t r = probed; r < m; ++r) d = std::min(d, w.cur[ord[r]].seq());
    if (d == kEnd) return;
    // The window runs from d to the end of the first block to end among
    // all lists, so within it each list has only its current block.
    uint32_t window = kEnd;
    for (size_t r = 0; r < m; ++r) {
      Cursor& c = w.cur[ord[r]];
      if (r < probed) c.SeekTo(d);
      if (c.seq() != kEnd) window = std::min(window, c.block_last());
    }
    double ub = 0.0;
    for (size_t r = 0; r < m; ++r) {
      Cursor& c = w.cur[ord[r]];
      in_window[r] = c.seq() <= window ? c.BlockBound() : 0.0;
      ub += in_window[r];
    }
    if (ub * kBoundMargin < theta) {
      for (size_t r = probed; r < m; ++r) w.cur[ord[r]].SeekTo(window + 1);
      continue;
    }
    double probed_bound = 0.0;
    for (size_t r = 0; r < probed; ++r) probed_bound += in_window[r];
    // Documents up to the window's end, until the k-th score moves.
    while (d <= window && top->threshold() == theta) {
      const bool live = w.live(d);
      const uint32_t len = live ? (*w.seq_len)[d] : 0;
      double ub = probed_bound;
      uint32_t next = kEnd;
      for (size_t r = probed; r < m; ++r) {
        Cursor& c = w.cur[ord[r]];
        uint32_t& tf = w.tf[ord[r]];
        tf = 0;
        if (c.seq() == d) {
          tf = c.tf();
          if (live) ub += c.weight * c.part(tf, len);
          ++c.pos;
        }
        next = std::min(next, c.seq());
      }
      if (live && ub * kBoundMargin >= theta) {
        size_t r = probed;
        while (r > 0 && ub * kBoundMargin >= theta) {
          Cursor& c = w.cur[ord[--r]];
          uint32_t& tf = w.tf[ord[r]];
          ub -= in_window[r];
          tf = 0;
          if (in_window[r] > 0.0) {
            c.SeekTo(d);
            if (c.seq() == d) {
              tf = c.tf();
              ub += c.weight * c.part(tf, len);
            }
          }
        }
        if (ub * kBoundMargin >= theta &&
            !std::binary_search(w.offered.begin(), w.offered.end(), d)) {
          w.Consider(d, top);
        }
      }
      d = next;
    }
  }
}

// All terms: the shortest list leads and the others are sought.
void RankAll(Walk& w, TopHits* top) {
  const size_t m = w.cur.size();
  std::vector<size_t> by_len(m);
  for (size_t j = 0; j < m; ++j) by_len[j] = j;
  std::sort(by_len.begin(), by_len.end(),
            [&](size_t a, size_t b) { return w.cur[a].n < w.cur[b].n; });
  Cursor& lead = w.cur[by_len[0]];
  double others = 0.0;  // the other lists' bounds together
  for (size_t i = 1; i < m; ++i) others += w.cur[by_len[i]].bound;
  while (lead.seq() != kEnd) {
    const double theta = top->threshold();
    if ((lead.BlockBound() + others) * kBoundMargin < theta) {
      lead.SeekTo(lead.block_last() + 1);
      continue;
    }
    const uint32_t d = lead.seq();
    w.tf[by_len[0]] = lead.tf();
    ++lead.pos;
    bool all = true;
    for (size_t i = 1; i < m && all; ++i) {
      Cursor& c = w.cur[by_len[i]];
      c.SeekTo(d);
      if (c.seq() == kEnd) return;
      all = c.seq() == d;
      w.tf[by_len[i]] = all ? c.tf() : 0;
    }
    if (all) w.Consider(d, top);
  }
}

}  // namespace

std::vector<FtsIndex::Hit> FtsIndex::Search(const std::vector<std::string>& terms, bool all_terms,
                                            uint64_t topk, const Accept& accept,
                                            const IdOf& id_of) const {
  if (topk == 0 || terms.empty() || doc_count_ == 0) return {};
  Walk w;
  w.seq_doc = &seq_doc_;
  w.seq_len = &seq_len_;
  w.avgdl = std::max(static_cast<double>(avg_doc_len()), 1.0);
  std::vector<uint32_t> ids;  // of the distinct terms
  for (const std::string& t : terms) {
    const uint32_t id = term_ids_.Find(t);
    if (id == Interner::kNone) {
      if (all_terms) return {};
      w.order.push_back(-1);
      continue;
    }
    const auto found = std::find(ids.begin(), ids.end(), id);
    w.order.push_back(static_cast<int>(found - ids.begin()));
    if (found == ids.end()) ids.push_back(id);
  }
  if (ids.empty()) return {};
  std::vector<double> weight(ids.size(), 0.0);
  for (int j : w.order) {
    if (j >= 0) weight[j] += 1.0;
  }
  const double n = static_cast<double>(doc_count_);
  for (size_t j = 0; j < ids.size(); ++j) {
    const Term& term = terms_[ids[j]];
    const double df = term.df;
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    w.cur.emplace_back(term.list, idf, weight[j], w.avgdl);
  }
  w.tf.assign(w.cur.size(), 0);
  w.accept = &accept;

  TopHits top(static_cast<size_t>(std::min<uint64_t>(topk, doc_count_)), id_of);
  if (w.cur.size() == 1) {
    RankOne(w, &top);
  } else if (all_terms) {
    RankAll(w, &top);
  } else {
    RankAny(w, &top);
  }
  return top.Take(seq_doc_);
}

}  // namespace tarn::text
