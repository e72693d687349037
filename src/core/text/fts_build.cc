// Building a full-text index over many documents at once, on the worker
// pool, into exactly the state that adding them one by one leaves.
//
// 1. The documents are cut into parts of consecutive documents. Each part
//    is tokenized and counted apart, with its own term table numbered in
//    order of first appearance in the part, and its postings gathered by
//    term.
// 2. Part by part, the parts' terms are looked up in the index's table;
//    terms first seen in a part take the next numbers in the order the part
//    met them, which is their order of first appearance over all the
//    documents, as one by one.
// 3. The documents take sequence numbers in order, with their lengths and
//    terms.
// 4. The terms' lists are filled from the parts' postings in part order,
//    so in sequence order, the terms shared out among the threads.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/base/worker_pool.h"
#include "core/text/fts_index.h"
#include "core/text/tokenizer.h"

namespace tarn::text {
namespace {

// Parts below this many text bytes are not worth a thread.
constexpr size_t kMinPartBytes = 256 * 1024;

// A hash of a term's bytes, fed one byte at a time (FNV-1a, finished with a
// multiply-xorshift so that the low bits spread).
class TermHash {
 public:
  void Add(unsigned char c) { h_ = (h_ ^ c) * 0x100000001B3ULL; }
  uint64_t Finish(size_t size) const {
    uint64_t h = h_ ^ size;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }
  static uint64_t Of(std::string_view s) {
    TermHash h;
    for (unsigned char c : s) h.Add(c);
    return h.Finish(s.size());
  }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

// A part's terms: numbered in order of first appearance, the names packed
// in one buffer, an open-addressing table from name to number.
class PartTerms {
 public:
  PartTerms() : slots_(1024, 0) { start_.push_back(0); }

  size_t size() const { return start_.size() - 1; }
  std::string_view name(uint32_t i) const {
    return std::string_view(names_.data() + start_[i], start_[i + 1] - start_[i]);
  }
  // `hash` is any hash of `term` that depends on its bytes alone.
  uint32_t Intern(std::string_view term, uint64_t hash) {
    const uint64_t tag = (hash >> 32) | 1;  // never 0, the empty slot
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) break;
      if ((slot >> 32) == tag && name(static_cast<uint32_t>(slot) - 1) == term) {
        return static_cast<uint32_t>(slot) - 1;
      }
    }
    const uint32_t id = static_cast<uint32_t>(size());
    names_.append(term);
    start_.push_back(names_.size());
    if (2 * (size() + 1) > slots_.size()) Grow();
    mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (tag << 32) | (id + 1);
    hashes_.push_back(hash);
    return id;
  }

 private:
  void Grow() {
    std::vector<uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint64_t slot : old) {
      if (slot == 0) continue;
      size_t i = hashes_[static_cast<uint32_t>(slot) - 1] & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<uint64_t> slots_;  // hash tag << 32 | (number + 1)
  std::vector<uint64_t> hashes_;
  std::string names_;
  std::vector<size_t> start_;  // name i is names_[start_[i], start_[i + 1])
};

bool IsAscii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; n > 0; --n, ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

// The bytes of ASCII text as the "standard" and "whitespace" tokenizers see
// them: for standard, letters and digits (upper case folded) make tokens;
// for whitespace, every byte but the six white-space characters does.
// -1 marks a separator.
struct AsciiClasses {
  int standard[128];
  int whitespace[128];
  AsciiClasses() {
    for (int c = 0; c < 128; ++c) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      standard[c] = alnum ? (c >= 'A' && c <= 'Z' ? c + 32 : c) : -1;
      whitespace[c] = (c >= 0x09 && c <= 0x0D) || c == ' ' ? -1 : c;
    }
  }
};
const AsciiClasses kAscii;

// Consecutive documents, tokenized and counted apart.
struct Part {
  size_t first = 0, end = 0;  // documents [first, end) of the build
  PartTerms terms;
  std::vector<uint32_t> len;         // tokens by document
  std::vector<uint32_t> doc_start;   // document i's terms: [doc_start[i], doc_start[i + 1])
  std::vector<uint32_t> doc_terms;   // distinct part term numbers, by first appearance
  std::vector<uint32_t> doc_tf;      // their frequencies
  std::vector<uint32_t> term_start;  // term t's postings: [term_start[t], term_start[t + 1])
  std::vector<Posting> postings;     // seq counted from the part's first document
  std::vector<uint32_t> global;      // part term number -> index term number
};

// Tokenizes and counts a part's documents.
class PartCounter {
 public:
  PartCounter(Part* part, std::string_view tokenizer) : part_(part) {
    if (tokenizer == "whitespace") {
      ascii_ = kAscii.whitespace;
    } else if (tokenizer != "jieba" && tokenizer != "jieba_accurate") {
      ascii_ = kAscii.standard;
    }
    tokenizer_ = tokenizer;
    part_->doc_start.push_back(0);
  }

