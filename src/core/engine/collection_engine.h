// In-memory state of one collection. Every live document occupies a dense
// 32-bit slot: its id and score in a 32-byte slot record, its fields (names
// interned) as a row of one shared pool, its vectors of each schema column
// in that column's flat arrays, and any other vector (sparse, another
// length, a name with no column) in a map beside the records. An order
// array lists the slots in document order; the id index maps an id to its
// first slot. Documents are built as `Doc` only at the edges (get, fetch,
// results, snapshots).
//
// For every identifier of a built graph or IVF list, the engine keeps the
// slots that identifier resolves to (the vector of its last holder, the
// document of its first), updated on every write, so searches resolve
// with array reads.
//
// Not thread-safe: callers hold the collection's EngineLock (shared for
// reads and checks, exclusive for writes).
#ifndef TARN_CORE_ENGINE_COLLECTION_ENGINE_H_
#define TARN_CORE_ENGINE_COLLECTION_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/huge_pages.h"
#include "core/engine/compact_string.h"
#include "core/engine/field_indexes.h"
#include "core/engine/id_index.h"
#include "core/engine/query_stats.h"
#include "core/engine/vector_column.h"
#include "core/index/state/links.h"
#include "core/json/writer.h"
#include "core/model/types.h"

namespace tarn {

// Read access to one document's fields, ordered by name as NameMap is:
// parallel runs of interned names and values in the engine's field pool.
class FieldsView {
 public:
  FieldsView(const uint32_t* names, const json::Value* values, size_t size, const Interner* table)
      : names_(names), values_(values), size_(size), table_(table) {}

  const json::Value* Find(std::string_view name) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  class iterator {
   public:
    iterator(const FieldsView* v, size_t i) : v_(v), i_(i) {}
    std::pair<const std::string&, const json::Value&> operator*() const {
      return {v_->table_->name(v_->names_[i_]), v_->values_[i_]};
    }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const FieldsView* v_;
    size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size_); }

 private:
  const uint32_t* names_;
  const json::Value* values_;
  size_t size_;
  const Interner* table_;
};

struct SchemaUndo;  // core/engine/schema_change.h

class CollectionEngine {
 public:
  explicit CollectionEngine(CollectionSchema schema);
  CollectionEngine(CollectionSchema schema, std::vector<Doc> docs);
  ~CollectionEngine();

  CollectionEngine(const CollectionEngine&) = delete;
  CollectionEngine& operator=(const CollectionEngine&) = delete;

  const CollectionSchema& schema() const { return schema_; }
  // For index parameter changes. REQUIRES: columns keep their names and
  // dimensions; call RelinkIndexes() after changing an index_state.
  CollectionSchema& mutable_schema() { return schema_; }

  // ---- Documents in order ----
  size_t count() const { return order_.size(); }
  Slot slot_at(size_t pos) const { return order_[pos]; }
  const std::vector<Slot>& order() const { return order_; }

  std::string_view id(Slot s) const { return records_[s].id.view(); }
  std::optional<double> score(Slot s) const {
    const Record& r = records_[s];
    return r.has_score ? std::optional<double>(r.score) : std::nullopt;
  }
  FieldsView fields(Slot s) const {
    const Record& r = records_[s];
    return FieldsView(field_name_pool_.data() + r.field_begin,
                      field_value_pool_.data() + r.field_begin, r.field_count, &field_names_);
  }
  // Vectors that are not in a column's arrays (sparse, other lengths, names
  // with no column), by name.
  const NameMap<StoredVector>& side_vectors(Slot s) const {
    return records_[s].has_side ? *side_.find(s)->second : kNoSide;
  }

  // The document at slot s; output_fields (when given) keeps only those
  // fields, include_vector false drops all vectors.
  Doc MakeDoc(Slot s, const std::vector<std::string>* output_fields = nullptr,
              bool include_vector = true) const;
  Doc DocAt(size_t pos) const { return MakeDoc(order_[pos]); }
  // Writes the document's JSON form (as WriteDoc does for MakeDoc(s)).
  void WriteDocJson(json::Writer& w, Slot s) const;

  // First slot with the id, or kNoSlot. O(1).
  Slot Find(std::string_view id) const { return by_id_.Find(id, IdOf{this}); }
  // Every slot with the id, in document order, when there are several;
  // nullptr when the id occurs at most once. O(1).
  const std::vector<Slot>* SameId(std::string_view id) const;

  std::optional<Doc> Get(std::string_view id) const;
  // Found ids once each, projected. Order: first appearance in `ids`.
  std::vector<Doc> Fetch(const std::vector<std::string>& ids,
                         const std::vector<std::string>* output_fields, bool include_vector) const;

