// Full-text index of one string field with BM25 ranking (k1 = 1.2, b = 0.75,
// idf = ln((N - df + 0.5) / (df + 0.5) + 1)).
//
// Every indexed document gets a sequence number in indexing order; a term's
// posting list holds (sequence number, term frequency) ascending, so unions
// and intersections are merges, in blocks whose score bounds let a ranked
// search pass over what cannot reach the top (postings.h, fts_search.cc).
// State is kept per document (its length and its distinct terms under its
// sequence number), so documents sharing an id never disturb each other and
// a removal re-tokenizes nothing: it marks the number dead and lowers the
// terms' document frequencies. Dead entries are purged, and the numbers
// renumbered densely in the same order, once they outnumber the live ones
// or the numbers run out, so 32 bits always suffice.
// A term no live document holds is deleted.
//
// avg_doc_len is the exact mean length (kept as a 64-bit token total)
// rounded to a 32-bit float, whatever the history of writes.
//
// JSON form (the file edge, where documents become ids): {"tokenizer",
// "postings": {term: [[id, tf], ...]}, "post_idx": {term: [seq, ...]},
// "next_seq", "id_to_seq": {id: seq}, "seq_to_id": {"seq": id}, "doc_count",
// "avg_doc_len", "df": {term: n}, "doc_lens": {id: n}}. An id held by several
// documents appears once in id_to_seq and doc_lens (its last document).
#ifndef TARN_CORE_TEXT_FTS_INDEX_H_
#define TARN_CORE_TEXT_FTS_INDEX_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/interner.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text/inverted_index.h"
#include "core/text/postings.h"

namespace tarn::text {

class FtsIndex {
 public:
  struct Hit {
    double score;
    DocRef doc;
  };
  // Names a document (for the JSON form and for ordering equal scores).
  using IdOf = std::function<std::string_view(DocRef)>;
  // Whether a document may be returned (the query's filters).
  using Accept = std::function<bool(DocRef)>;

  explicit FtsIndex(std::string tokenizer = "standard");

  const std::string& tokenizer() const { return tokenizer_; }
  uint64_t doc_count() const { return doc_count_; }
  float avg_doc_len() const;
  bool indexed(DocRef d) const { return d < doc_seq_.size() && doc_seq_[d] != kNoSeq; }
  // Live documents holding the term; 0 for an unknown term.
  uint32_t df(std::string_view term) const;
  size_t term_count() const { return term_ids_.live(); }

  // An index of `docs` (documents with their texts, in indexing order) as
  // adding them one by one leaves it; the texts are tokenized and counted
  // on the worker pool.
  static FtsIndex Build(std::string tokenizer,
                        const std::vector<std::pair<DocRef, std::string_view>>& docs);

  // Indexes the document's text (tokenized with the index's tokenizer). A
  // document already indexed is taken out first.
  void Add(DocRef d, std::string_view text);
  // The same with the document's terms and frequencies given (a load).
  void AddCounts(DocRef d, const std::vector<std::pair<std::string, uint32_t>>& counts);
  // Takes the document out; nothing when it is not indexed.
  void Remove(DocRef d);

  // BM25 ranking of the documents holding the terms (all of them in
  // all-terms mode, any otherwise): at most topk hits with a score above 0,
  // by score descending, then id ascending, then indexing order. A repeated
  // term counts again. `accept` may be empty (everything passes).
  std::vector<Hit> Search(const std::vector<std::string>& terms, bool all_terms, uint64_t topk,
                          const Accept& accept, const IdOf& id_of) const;

  void Write(json::Writer& w, const IdOf& id_of) const;

  // For tests: makes the sequence numbers run out after `limit`.
  void set_seq_limit_for_testing(uint32_t limit) { seq_limit_ = limit; }

 private:
  friend class FtsBuilder;
  static constexpr uint32_t kNoSeq = 0xFFFFFFFFu;
  struct Term {
    PostingList list;  // may hold dead numbers
    uint32_t df = 0;   // live documents holding the term
  };

  uint32_t TermId(std::string_view term);
  void AddTermIds(DocRef d, std::vector<uint32_t>* ids);
  void Compact();
  void ReleaseTerm(uint32_t t);
  // `ids`: the documents' ids by sequence number.
  void WriteTermMaps(json::Writer& w, const std::vector<std::string_view>& ids, bool df_only) const;
  void WriteDocMaps(json::Writer& w, const std::vector<std::string_view>& ids) const;

  std::string tokenizer_;
  Interner term_ids_;
  std::vector<Term> terms_;  // by term id; freed ones have no postings
  // By sequence number: the document (kNoDoc once removed), its length and
  // its distinct terms, ascending: seq_terms_[seq_term_start_[s],
  // seq_term_start_[s + 1]) (left in place when the document goes, until
  // the numbers are purged).
  std::vector<DocRef> seq_doc_;
  std::vector<uint32_t> seq_len_;
  std::vector<uint64_t> seq_term_start_{0};
  std::vector<uint32_t> seq_terms_;
  std::vector<uint32_t> doc_seq_;  // by document
  uint64_t doc_count_ = 0;
  uint64_t total_len_ = 0;
  uint64_t dead_ = 0;
  uint32_t seq_limit_ = kNoSeq - 1;
};

// An index as its JSON form holds it. Only the tokenizer and the postings
// carry what a load needs (a document's terms, frequencies and length); the
// other members are checked for presence and form.
struct FtsIndexRecord {
  std::string tokenizer;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, uint32_t>>>> postings;
};

// Reads one record (object or ten-element array form); false with the error
// in the reader.
bool ReadFtsIndexRecord(json::Reader& r, FtsIndexRecord* out);

}  // namespace tarn::text

#endif  // TARN_CORE_TEXT_FTS_INDEX_H_
