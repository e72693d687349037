// In-memory state of one collection: schema, documents in insertion order,
// and an id index kept current on every write. Not thread-safe: callers hold
// the collection's EngineLock (shared for reads and checks, exclusive for
// writes).
#ifndef TARN_CORE_ENGINE_COLLECTION_ENGINE_H_
#define TARN_CORE_ENGINE_COLLECTION_ENGINE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/error.h"
#include "core/engine/id_index.h"
#include "core/model/types.h"
#include "core/engine/query_stats.h"

namespace tarn {

class CollectionEngine {
 public:
  explicit CollectionEngine(CollectionSchema schema);
  CollectionEngine(CollectionSchema schema, std::vector<Doc> docs);

  CollectionEngine(const CollectionEngine&) = delete;
  CollectionEngine& operator=(const CollectionEngine&) = delete;

  const CollectionSchema& schema() const { return schema_; }
  CollectionSchema& mutable_schema() { return schema_; }

  size_t count() const { return docs_.size(); }
  // Document at position i of the document order.
  const Doc& doc(size_t i) const { return *docs_[i]; }

  // For re-encoding stored vectors in place. REQUIRES: the id is left as it
  // is (the id index points at the document).
  Doc& mutable_doc(size_t i) { return *docs_[i]; }

  // First document with the id, or nullptr. O(1).
  const Doc* Find(std::string_view id) const;
  // Every document with the id, in document order, when there are several;
  // nullptr when the id occurs at most once. O(1).
  const std::vector<const Doc*>* SameId(std::string_view id) const {
    if (repeated_.empty()) return nullptr;
    auto it = repeated_.find(id);
    return it == repeated_.end() ? nullptr : &it->second;
  }
  std::optional<Doc> Get(std::string_view id) const;
  // Found ids once each, projected: output_fields (when given) keeps only
  // those fields; include_vector false drops all vectors. Order: first
  // appearance of each id in `ids`.
  std::vector<Doc> Fetch(const std::vector<std::string>& ids,
                         const std::vector<std::string>* output_fields,
                         bool include_vector) const;

  // Refuses a batch before it is logged: a Dense vector whose length differs
  // from its schema's non-zero dimension, or (since such a value has no
  // JSON form) a non-finite vector component, sparse weight or score.
  Status CheckDocuments(const std::vector<Doc>& docs) const;

  // Writes never fail; they change nothing while read_only is set.
  void Insert(std::vector<Doc> docs);
  void Upsert(std::vector<Doc> docs);
  void Update(std::vector<Doc> docs);
  void Delete(const std::vector<std::string>& ids);

  uint32_t segment_num = 0;
  bool read_only = false;
  bool enable_mmap = true;
  // Counters of the queries run on this engine; fresh with every engine.
  std::shared_ptr<query::QueryStats> stats = std::make_shared<query::QueryStats>();

 private:
  static void Compact(Doc& doc);
  void UpsertOne(Doc doc);
  void Append(Doc doc);

  CollectionSchema schema_;
  // Boxed so that index entries stay valid when the vector moves.
  std::vector<std::unique_ptr<Doc>> docs_;
  // id -> first document with that id.
  IdIndex by_id_;
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Ids held by more than one document -> those documents in document order.
  // Usually empty; it lets index searches resolve an id the way a map filled
  // in document order would without a pass over all documents.
  std::unordered_map<std::string, std::vector<const Doc*>, IdHash, std::equal_to<>> repeated_;
};

}  // namespace tarn

#endif  // TARN_CORE_ENGINE_COLLECTION_ENGINE_H_