  // Refuses a batch before it is logged: a Dense vector whose length differs
  // from its schema's non-zero dimension, or (since such a value has no
  // JSON form) a non-finite vector component, sparse weight or score.
  Status CheckDocuments(const std::vector<Doc>& docs) const;

  // Appends a document read from a snapshot (as Insert of one).
  void AppendLoaded(Doc doc) {
    Touch();
    Append(std::move(doc));
  }
  // After the last AppendLoaded: gives back what growing in steps left over.
  void FinishLoad();

  // Makes room for `docs` more documents in the column arrays and returns
  // the memory their vectors will be written to, so that a caller with time
  // to spare (waiting on a log sync) can have its pages faulted in first.
  std::vector<std::span<char>> ReserveForAppend(size_t docs);

  // Writes never fail; they change nothing while read_only is set.
  void Insert(std::vector<Doc> docs);
  void Upsert(std::vector<Doc> docs);
  void Update(std::vector<Doc> docs);
  void Delete(const std::vector<std::string>& ids);

  // Changes with every write to the documents, never repeating across
  // engines of the process: state derived from the documents (a cache of
  // what an index file lacks) is valid while this stays the same.
  uint64_t generation() const { return generation_; }

  // ---- Vectors ----
  // The column of a schema vector name, or null.
  const VectorColumn* column(std::string_view name) const;
  // The vector stored under `name` at slot s, in its own form, or nothing.
  std::optional<StoredVector> GetVector(Slot s, std::string_view name) const;
  // The dense f32 vector under `name` at slot s (column or side), or an
  // empty span with ok false.
  bool DenseF32Of(Slot s, std::string_view name, std::span<const float>* out) const;
  // Re-encodes every dense f32 vector stored under `name` with `encode`.
  template <class Encode>
  void ReencodeColumn(std::string_view name, Encode encode);

  // The last document with the id that holds a dense f32 vector on the
  // column `name` (as a map filled in document order would give), or kNoSlot.
  Slot LastF32Holder(std::string_view id, std::string_view name) const;

  // ---- Index links ----
  // Links of the column's current build, or null when it has none.
  const IndexLinks* links(std::string_view column) const;
  // Rebuilds the links of every column whose index_state changed.
  void RelinkIndexes();

  // ---- Scalar and full-text indexes ----
  // Kept current by every write above.
  const FieldIndexes& field_indexes() const { return field_indexes_; }
  // For builds and loads. REQUIRES: indexes installed are keyed by this
  // engine's slots.
  FieldIndexes& mutable_field_indexes() { return field_indexes_; }

  // ---- Schema changes ----
  // A document's fields while a change edits them: (interned name, value),
  // sorted by name bytes.
  using FieldRow = std::vector<std::pair<uint32_t, json::Value>>;
  // The steps of schema_change.h, on the documents and the schema together;
  // each records in `undo` what Undo needs. REQUIRES: checked beforehand.
  void AddFieldColumn(FieldSchema field, const json::Value* fill, SchemaUndo* undo);
  void AddVectorColumn(VectorSchema column, const StoredVector* fill, SchemaUndo* undo);
  void DropColumn(const std::string& name, SchemaUndo* undo);
  void RenameField(const std::string& old_name, const std::string& new_name, SchemaUndo* undo);
  void RenameVector(const std::string& old_name, const std::string& new_name, SchemaUndo* undo);
  // Gives a vector column another length: vectors that fit it move into its
  // arrays, the others beside them.
  void RelayColumn(const std::string& name, uint32_t dimension, SchemaUndo* undo);
  void Undo(SchemaUndo undo);
  // The first document (in order) whose value under the field fails `ok`,
  // or kNoSlot.
  template <class Ok>
  Slot FirstFieldValueNot(std::string_view name, Ok ok) const;

  // ---- Maintenance ----
  // Each does nothing while read_only is set. Returns the documents removed:
  // every document but the last of its id, the others keeping their order.
  size_t CompactDocs();
  // Stable sort of the documents by id bytes.
  void SortById();
  // Drops field values and vectors under names the schema does not have;
  // returns how many.
  size_t PruneOrphanColumns();

  uint32_t segment_num = 0;
  bool read_only = false;
  bool enable_mmap = true;
  // Counters of the queries run on this engine; fresh with every engine.
  std::shared_ptr<QueryStats> stats = std::make_shared<QueryStats>();

 private:
  static uint64_t NextGeneration();
  void Touch() { generation_ = NextGeneration(); }

