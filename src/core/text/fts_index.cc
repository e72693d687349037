/*
 * Keeps the index per document and reads and writes its JSON form. Add and AddCounts turn a
 * document's tokens into term ids and pass them to AddTermIds, which drops any earlier entry for
 * the document, gives it the next sequence number, appends one posting per distinct term and
 * records that document's distinct terms. Remove marks the number dead and lowers each of its
 * terms' df, releasing a term at zero. Compact moves the live numbers down in order and has every
 * term list renumbered. Write emits the JSON object, and ReadFtsIndexRecord checks either form and
 * keeps only the tokenizer and postings.
 */
#include "core/text/fts_index.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "core/text/tokenizer.h"

namespace tarn::text {

FtsIndex::FtsIndex(std::string tokenizer) : tokenizer_(std::move(tokenizer)) {}

// The mean is taken in double and only then rounded to float; for example, 7 tokens over 2
// documents gives 3.5. An empty index returns 0 instead of dividing by zero.
float FtsIndex::avg_doc_len() const {
  if (doc_count_ == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(total_len_) / static_cast<double>(doc_count_));
}

uint32_t FtsIndex::df(std::string_view term) const {
  const uint32_t t = term_ids_.Find(term);
  return t == Interner::kNone ? 0 : terms_[t].df;
}

uint32_t FtsIndex::TermId(std::string_view term) {
  const uint32_t id = term_ids_.Intern(term);
  // terms_ grows so that every id the interner hands back has an entry to index.
  if (id >= terms_.size()) terms_.resize(static_cast<size_t>(id) + 1);
  return id;
}

void FtsIndex::ReleaseTerm(uint32_t t) {
  term_ids_.Release(t);
  // Called when df reaches 0, so clearing the list also drops any dead numbers it still held.
  terms_[t].list.Clear();
}

void FtsIndex::Add(DocRef d, std::string_view text) {
  const std::vector<std::string> tokens = Tokenize(tokenizer_, text);
  std::vector<uint32_t> ids;
  ids.reserve(tokens.size());
  for (const std::string& token : tokens) ids.push_back(TermId(token));
  AddTermIds(d, &ids);
}

void FtsIndex::AddCounts(DocRef d, const std::vector<std::pair<std::string, uint32_t>>& counts) {
  std::vector<uint32_t> ids;
  // Each (term, tf) becomes tf copies of the term's id, so AddTermIds sees one id per token:
  // ("a",2),("b",1) gives [a,a,b] and length 3. A tf of 0 adds nothing, and a term listed twice
  // has its counts summed once sorted.
  for (const auto& [term, tf] : counts) ids.insert(ids.end(), tf, TermId(term));
  AddTermIds(d, &ids);
}

// `ids` holds one term id per token.
void FtsIndex::AddTermIds(DocRef d, std::vector<uint32_t>* ids) {
  // Any earlier entry for the document is taken out first, so re-adding it never leaves two live
  // numbers for one document.
  Remove(d);
  // Compacting at seq_limit_ keeps every number below kNoSeq, so it fits in 32 bits and never
  // collides with the sentinel.
  if (seq_doc_.size() >= seq_limit_) Compact();
  const uint32_t seq = static_cast<uint32_t>(seq_doc_.size());
  if (d >= doc_seq_.size()) doc_seq_.resize(static_cast<size_t>(d) + 1, kNoSeq);
  doc_seq_[d] = seq;
  seq_doc_.push_back(d);
  seq_len_.push_back(static_cast<uint32_t>(ids->size()));
  ++doc_count_;
  total_len_ += ids->size();

  // Sorting puts equal ids into runs, and each run's length is the term's tf. For [5,2,5], term 2
  // gets tf 1 and term 5 gets tf 2, the length is 3, and seq_terms_ gains 2 and 5 in ascending
  // order.
  std::sort(ids->begin(), ids->end());
  for (size_t i = 0; i < ids->size();) {
    size_t j = i + 1;
    while (j < ids->size() && (*ids)[j] == (*ids)[i]) ++j;
    Term& term = terms_[(*ids)[i]];
    term.list.Append(seq, static_cast<uint32_t>(j - i), static_cast<uint32_t>(ids->size()));
    ++term.df;
    seq_terms_.push_back((*ids)[i]);
    i = j;
  }
  // This closes the document's range in seq_terms_, which Remove and Compact read as [start[seq],
  // start[seq+1]).
  seq_term_start_.push_back(seq_terms_.size());
}

void FtsIndex::Remove(DocRef d) {
  if (!indexed(d)) return;
  const uint32_t seq = doc_seq_[d];
  doc_seq_[d] = kNoSeq;
  // The postings and seq_terms_ entries stay in place and are only dropped by Compact, which skips
  // numbers marked kNoDoc.
  seq_doc_[seq] = kNoDoc;
  --doc_count_;
  total_len_ -= seq_len_[seq];
  for (uint64_t k = seq_term_start_[seq]; k < seq_term_start_[seq + 1]; ++k) {
    const uint32_t t = seq_terms_[k];
    // Each distinct term of the document loses one from df; at zero the term's id and postings are
    // released.
    if (--terms_[t].df == 0) ReleaseTerm(t);
  }
  ++dead_;
  // Purging costs one pass over the postings: worth it once the dead are
  // as many as the live, which keeps the cost per removal constant.
  if (dead_ >= 1024 && dead_ > doc_count_) Compact();
}

// The work is done in place: next never exceeds s and kept never exceeds begin, so no entry is
// overwritten before it is read. With seqs 0 to 3 and seq 1 dead, renumber is {0, kNoSeq, 1, 2}.
void FtsIndex::Compact() {
  std::vector<uint32_t> renumber(seq_doc_.size(), kNoSeq);
  uint32_t next = 0;
  uint64_t kept = 0;
  for (size_t s = 0; s < seq_doc_.size(); ++s) {
    if (seq_doc_[s] == kNoDoc) continue;
    renumber[s] = next;
    seq_doc_[next] = seq_doc_[s];
    seq_len_[next] = seq_len_[s];
    const uint64_t begin = seq_term_start_[s], end = seq_term_start_[s + 1];
    seq_term_start_[next] = kept;
    for (uint64_t k = begin; k < end; ++k) seq_terms_[kept++] = seq_terms_[k];
    doc_seq_[seq_doc_[next]] = next;
    ++next;
  }
  seq_doc_.resize(next);
  seq_len_.resize(next);
  seq_term_start_.resize(next + 1);
  seq_term_start_[next] = kept;
  seq_terms_.resize(kept);
  // Each term list, freed ones included, gets the old-to-new map together with the new lengths.
  for (Term& term : terms_) term.list.Renumber(renumber, seq_len_);
  dead_ = 0;
}

// ---- JSON form ----

void FtsIndex::Write(json::Writer& w, const IdOf& id_of) const {
  // Each document is named once, not once per posting.
  std::vector<std::string_view> ids(seq_doc_.size());
  for (size_t s = 0; s < seq_doc_.size(); ++s) {
    // Only live numbers get an id; dead slots stay as empty views and are skipped by every later
    // loop.
    if (seq_doc_[s] != kNoDoc) ids[s] = id_of(seq_doc_[s]);
  }
  w.BeginObject();
  w.Key("tokenizer");
  w.String(tokenizer_);
  WriteTermMaps(w, ids, false);
  w.Key("next_seq");
  // This counts every number handed out since the last compaction, dead ones included.
  w.UInt(seq_doc_.size());
  WriteDocMaps(w, ids);
  w.EndObject();
}

// "postings" and "post_idx", or (df_only) "df".
void FtsIndex::WriteTermMaps(json::Writer& w, const std::vector<std::string_view>& ids,
                             bool df_only) const {
  std::vector<uint32_t> live;
  for (uint32_t t = 0; t < terms_.size(); ++t) {
    // A term counts as live when df > 0, and the terms are written in id order.
    if (terms_[t].df > 0) live.push_back(t);
  }
  if (df_only) {
    w.Key("df");
    w.BeginObject();
    for (uint32_t t : live) {
      w.Key(term_ids_.name(t));
      w.UInt(terms_[t].df);
    }
    w.EndObject();
    return;
  }
  w.Key("postings");
  w.BeginObject();
  for (uint32_t t : live) {
    w.Key(term_ids_.name(t));
    w.BeginArray();
    for (const Posting& p : terms_[t].list.postings()) {
      // Lists may still hold dead numbers, so those are left out of the output.
      if (seq_doc_[p.seq] == kNoDoc) continue;
      w.BeginArray();
      w.String(ids[p.seq]);
      w.UInt(p.tf);
      w.EndArray();
    }
    w.EndArray();
  }
  w.EndObject();
  w.Key("post_idx");
  w.BeginObject();
  for (uint32_t t : live) {
    w.Key(term_ids_.name(t));
    w.BeginArray();
    for (const Posting& p : terms_[t].list.postings()) {
      if (seq_doc_[p.seq] != kNoDoc) w.UInt(p.seq);
    }
    w.EndArray();
  }
  w.EndObject();
}

// "id_to_seq", "seq_to_id", "doc_count", "avg_doc_len", "df", "doc_lens".
void FtsIndex::WriteDocMaps(json::Writer& w, const std::vector<std::string_view>& ids) const {
  // One entry per id: its last document.
  std::vector<std::pair<std::string_view, uint32_t>> by_id;
  std::unordered_map<std::string_view, size_t> where;
  for (uint32_t s = 0; s < seq_doc_.size(); ++s) {
    if (seq_doc_[s] == kNoDoc) continue;
    const std::string_view id = ids[s];
    // where maps an id to its slot in by_id, so the slot stays at the id's first appearance while
    // a later document overwrites the seq.
    auto [it, inserted] = where.emplace(id, by_id.size());
    if (inserted) {
      by_id.emplace_back(id, s);
    } else {
      by_id[it->second].second = s;
    }
  }
  w.Key("id_to_seq");
  w.BeginObject();
  for (const auto& [id, seq] : by_id) {
    w.Key(id);
    w.UInt(seq);
  }
  w.EndObject();
  w.Key("seq_to_id");
  w.BeginObject();
  for (uint32_t s = 0; s < seq_doc_.size(); ++s) {
    if (seq_doc_[s] == kNoDoc) continue;
    char digits[16];
    // seq_to_id keys are the decimal sequence numbers; a uint32 needs at most 10 of the 16 bytes.
    w.Key(std::string_view(digits, std::to_chars(digits, digits + sizeof(digits), s).ptr - digits));
    w.String(ids[s]);
  }
  w.EndObject();
  w.Key("doc_count");
  w.UInt(doc_count_);
  w.Key("avg_doc_len");
  w.Float(avg_doc_len());
  WriteTermMaps(w, ids, true);
  w.Key("doc_lens");
  w.BeginObject();
  for (const auto& [id, seq] : by_id) {
    w.Key(id);
    w.UInt(seq_len_[seq]);
  }
  w.EndObject();
}

namespace {

// These are the member names used by the object form, indexed by the field numbers that ReadField
// switches on.
constexpr const char* kFields[10] = {"tokenizer", "next_seq",  "postings",  "post_idx",
                                     "id_to_seq", "seq_to_id", "doc_count", "avg_doc_len",
                                     "df",        "doc_lens"};
// Declaration order of the members, as indexes into kFields.
constexpr int kOrder[10] = {0, 2, 3, 1, 4, 5, 6, 7, 8, 9};

bool ReadU32(json::Reader& r, uint32_t* out) {
  uint64_t v = 0;
  if (!r.ReadUInt64(&v)) return false;
  // Values above the uint32 range fail with a message instead of being truncated.
  if (v > std::numeric_limits<uint32_t>::max()) {
    r.Fail("invalid value: integer `" + std::to_string(v) + "`, expected u32");
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// An object whose member values `read_value` reads.
template <class ReadValue>
bool ReadMap(json::Reader& r, ReadValue read_value) {
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextKey(&key)) {
    if (!read_value(key)) return false;
  }
  return r.ok();
}

template <class ReadElement>
bool ReadList(json::Reader& r, ReadElement read_element) {
  if (!r.BeginArray()) return false;
  while (r.NextElement()) {
    if (!read_element()) return false;
  }
  return r.ok();
}

// A posting must be exactly [string, u32]: a third element fails as soon as it is reached, and
// fewer than two elements fail after the loop.
bool ReadPosting(json::Reader& r, std::pair<std::string, uint32_t>* out) {
  if (!r.BeginArray()) return false;
  int n = 0;
  while (r.NextElement()) {
    if (n == 0) {
      r.ReadString(&out->first);
    } else if (n == 1) {
      ReadU32(r, &out->second);
    } else {
      r.Fail("trailing characters");
    }
    if (!r.ok()) return false;
    ++n;
  }
  if (r.ok() && n < 2)
    r.Fail("invalid length " + std::to_string(n) + ", expected a tuple of size 2");
  return r.ok();
}

// Only the tokenizer and the postings are stored; every other field is read into locals and
// discarded, so only its form is checked.
bool ReadField(json::Reader& r, int field, FtsIndexRecord* out) {
  uint32_t u32;
  uint64_t u64;
  double d;
  std::string s;
  switch (field) {
    case 0:
      return r.ReadString(&out->tokenizer);
    case 1:
      return ReadU32(r, &u32);
    case 2:
      return ReadMap(r, [&](std::string& term) {
        std::vector<std::pair<std::string, uint32_t>> list;
        const bool ok = ReadList(r, [&] {
          list.emplace_back();
          return ReadPosting(r, &list.back());
        });
        out->postings.emplace_back(std::move(term), std::move(list));
        return ok;
      });
    case 3:
      return ReadMap(
          r, [&](const std::string&) { return ReadList(r, [&] { return ReadU32(r, &u32); }); });
    case 4:
    case 8:
    case 9:
      return ReadMap(r, [&](const std::string&) { return ReadU32(r, &u32); });
    case 5:
      return ReadMap(r, [&](const std::string&) { return r.ReadString(&s); });
    case 6:
      return r.ReadUInt64(&u64);
    default:
      return r.ReadDouble(&d);
  }
}

}  // namespace

bool ReadFtsIndexRecord(json::Reader& r, FtsIndexRecord* out) {
  // In array form, element n is the field kOrder[n]: element 0 is the tokenizer, 1 the postings, 2
  // post_idx, 3 next_seq, and the rest follow kFields order.
  if (r.Peek() == json::Reader::Token::kArray) {
    r.BeginArray();
    int n = 0;
    while (r.NextElement()) {
      if (n >= 10) {
        r.Fail("trailing characters");
        return false;
      }
      if (!ReadField(r, kOrder[n], out)) return false;
      ++n;
    }
    if (r.ok() && n < 10) {
      r.Fail("invalid length " + std::to_string(n) + ", expected struct FtsIndex with 10 elements");
    }
    return r.ok();
  }
  bool seen[10] = {};
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextKey(&key)) {
    const int i = static_cast<int>(std::find(std::begin(kFields), std::end(kFields), key) -
                                   std::begin(kFields));
    // Unknown keys are skipped, not rejected.
    if (i == 10) {
      r.Skip();
      continue;
    }
    if (seen[i]) {
      r.Fail(std::string("duplicate field `") + kFields[i] + "`");
      return false;
    }
    seen[i] = true;
    if (!ReadField(r, i, out)) return false;
  }
  if (!r.ok()) return false;
  // Checking in declaration order means the first missing field in that order is the one reported.
  for (int i : kOrder) {
    if (!seen[i]) {
      r.Fail(std::string("missing field `") + kFields[i] + "`");
      return false;
    }
  }
  return true;
}

}  // namespace tarn::text
