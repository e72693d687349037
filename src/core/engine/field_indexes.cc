/*
 * Keeps each field's inverted and full-text indexes in step with document writes, keyed by slot,
 * and builds or reattaches whole indexes for the engine. Take removes a field's indexes from both
 * maps, and Restore installs them under any name, so schema changes can move them and undo can put
 * them back. The Build functions scan every document in engine order. The Attach functions turn
 * persisted records, which name documents by id, into slot-keyed indexes. An id held by exactly
 * one document reuses the record's entries; an id held by several documents is reindexed from
 * current values; an id no document holds is dropped.
 */
#include "core/engine/field_indexes.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine/collection_engine.h"

namespace tarn {

// A field the document lacks adds nothing. Full-text indexes also skip non-string values, so a
// number under a full-text field is in the inverted index only.
void FieldIndexes::Index(Slot s, const FieldsView& fields) {
  for (auto& [name, index] : inverted_) {
    if (const json::Value* v = fields.Find(name)) index.Add(s, *v);
  }
  for (auto& [name, index] : fts_) {
    const json::Value* v = fields.Find(name);
    if (v != nullptr && v->is_string()) index.Add(s, v->as_string());
  }
}

void FieldIndexes::Unindex(Slot s) {
  for (auto& [name, index] : inverted_) index.Remove(s);
  for (auto& [name, index] : fts_) index.Remove(s);
}

void FieldIndexes::IndexValue(Slot s, std::string_view field, const json::Value& v) {
  if (auto it = inverted_.find(field); it != inverted_.end()) it->second.Add(s, v);
  if (auto it = fts_.find(field); it != fts_.end() && v.is_string()) {
    it->second.Add(s, v.as_string());
  }
}

void FieldIndexes::UnindexField(Slot s, std::string_view field) {
  if (auto it = inverted_.find(field); it != inverted_.end()) it->second.Remove(s);
  if (auto it = fts_.find(field); it != fts_.end()) it->second.Remove(s);
}

// A field with no index gives a Taken with both optionals empty, which Restore then treats as a
// no-op.
FieldIndexes::Taken FieldIndexes::Take(std::string_view field) {
  Taken t;
  if (auto it = inverted_.find(field); it != inverted_.end()) {
    t.inverted = std::move(it->second);
    inverted_.erase(it);
  }
  if (auto it = fts_.find(field); it != fts_.end()) {
    t.fts = std::move(it->second);
    fts_.erase(it);
  }
  return t;
}

void FieldIndexes::Restore(std::string field, Taken taken) {
  // The name is copied here, not moved, because the full-text insert below still needs it.
  if (taken.inverted) inverted_.insert_or_assign(field, std::move(*taken.inverted));
  if (taken.fts) fts_.insert_or_assign(std::move(field), std::move(*taken.fts));
}

const text::InvertedIndex* FieldIndexes::inverted(std::string_view field) const {
  auto it = inverted_.find(field);
  return it == inverted_.end() ? nullptr : &it->second;
}

const text::FtsIndex* FieldIndexes::fts(std::string_view field) const {
  auto it = fts_.find(field);
  return it == fts_.end() ? nullptr : &it->second;
}

void FieldIndexes::Put(std::string field, text::InvertedIndex index) {
  inverted_.insert_or_assign(std::move(field), std::move(index));
}

void FieldIndexes::Put(std::string field, text::FtsIndex index) {
  fts_.insert_or_assign(std::move(field), std::move(index));
}

// Documents without the field get no entry.
text::InvertedIndex BuildInvertedIndex(const CollectionEngine& engine, std::string_view field,
                                       bool range_enabled) {
  text::InvertedIndex index(range_enabled);
  for (Slot s : engine.order()) {
    if (const json::Value* v = engine.fields(s).Find(field)) index.Add(s, *v);
  }
  return index;
}

text::FtsIndex BuildFtsIndex(const CollectionEngine& engine, std::string_view field,
                             std::string tokenizer) {
  // The views point into the engine's stored values, so they are valid only while those documents
  // stay unchanged during the build. The reserve counts every document, even those later skipped.
  std::vector<std::pair<text::DocRef, std::string_view>> docs;
  docs.reserve(engine.count());
  for (Slot s : engine.order()) {
    const json::Value* v = engine.fields(s).Find(field);
    if (v != nullptr && v->is_string()) docs.emplace_back(s, v->as_string());
  }
  return text::FtsIndex::Build(std::move(tokenizer), docs);
}

text::InvertedIndex AttachInvertedIndex(const CollectionEngine& engine, std::string_view field,
                                        const text::InvertedIndexRecord& record) {
  text::InvertedIndex index(record.range_enabled);
  // Holds views of the engine's own id strings, not the record's, so an id listed under many keys
  // is collected once.
  std::unordered_set<std::string_view> shared;  // ids of several documents
  for (const auto& [key, ids] : record.eq_map) {
    for (const std::string& id : ids) {
      const Slot s = engine.Find(id);
      if (s == kNoSlot) continue;
      // SameId is non-null when several documents share the id. Find returns only one of their
      // slots, so the record's entries can't be assigned per document and are rebuilt below
      // instead.
      if (engine.SameId(id) != nullptr) {
        shared.insert(engine.id(s));
      } else if (!index.indexed(s)) {
        index.AddKey(s, key);
      }
    }
  }
  for (std::string_view id : shared) {
    // Every document holding the shared id is reindexed from its current value, including those
    // the record never listed.
    for (Slot s : *engine.SameId(id)) {
      if (const json::Value* v = engine.fields(s).Find(field)) index.Add(s, *v);
    }
  }
  return index;
}

text::FtsIndex AttachFtsIndex(const CollectionEngine& engine, std::string_view field,
                              const text::FtsIndexRecord& record) {
  // Each document's terms and frequencies, gathered from the postings.
  std::unordered_map<Slot, std::vector<std::pair<std::string, uint32_t>>> counts;
  std::unordered_set<std::string_view> shared;
  for (const auto& [term, postings] : record.postings) {
    for (const auto& [id, tf] : postings) {
      const Slot s = engine.Find(id);
      // Entries with a zero term frequency are skipped.
      if (s == kNoSlot || tf == 0) continue;
      if (engine.SameId(id) != nullptr) {
        shared.insert(engine.id(s));
      } else {
        counts[s].emplace_back(term, tf);
      }
    }
  }
  text::FtsIndex index(record.tokenizer);
  // Document order gives the sequence numbers.
  for (Slot s : engine.order()) {
    // A slot in neither counts nor shared gets no entry. A slot whose id is shared is tokenized
    // again from its current string value.
    auto it = counts.find(s);
    if (it != counts.end()) {
      index.AddCounts(s, it->second);
    } else if (shared.count(engine.id(s)) != 0) {
      const json::Value* v = engine.fields(s).Find(field);
      if (v != nullptr && v->is_string()) index.Add(s, v->as_string());
    }
  }
  return index;
}

}  // namespace tarn