  struct IdOf {
    const CollectionEngine* e;
    std::string_view operator()(Slot s) const { return e->records_[s].id.view(); }
  };
  uint64_t generation_ = NextGeneration();
  // 32 bytes: a collection holds millions of these.
  struct Record {
    CompactString id;
    double score = 0;
    // The document's fields: pool entries [field_begin, field_begin +
    // field_count), sorted by name bytes.
    uint32_t field_begin = 0;
    uint32_t field_count : 29 = 0;
    uint32_t has_score : 1 = 0;
    uint32_t live : 1 = 0;
    uint32_t has_side : 1 = 0;  // an entry in side_
  };
  static const NameMap<StoredVector> kNoSide;

  Slot NewSlot();
  NameMap<StoredVector>& Side(Slot s);
  // Gives slot s a fresh row of n default fields at the pool's end (the old
  // row becomes garbage) and returns its first entry.
  size_t NewRow(Slot s, size_t n);
  // Drops slot s's row (its values are released now, its entries reused at
  // the next compaction).
  void DropRow(Slot s);
  // Rewrites the pool without garbage once garbage outweighs the live rows.
  // Only between writes: views into the pool die.
  void MaybeCompactFields();
  void Place(Slot s, Doc doc);  // fills a free slot from doc
  void ClearSlot(Slot s);       // drops its vectors and fields
  void SetVector(Slot s, std::string name, StoredVector v);
  void SetField(Slot s, std::string_view name, json::Value v);
  void Append(Doc doc);
  void UpsertOne(Doc doc);
  // Index link upkeep for an id whose holders changed.
  void Relink(std::string_view id);
  void RelinkColumn(size_t column);
  size_t ColumnIndex(std::string_view name) const;
  // Rewrites the field row of every live slot through edit(slot, row), row
  // being (name, value) pairs sorted by name; the pool comes out without
  // garbage.
  void RewriteRows(const std::function<void(Slot, FieldRow&)>& edit);
  // Sorts a row by name bytes, as rows are kept.
  void SortRow(FieldRow& row) const;
  template <class HasVector>
  Slot LastHolder(std::string_view id, HasVector has) const;
  Slot VectorHolder(std::string_view id, size_t column) const;
  bool HasDenseF32(Slot s, size_t column) const;

  CollectionSchema schema_;
  std::vector<Record, HugePageAllocator<Record>> records_;
  // Vectors outside the column arrays (sparse, other lengths, names with no
  // column), for the few slots that have any.
  std::unordered_map<Slot, std::unique_ptr<NameMap<StoredVector>>> side_;
  std::vector<Slot> free_;
  std::vector<Slot> order_;
  IdIndex by_id_;
  // Ids held by more than one document -> their slots in document order.
  // Usually empty.
  // Transparent, so a lookup by string_view builds no string.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<Slot>, IdHash, std::equal_to<>> repeated_;
  Interner field_names_;
  // Every document's fields, row by row (see Record).
  std::vector<uint32_t, HugePageAllocator<uint32_t>> field_name_pool_;
  std::vector<json::Value, HugePageAllocator<json::Value>> field_value_pool_;
  size_t field_garbage_ = 0;  // pool entries no record uses
  // One per schema vector column, in schema order.
  std::vector<std::unique_ptr<VectorColumn>> columns_;
  // Per schema vector column: links of its built index (state null: none).
  std::vector<IndexLinks> links_;
  // Any built index at all (writes skip link upkeep otherwise).
  bool any_links_ = false;
  FieldIndexes field_indexes_;
};

template <class Ok>
Slot CollectionEngine::FirstFieldValueNot(std::string_view name, Ok ok) const {
  const uint32_t id = field_names_.Find(name);
  if (id == Interner::kNone) return kNoSlot;
  for (Slot s : order_) {
    const Record& r = records_[s];
    for (size_t i = r.field_begin; i < r.field_begin + r.field_count; ++i) {
      if (field_name_pool_[i] == id && !ok(field_value_pool_[i])) return s;
    }
  }
  return kNoSlot;
}

template <class Encode>
void CollectionEngine::ReencodeColumn(std::string_view name, Encode encode) {
  size_t c = columns_.size();
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i]->name() == name) c = i;
  }
  VectorColumn* col = c < columns_.size() ? columns_[c].get() : nullptr;
  Touch();
  for (Slot s : order_) {
    if (col != nullptr && col->has_f32(s)) {
      const std::span<const float> v(col->f32(s), col->dim());
      col->Store(s, StoredVector(encode(v)));
    } else if (StoredVector* side =
                   records_[s].has_side ? side_.find(s)->second->Find(name) : nullptr) {
      if (const DenseF32* f = std::get_if<DenseF32>(side)) *side = StoredVector(encode(*f));
    }
  }
  if (col != nullptr) {
    col->Trim();
    RelinkColumn(c);
  }
}

}  // namespace tarn

#endif  // TARN_CORE_ENGINE_COLLECTION_ENGINE_H_