  // The tokenizers' ASCII cases are read here byte by byte, without a
  // string per token; everything else goes through Tokenize.
  void Document(std::string_view text) {
    ids_.clear();
    if (ascii_ != nullptr && IsAscii(text)) {
      AsciiTokens(text);
    } else {
      for (const std::string& token : Tokenize(tokenizer_, text)) {
        ids_.push_back(part_->terms.Intern(token, TermHash::Of(token)));
      }
    }
    Count();
  }

  // The postings by term, once every document is in.
  void Finish() {
    const size_t terms = part_->terms.size();
    std::vector<uint32_t>& start = part_->term_start;
    start.assign(terms + 1, 0);
    for (uint32_t t : part_->doc_terms) ++start[t + 1];
    for (size_t t = 0; t < terms; ++t) start[t + 1] += start[t];
    part_->postings.resize(part_->doc_terms.size());
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    const uint32_t docs = static_cast<uint32_t>(part_->len.size());
    for (uint32_t i = 0; i < docs; ++i) {
      for (uint32_t k = part_->doc_start[i]; k < part_->doc_start[i + 1]; ++k) {
        part_->postings[at[part_->doc_terms[k]]++] = Posting{i, part_->doc_tf[k]};
      }
    }
  }

 private:
  void AsciiTokens(std::string_view text) {
    const size_t n = text.size();
    size_t i = 0;
    for (;;) {
      int c = -1;
      while (i < n && (c = ascii_[static_cast<unsigned char>(text[i])]) < 0) ++i;
      if (i == n) return;
      token_.clear();
      TermHash h;
      do {
        token_.push_back(static_cast<char>(c));
        h.Add(static_cast<unsigned char>(c));
      } while (++i < n && (c = ascii_[static_cast<unsigned char>(text[i])]) >= 0);
      ids_.push_back(part_->terms.Intern(token_, h.Finish(token_.size())));
    }
  }

  // The document's distinct terms with their frequencies.
  void Count() {
    const uint32_t doc = static_cast<uint32_t>(part_->len.size());
    if (last_doc_.size() < part_->terms.size()) {
      last_doc_.resize(part_->terms.size(), 0xFFFFFFFFu);
      where_.resize(part_->terms.size());
    }
    for (uint32_t t : ids_) {
      if (last_doc_[t] != doc) {
        last_doc_[t] = doc;
        where_[t] = static_cast<uint32_t>(part_->doc_terms.size());
        part_->doc_terms.push_back(t);
        part_->doc_tf.push_back(0);
      }
      ++part_->doc_tf[where_[t]];
    }
    part_->len.push_back(static_cast<uint32_t>(ids_.size()));
    part_->doc_start.push_back(static_cast<uint32_t>(part_->doc_terms.size()));
  }

  Part* part_;
  std::string_view tokenizer_;
  const int* ascii_ = nullptr;  // the tokenizer's ASCII classes, if it has them
  std::string token_;
  std::vector<uint32_t> ids_;       // the document's tokens as part term numbers
  std::vector<uint32_t> last_doc_;  // by term: the last document that held it
  std::vector<uint32_t> where_;     // by term: its doc_terms entry in that document
};

using DocTexts = std::vector<std::pair<DocRef, std::string_view>>;

// Cuts the documents into parts of about equal text, at least kMinPartBytes
// each (one part when the whole is smaller), a few per thread so that
// uneven ones even out.
std::vector<Part> CutParts(const DocTexts& docs, size_t threads) {
  size_t bytes = 0;
  for (const auto& [d, text] : docs) bytes += text.size() + 1;
  const size_t parts = std::max<size_t>(1, std::min(threads * 4, bytes / kMinPartBytes));
  std::vector<Part> out(parts);
  size_t at = 0, seen = 0;
  for (size_t p = 0; p < parts; ++p) {
    out[p].first = at;
    const size_t goal = bytes * (p + 1) / parts;
    while (at < docs.size() && (seen < goal || p + 1 == parts)) {
      seen += docs[at++].second.size() + 1;
    }
    out[p].end = at;
  }
  return out;
}

}  // namespace

// The steps after counting, with the index's insides at hand.
class FtsBuilder {
 public:
  FtsBuilder(FtsIndex* index, const DocTexts& docs, std::vector<Part>* parts)
      : index_(*index), docs_(docs), parts_(*parts), pool_(WorkerPool::Instance()) {}

  void Run() {
    Number();
    Place();
    Fill();
  }

 private:
  // Index term numbers for the parts' terms, part by part, and for each
  // term the parts that hold it, in part order.
  void Number() {
    for (uint32_t p = 0; p < parts_.size(); ++p) {
      Part& part = parts_[p];
      part.global.resize(part.terms.size());
      for (uint32_t t = 0; t < part.terms.size(); ++t) {
        const uint32_t g = index_.TermId(part.terms.name(t));
        part.global[t] = g;
        if (g >= first_.size()) {
          first_.resize(g + 1, kNone);
          last_.resize(g + 1, kNone);
          count_.resize(g + 1, 0);
        }
        const uint32_t k = static_cast<uint32_t>(holders_.size());
        holders_.push_back(Holder{p, t, kNone});
        (first_[g] == kNone ? first_[g] : holders_[last_[g]].next) = k;
        last_[g] = k;
        count_[g] += part.term_start[t + 1] - part.term_start[t];
      }
    }
  }

