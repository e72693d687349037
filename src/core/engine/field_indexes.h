// The scalar (inverted) and full-text indexes of a collection, by field
// name, as the engine keeps them: maintained on every document write through
// Index/Unindex, keyed by slot. An index, once built, stays (dropping a
// column's index map leaves it in use) until a new build of the same field
// replaces it.
#ifndef TARN_CORE_ENGINE_FIELD_INDEXES_H_
#define TARN_CORE_ENGINE_FIELD_INDEXES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/vector_column.h"
#include "core/text/fts_index.h"
#include "core/text/inverted_index.h"

namespace tarn {

class CollectionEngine;
class FieldsView;

class FieldIndexes {
 public:
  bool empty() const { return inverted_.empty() && fts_.empty(); }

  // Maintenance: a document enters every index of a field it holds (the
  // full-text ones only with a string value), and leaves all of them.
  void Index(Slot s, const FieldsView& fields);
  void Unindex(Slot s);
  // The same for one field's indexes only.
  void IndexValue(Slot s, std::string_view field, const json::Value& v);
  void UnindexField(Slot s, std::string_view field);

  // The indexes of one field, taken out whole (a column dropped or renamed).
  struct Taken {
    std::optional<text::InvertedIndex> inverted;
    std::optional<text::FtsIndex> fts;
  };
  bool Has(std::string_view field) const {
    return inverted_.find(field) != inverted_.end() || fts_.find(field) != fts_.end();
  }
  Taken Take(std::string_view field);
  // Installs what Take gave (nothing for an empty Taken).
  void Restore(std::string field, Taken taken);

  const text::InvertedIndex* inverted(std::string_view field) const;
  const text::FtsIndex* fts(std::string_view field) const;
  // Ordered by field name, so snapshots come out the same every time.
  const std::map<std::string, text::InvertedIndex, std::less<>>& inverted_map() const {
    return inverted_;
  }
  const std::map<std::string, text::FtsIndex, std::less<>>& fts_map() const { return fts_; }

  // Installs an index, replacing the field's previous one.
  void Put(std::string field, text::InvertedIndex index);
  void Put(std::string field, text::FtsIndex index);

 private:
  std::map<std::string, text::InvertedIndex, std::less<>> inverted_;
  std::map<std::string, text::FtsIndex, std::less<>> fts_;
};

// Builds over the engine's documents in document order.
text::InvertedIndex BuildInvertedIndex(const CollectionEngine& engine, std::string_view field,
                                       bool range_enabled);
text::FtsIndex BuildFtsIndex(const CollectionEngine& engine, std::string_view field,
                             std::string tokenizer);

// Indexes from their JSON records, resolved against the engine's documents.
// An id held by one document takes the record's entries as they are; the
// record cannot tell apart documents that share an id, so those are indexed
// anew from their current values. Ids no document holds are dropped.
text::InvertedIndex AttachInvertedIndex(const CollectionEngine& engine, std::string_view field,
                                        const text::InvertedIndexRecord& record);
text::FtsIndex AttachFtsIndex(const CollectionEngine& engine, std::string_view field,
                              const text::FtsIndexRecord& record);

}  // namespace tarn

#endif  // TARN_CORE_ENGINE_FIELD_INDEXES_H_