  // Sequence numbers in document order, with lengths and distinct terms.
  void Place() {
    const size_t n = docs_.size();
    DocRef top = 0;
    for (const auto& [d, text] : docs_) top = std::max(top, d);
    index_.seq_doc_.resize(n);
    index_.seq_len_.resize(n);
    index_.seq_term_start_.resize(n + 1);
    index_.doc_seq_.assign(n == 0 ? 0 : static_cast<size_t>(top) + 1, FtsIndex::kNoSeq);
    std::vector<uint64_t> base(parts_.size() + 1, 0);  // each part's first term entry
    for (size_t p = 0; p < parts_.size(); ++p) base[p + 1] = base[p] + parts_[p].doc_terms.size();
    index_.seq_terms_.resize(base.back());
    index_.seq_term_start_[n] = base.back();
    pool_.ParallelFor(parts_.size(), [&](size_t p) {
      const Part& part = parts_[p];
      for (size_t i = part.first; i < part.end; ++i) {
        const uint32_t seq = static_cast<uint32_t>(i);
        const size_t rel = i - part.first;
        index_.seq_doc_[seq] = docs_[i].first;
        index_.doc_seq_[docs_[i].first] = seq;
        index_.seq_len_[seq] = part.len[rel];
        const uint64_t begin = base[p] + part.doc_start[rel];
        index_.seq_term_start_[seq] = begin;
        uint32_t* terms = index_.seq_terms_.data() + begin;
        const uint32_t count = part.doc_start[rel + 1] - part.doc_start[rel];
        for (uint32_t k = 0; k < count; ++k) {
          terms[k] = part.global[part.doc_terms[part.doc_start[rel] + k]];
        }
        std::sort(terms, terms + count);
      }
    });
    for (const Part& part : parts_) {
      for (uint32_t len : part.len) index_.total_len_ += len;
    }
    index_.doc_count_ = n;
  }

  // Each term's list from the parts' postings, the terms shared out in
  // ranges of about equal postings.
  void Fill() {
    index_.terms_.resize(index_.term_ids_.size());
    uint64_t total = 0;
    for (uint32_t c : count_) total += c;
    const size_t ranges = std::max<size_t>(1, (pool_.size() + 1) * 4);
    std::vector<uint32_t> bounds{0};
    uint64_t seen = 0;
    for (uint32_t g = 0; g < count_.size(); ++g) {
      seen += count_[g];
      if (seen * ranges >= total * bounds.size() && bounds.size() < ranges) bounds.push_back(g + 1);
    }
    if (bounds.back() != count_.size()) bounds.push_back(static_cast<uint32_t>(count_.size()));
    pool_.ParallelFor(bounds.size() - 1, [&](size_t r) {
      for (uint32_t g = bounds[r]; g < bounds[r + 1]; ++g) FillTerm(g);
    });
  }

  void FillTerm(uint32_t g) {
    FtsIndex::Term& term = index_.terms_[g];
    term.list.Reserve(count_[g]);
    term.df = count_[g];
    for (uint32_t k = first_[g]; k != kNone; k = holders_[k].next) {
      const Part& part = parts_[holders_[k].part];
      const uint32_t t = holders_[k].term;
      for (uint32_t i = part.term_start[t]; i < part.term_start[t + 1]; ++i) {
        const uint32_t seq = static_cast<uint32_t>(part.first) + part.postings[i].seq;
        term.list.Append(seq, part.postings[i].tf, index_.seq_len_[seq]);
      }
    }
  }

  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  struct Holder {
    uint32_t part, term, next;
  };

  FtsIndex& index_;
  const DocTexts& docs_;
  std::vector<Part>& parts_;
  WorkerPool& pool_;
  std::vector<Holder> holders_;                 // (part, part term) pairs, chained by index term
  std::vector<uint32_t> first_, last_, count_;  // by index term: chain ends, postings
};

FtsIndex FtsIndex::Build(std::string tokenizer, const DocTexts& docs) {
  FtsIndex index(std::move(tokenizer));
  DocRef top = 0;
  for (const auto& [d, text] : docs) top = std::max(top, d);
  // A document given twice is taken out and indexed anew, as one by one.
  std::vector<bool> seen(docs.empty() ? 0 : static_cast<size_t>(top) + 1, false);
  for (const auto& [d, text] : docs) {
    if (seen[d]) {
      for (const auto& [d2, text2] : docs) index.Add(d2, text2);
      return index;
    }
    seen[d] = true;
  }
  WorkerPool& pool = WorkerPool::Instance();
  std::vector<Part> parts = CutParts(docs, pool.size() + 1);
  pool.ParallelFor(parts.size(), [&](size_t p) {
    PartCounter counter(&parts[p], index.tokenizer_);
    for (size_t i = parts[p].first; i < parts[p].end; ++i) counter.Document(docs[i].second);
    counter.Finish();
  });
  FtsBuilder(&index, docs, &parts).Run();
  return index;
}

}  // namespace tarn::text
