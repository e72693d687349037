/*
 * Holds a collection's documents in slots. Each Record keeps the id, the score and a range into
 * the shared field name and value pools. Vectors that fit a schema column live in that
 * VectorColumn, and any other vector goes in the slot's side map. order_ lists the live slots in
 * document order. Insert, Upsert, Update and Delete run through Place, SetField and SetVector and
 * keep the id index, the repeated-id lists, the field indexes and the index links in step;
 * replaced field rows stay in the pools as garbage until MaybeCompactFields rebuilds them. When an
 * id repeats, the index keeps its first holder and repeated_ lists every holder in append order.
 */
#include "core/engine/collection_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <stdexcept>
#include <unordered_set>

#include "core/model/json_forms.h"

namespace tarn {
namespace {

// Dense and sparse vectors check each value; the quantised forms check only their scale, since
// their integer codes are always finite. Any other variant passes.
bool AllFinite(const StoredVector& v) {
  if (const auto* dense = std::get_if<DenseF32>(&v)) {
    for (float f : *dense) {
      if (!std::isfinite(f)) return false;
    }
  } else if (const auto* sparse = std::get_if<SparseVector>(&v)) {
    for (const auto& [k, w] : *sparse) {
      if (!std::isfinite(w)) return false;
    }
  } else if (const auto* q8 = std::get_if<DenseInt8>(&v)) {
    return std::isfinite(q8->scale);
  } else if (const auto* q4 = std::get_if<DenseInt4>(&v)) {
    return std::isfinite(q4->scale);
  }
  return true;
}

}  // namespace

// ---- FieldsView ----

const json::Value* FieldsView::Find(std::string_view name) const {
  // Documents carry a handful of fields: a linear pass over short names
  // beats hashing the name.
  for (size_t i = 0; i < size_; ++i) {
    if (table_->name(names_[i]) == name) return &values_[i];
  }
  return nullptr;
}

// A default-constructed empty map, defined once here.
const NameMap<StoredVector> CollectionEngine::kNoSide;

// ---- Construction ----

CollectionEngine::CollectionEngine(CollectionSchema schema) : schema_(std::move(schema)) {
  // One column per schema vector, in schema order, so column index c matches schema_.vectors[c]
  // and links_[c].
  for (const VectorSchema& v : schema_.vectors) {
    columns_.push_back(std::make_unique<VectorColumn>(v.name, v.dimension));
  }
  links_.resize(columns_.size());
  // links_ starts with null states, so only columns whose schema already carries an index state
  // are linked here.
  RelinkIndexes();
}

CollectionEngine::CollectionEngine(CollectionSchema schema, std::vector<Doc> docs)
    : schema_(std::move(schema)) {
  for (const VectorSchema& v : schema_.vectors) {
    columns_.push_back(std::make_unique<VectorColumn>(v.name, v.dimension));
    columns_.back()->ReserveSlots(docs.size());
  }
  links_.resize(columns_.size());
  records_.reserve(docs.size());
  order_.reserve(docs.size());
  by_id_.Reserve(docs.size());
  // Documents are appended in the given order, so a repeated id keeps its earliest document as the
  // indexed one.
  for (auto& d : docs) Append(std::move(d));
  RelinkIndexes();
}

CollectionEngine::~CollectionEngine() = default;

// ---- Reads ----

const std::vector<Slot>* CollectionEngine::SameId(std::string_view id) const {
  // Only ids that occur more than once have an entry; the list holds the first holder followed by
  // the later ones in append order.
  if (repeated_.empty()) return nullptr;
  auto it = repeated_.find(id);
  return it == repeated_.end() ? nullptr : &it->second;
}

const VectorColumn* CollectionEngine::column(std::string_view name) const {
  for (const auto& c : columns_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

// The column is consulted first. A vector that did not fit its column was stored in the side map
// under the same name, so the column and the side never both hold it.
std::optional<StoredVector> CollectionEngine::GetVector(Slot s, std::string_view name) const {
  if (const VectorColumn* c = column(name)) {
    if (c->kind(s) != VectorColumn::kNone) return c->Get(s);
  }
  if (const StoredVector* v = side_vectors(s).Find(name)) return *v;
  return std::nullopt;
}

// On success *out views storage inside the engine, so it stays valid only until the slot's vector
// is next changed.
bool CollectionEngine::DenseF32Of(Slot s, std::string_view name,
                                  std::span<const float>* out) const {
  if (const VectorColumn* c = column(name)) {
    if (c->has_f32(s)) {
      *out = std::span<const float>(c->f32(s), c->dim());
      return true;
    }
  }
  if (const StoredVector* v = side_vectors(s).Find(name)) {
    if (const DenseF32* f = std::get_if<DenseF32>(v)) {
      *out = std::span<const float>(*f);
      return true;
    }
  }
  return false;
}

namespace {

// A vector of a document as the JSON forms order them: by name.
struct NamedVector {
  const std::string* name;
  // Exactly one of column and side is set.
  const VectorColumn* column;  // null: side
  const StoredVector* side;
};

}  // namespace

// Fields come from the row in name order, or, when output_fields is given, in the order listed
// there, with names the document lacks skipped. Vectors from the columns and the side map are
// merged and sorted by name.
Doc CollectionEngine::MakeDoc(Slot s, const std::vector<std::string>* output_fields,
                              bool include_vector) const {
  const Record& r = records_[s];
  // The pieces of a document lie in separate arrays: ask for all of them
  // at once rather than missing the cache on each in turn.
  __builtin_prefetch(field_name_pool_.data() + r.field_begin);
  __builtin_prefetch(field_value_pool_.data() + r.field_begin);
  if (include_vector) {
    for (const auto& c : columns_) {
      __builtin_prefetch(c->kinds() + s);
      if (c->f32_base() != nullptr && s < c->slot_capacity()) c->PrefetchF32(s);
    }
  }
  Doc d;
  d.id = r.id.view();
  if (r.has_score) d.score = r.score;
  const FieldsView view = fields(s);
  if (output_fields == nullptr) {
    auto& items = d.fields.items();
    items.reserve(view.size());
    for (const auto& [name, v] : view) items.emplace_back(name, v);
  } else {
    for (const std::string& name : *output_fields) {
      if (const json::Value* v = view.Find(name)) d.fields.Set(name, *v);
    }
  }
  if (include_vector) {
    auto& items = d.vectors.items();
    const NameMap<StoredVector>& side = side_vectors(s);
    items.reserve(side.size() + columns_.size());
    for (const auto& c : columns_) {
      if (c->kind(s) != VectorColumn::kNone) items.emplace_back(c->name(), c->Get(s));
    }
    for (const auto& [name, v] : side) items.emplace_back(name, v);
    // Names are unique within a slot because SetVector keeps a name in either the column or the
    // side map, never both, so an unstable sort is enough.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return d;
}

// Writes {"id", "score", "vectors", "fields"} with score null when absent, vectors sorted by name
// and fields in row order, which is already name order.
void CollectionEngine::WriteDocJson(json::Writer& w, Slot s) const {
  const Record& r = records_[s];
  w.BeginObject();
  w.Key("id");
  w.String(r.id.view());
  w.Key("score");
  if (r.has_score) {
    w.Double(r.score);
  } else {
    w.Null();
  }
  w.Key("vectors");
  w.BeginObject();
  // Sixteen vectors fit on the stack. A seventeenth moves the sixteen already gathered into
  // `many`, and every later one is appended there.
  NamedVector named[16];
  std::vector<NamedVector> many;
  size_t n = 0;
  auto add = [&](NamedVector v) {
    if (n < 16) {
      named[n++] = v;
    } else {
      if (many.empty()) many.assign(named, named + n);
      many.push_back(v);
      ++n;
    }
  };
  for (const auto& c : columns_) {
    if (c->kind(s) != VectorColumn::kNone) add({&c->name(), c.get(), nullptr});
  }
  for (const auto& [name, v] : side_vectors(s)) add({&name, nullptr, &v});
  NamedVector* begin = many.empty() ? named : many.data();
  std::sort(begin, begin + n,
            [](const NamedVector& a, const NamedVector& b) { return *a.name < *b.name; });
  for (size_t i = 0; i < n; ++i) {
    const NamedVector& v = begin[i];
    w.Key(*v.name);
    // A column holding f32 is written straight from its storage; any other column form is first
    // converted by Get.
    if (v.column == nullptr) {
      WriteStoredVector(w, *v.side);
    } else if (v.column->has_f32(s)) {
      w.FloatArray(v.column->f32(s), v.column->dim());
    } else {
      WriteStoredVector(w, v.column->Get(s));
    }
  }
  w.EndObject();
  w.Key("fields");
  w.BeginObject();
  for (const auto& [name, v] : fields(s)) {
    w.Key(name);
    w.Write(v);
  }
  w.EndObject();
  w.EndObject();
}

std::optional<Doc> CollectionEngine::Get(std::string_view id) const {
  const Slot s = Find(id);
  if (s == kNoSlot) return std::nullopt;
  return MakeDoc(s);
}

// Results follow the order of `ids`. Unknown ids and repeats are skipped, so the output can be
// shorter than the input. `done` views strings inside `ids`, which outlive the loop.
std::vector<Doc> CollectionEngine::Fetch(const std::vector<std::string>& ids,
                                         const std::vector<std::string>* output_fields,
                                         bool include_vector) const {
  std::vector<Doc> out;
  std::unordered_set<std::string_view> done;
  for (const auto& id : ids) {
    const Slot s = Find(id);
    if (s == kNoSlot || !done.insert(id).second) continue;
    out.push_back(MakeDoc(s, output_fields, include_vector));
  }
  return out;
}

// All dimension checks over the whole batch run before any finiteness check, so a dimension error
// is reported even when an earlier document has a NaN. The first failure is returned and nothing
// is changed.
Status CollectionEngine::CheckDocuments(const std::vector<Doc>& docs) const {
  for (const auto& vs : schema_.vectors) {
    // A dimension of 0 places no constraint. Only DenseF32 vectors are compared, and other forms
    // of a named vector pass.
    if (vs.dimension == 0) continue;
    for (const auto& d : docs) {
      const StoredVector* v = d.vectors.Find(vs.name);
      if (v == nullptr) continue;
      const auto* dense = std::get_if<DenseF32>(v);
      if (dense != nullptr && dense->size() != vs.dimension) {
        return Status::InvalidArgument("vector dimension mismatch for doc '" + d.id + "' field '" +
                                       vs.name + "': expected " + std::to_string(vs.dimension) +
                                       ", got " + std::to_string(dense->size()));
      }
    }
  }
  // NaN and infinity have no JSON form: logged, they would make the log
  // unreadable, so they are refused before anything is written.
  for (const auto& d : docs) {
    if (d.score && !std::isfinite(*d.score)) {
      return Status::InvalidArgument("score of doc '" + d.id + "' must be finite");
    }
    for (const auto& [name, v] : d.vectors) {
      if (!AllFinite(v)) {
        return Status::InvalidArgument("vector '" + name + "' of doc '" + d.id +
                                       "' has a NaN or infinite component");
      }
    }
  }
  return Status::OK();
}

// ---- Slots ----

Slot CollectionEngine::NewSlot() {
  // Freed slots are reused last-freed first, so a new document need not land at the end of
  // records_.
  if (!free_.empty()) {
    const Slot s = free_.back();
    free_.pop_back();
    return s;
  }
  const Slot s = static_cast<Slot>(records_.size());
  records_.emplace_back();
  return s;
}

void CollectionEngine::SetVector(Slot s, std::string name, StoredVector v) {
  Record& r = records_[s];
  for (auto& c : columns_) {
    if (c->name() != name) continue;
    // A vector the column cannot hold clears the column's copy and goes to the side map. A vector
    // that fits removes any side copy under that name. Either way the name lives in one place
    // only.
    if (c->Fits(v)) {
      c->Store(s, v);
      if (r.has_side) side_[s]->Erase(name);
      return;
    }
    c->Clear(s);
    break;
  }
  Side(s).Set(std::move(name), std::move(v));
}

// The side map is created on first use, and has_side records that side_ holds an entry for s.
NameMap<StoredVector>& CollectionEngine::Side(Slot s) {
  Record& r = records_[s];
  auto& side = side_[s];
  if (!r.has_side) {
    side = std::make_unique<NameMap<StoredVector>>();
    r.has_side = true;
  }
  return *side;
}

// The old row becomes garbage, and the new row of n default values is placed at the pool's end.
// field_begin is a uint32_t, so the pool must stay within UINT32_MAX entries.
size_t CollectionEngine::NewRow(Slot s, size_t n) {
  DropRow(s);
  const size_t begin = field_value_pool_.size();
  if (begin + n > UINT32_MAX || n >= (size_t{1} << 29)) throw std::length_error("too many fields");
  field_name_pool_.resize(begin + n, 0);
  field_value_pool_.resize(begin + n);
  Record& r = records_[s];
  r.field_begin = static_cast<uint32_t>(begin);
  r.field_count = static_cast<uint32_t>(n);
  return begin;
}

// Values are reset to release their memory. The name ids stay in place and become unreachable, and
// field_garbage_ counts them for MaybeCompactFields.
void CollectionEngine::DropRow(Slot s) {
  Record& r = records_[s];
  for (size_t i = r.field_begin; i < r.field_begin + r.field_count; ++i) {
    field_value_pool_[i] = json::Value();
  }
  field_garbage_ += r.field_count;
  r.field_begin = 0;
  r.field_count = 0;
}

void CollectionEngine::MaybeCompactFields() {
  const size_t total = field_value_pool_.size();
  // Compacts only when the garbage is at least 4096 entries and at least half the pool. For
  // example, with 10000 entries, 5000 of garbage compacts but 4999 does not, since 9998 < 10000.
  if (field_garbage_ < 4096 || field_garbage_ * 2 < total) return;
  decltype(field_name_pool_) names;
  decltype(field_value_pool_) values;
  names.reserve(total - field_garbage_);
  values.reserve(total - field_garbage_);
  for (Record& r : records_) {
    const size_t begin = values.size();
    for (size_t i = r.field_begin; i < r.field_begin + r.field_count; ++i) {
      names.push_back(field_name_pool_[i]);
      values.push_back(std::move(field_value_pool_[i]));
    }
    // Rows are rebuilt in slot order. An empty row points at 0, as NewRow and DropRow leave it.
    r.field_begin = r.field_count == 0 ? 0 : static_cast<uint32_t>(begin);
  }
  field_name_pool_.swap(names);
  field_value_pool_.swap(values);
  field_garbage_ = 0;
}

void CollectionEngine::SetField(Slot s, std::string_view name, json::Value v) {
  const uint32_t id = field_names_.Intern(name);
  const size_t begin = records_[s].field_begin, n = records_[s].field_count;
  // The scan compares names as strings, so it relies on every row being sorted by name. For
  // example, setting "b" in a row ["a","c"] stops at position 1 with no match, inserts there and
  // gives ["a","b","c"].
  size_t at = 0;
  while (at < n && field_names_.name(field_name_pool_[begin + at]) < name) ++at;
  if (at < n && field_name_pool_[begin + at] == id) {
    field_value_pool_[begin + at] = std::move(v);
    return;
  }
  // One more field: the row moves to the pool's end with it in place.
  std::vector<uint32_t> names(field_name_pool_.begin() + begin,
                              field_name_pool_.begin() + begin + n);
  std::vector<json::Value> values(std::make_move_iterator(field_value_pool_.begin() + begin),
                                  std::make_move_iterator(field_value_pool_.begin() + begin + n));
  names.insert(names.begin() + at, id);
  values.insert(values.begin() + at, std::move(v));
  // NewRow drops the old n entries as garbage, which is why the row was first copied out.
  const size_t row = NewRow(s, n + 1);
  std::copy(names.begin(), names.end(), field_name_pool_.begin() + row);
  std::move(values.begin(), values.end(), field_value_pool_.begin() + row);
}

// Expects the slot's previous contents to be cleared already, or a fresh slot. The field row is
// rebuilt from scratch, but the columns and side map are only written for the names the document
// carries.
void CollectionEngine::Place(Slot s, Doc doc) {
  Record& r = records_[s];
  // Ids and values are copied, not moved: the incoming document's pieces
  // were allocated among temporaries (a parsed file, a converted batch), and
  // long-lived pieces left there would pin those pages once the rest goes.
  r.id.assign(doc.id);
  r.has_score = doc.score.has_value();
  r.score = doc.score.value_or(0.0);
  r.live = true;
  // NameMap keeps its entries sorted by name, which is the row's order.
  const size_t row = NewRow(s, doc.fields.size());
  size_t i = row;
  for (const auto& [name, v] : doc.fields.items()) {
    field_name_pool_[i] = field_names_.Intern(name);
    field_value_pool_[i] = json::Value(v);
    ++i;
  }
  // Each vector is routed to its column or to the side map by SetVector.
  for (auto& [name, v] : doc.vectors.items()) SetVector(s, std::move(name), std::move(v));
  if (r.has_side) side_[s]->ShrinkToFit();
}

// Leaves live and the id untouched; callers that free the slot clear those themselves.
void CollectionEngine::ClearSlot(Slot s) {
  for (auto& c : columns_) c->Clear(s);
  Record& r = records_[s];
  DropRow(s);
  if (r.has_side) {
    side_.erase(s);
    r.has_side = false;
  }
  r.has_score = false;
}

void CollectionEngine::Append(Doc doc) {
  const Slot s = NewSlot();
  // Columns grow to cover every slot index, since a new slot may be at records_.size() - 1.
  for (auto& c : columns_) c->ReserveSlots(records_.size());
  Place(s, std::move(doc));
  if (!field_indexes_.empty()) field_indexes_.Index(s, fields(s));
  order_.push_back(s);
  const std::string_view id = records_[s].id.view();
  // Runs before s is added to the index, so a hit here is an earlier holder of the same id. For
  // example, appending "x" three times into slots 2, 5 and 9 keeps 2 in the index and makes
  // repeated_["x"] equal to [2, 5, 9].
  const Slot first = Find(id);
  if (first != kNoSlot) {
    // An existing id keeps its first document in the index.
    auto it = repeated_.find(id);
    if (it == repeated_.end()) it = repeated_.emplace(std::string(id), std::vector<Slot>()).first;
    std::vector<Slot>& same = it->second;
    if (same.empty()) same.push_back(first);
    same.push_back(s);
  } else {
    by_id_.InsertIfAbsent(s, IdOf{this});
  }
  if (any_links_) Relink(id);
}

// A process-wide counter starting at 1, so values are distinct across all engines. Relaxed
// ordering suffices because only uniqueness is used.
uint64_t CollectionEngine::NextGeneration() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Meant to run once after a bulk load of Append calls.
void CollectionEngine::FinishLoad() {
  by_id_.ShrinkToFit();
  // Loaded documents were linked one by one; their rows are arranged for
  // the probe once all of them are in.
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (links_[c].state && links_[c].state->ivf) {
      columns_[c]->ArrangeRows(links_[c].IvfProbeOrder());
    }
  }
#ifdef __GLIBC__
  // Parse temporaries and the arrays outgrown during the load leave free
  // pages inside the heap, which glibc keeps mapped unless asked.
  malloc_trim(0);
#endif
}

// Hands out each column's f32 storage for the slots [records_.size(), records_.size() + docs).
// With free slots, NewSlot would place documents elsewhere, so nothing is offered. Columns with no
// room are left out, so out[i] need not be column i.
std::vector<std::span<char>> CollectionEngine::ReserveForAppend(size_t docs) {
  std::vector<std::span<char>> out;
  if (read_only || !free_.empty()) return out;  // free slots lie anywhere
  const size_t from = records_.size();
  for (auto& c : columns_) {
    std::span<char> room = c->F32Room(from, from + docs);
    if (!room.empty()) out.push_back(room);
  }
  return out;
}

// Appends every document, even one whose id already exists; such ids become repeated instead of
// being replaced.
void CollectionEngine::Insert(std::vector<Doc> docs) {
  if (read_only) return;
  Touch();
  order_.reserve(order_.size() + docs.size());
  for (auto& d : docs) Append(std::move(d));
}

// Replaces the slot the index points at, which is the first holder of a repeated id. The later
// holders stay as they are.
void CollectionEngine::UpsertOne(Doc doc) {
  const Slot s = Find(doc.id);
  if (s == kNoSlot) {
    Append(std::move(doc));
    return;
  }
  // Same id, same slot: the id index needs no change.
  if (!field_indexes_.empty()) field_indexes_.Unindex(s);
  // Field indexes are removed before the clear because Unindex needs the old row, and they are
  // rebuilt after Place.
  ClearSlot(s);
  Place(s, std::move(doc));
  if (!field_indexes_.empty()) field_indexes_.Index(s, fields(s));
  if (any_links_) Relink(records_[s].id.view());
}

void CollectionEngine::Upsert(std::vector<Doc> docs) {
  if (read_only) return;
  Touch();
  for (auto& d : docs) UpsertOne(std::move(d));
  MaybeCompactFields();
}

// Merges partial documents into the indexed slot. Ids not found are skipped, a score is changed
// only when given, and fields and vectors not named in the partial stay as they were.
void CollectionEngine::Update(std::vector<Doc> docs) {
  if (read_only) return;
  Touch();
  for (auto& partial : docs) {
    const Slot s = Find(partial.id);
    if (s == kNoSlot) continue;
    Record& r = records_[s];
    if (!field_indexes_.empty()) field_indexes_.Unindex(s);
    if (partial.score) {
      r.score = *partial.score;
      r.has_score = true;
    }
    // Each SetField that adds a name moves the whole row to the pool's end, so many new fields on
    // one slot leave garbage in proportion.
    for (auto& [name, v] : partial.fields.items()) SetField(s, name, std::move(v));
    for (auto& [name, v] : partial.vectors.items()) SetVector(s, std::move(name), std::move(v));
    if (r.has_side) side_[s]->ShrinkToFit();
    if (!field_indexes_.empty()) field_indexes_.Index(s, fields(s));
    if (any_links_) Relink(r.id.view());
  }
  MaybeCompactFields();
}

// Removes every holder of each id, repeated ones included. The steps run in a fixed order: first
// the id index, then the live flags and field indexes, then order_ and the links, and last the
// slots themselves. This way Relink already sees the ids as absent when it refreshes the links.
void CollectionEngine::Delete(const std::vector<std::string>& ids) {
  if (read_only || ids.empty()) return;
  Touch();
  std::unordered_set<std::string_view> doomed;
  for (const auto& id : ids) {
    if (Find(id) != kNoSlot) doomed.insert(id);
  }
  if (doomed.empty()) return;
  std::vector<Slot> freed;
  for (std::string_view id : doomed) {
    const Slot first = Find(id);
    // A repeated id's list already contains the indexed first holder, so it replaces the single
    // push.
    auto it = repeated_.empty() ? repeated_.end() : repeated_.find(id);
    if (it != repeated_.end()) {
      freed.insert(freed.end(), it->second.begin(), it->second.end());
      repeated_.erase(it);
    } else {
      freed.push_back(first);
    }
    by_id_.Erase(id, IdOf{this});
  }
  for (Slot s : freed) {
    records_[s].live = false;
    if (!field_indexes_.empty()) field_indexes_.Unindex(s);
  }
  // Compaction in place keeps the surviving documents in their order.
  size_t keep = 0;
  for (size_t i = 0; i < order_.size(); ++i) {
    if (records_[order_[i]].live) order_[keep++] = order_[i];
  }
  order_.resize(keep);
  if (any_links_) {
    for (std::string_view id : doomed) Relink(id);
  }
  // `doomed` views the caller's ids, so the records' ids can go now.
  for (Slot s : freed) {
    ClearSlot(s);
    records_[s].id.clear();
    free_.push_back(s);
  }
  MaybeCompactFields();
}

// Rebuilds both pools in slot order, calling edit only for live slots. SetField's scan relies on
// sorted rows, so edit must keep each row sorted by name; dead slots' rows are carried over
// untouched.
void CollectionEngine::RewriteRows(const std::function<void(Slot, FieldRow&)>& edit) {
  const size_t live = field_value_pool_.size() - field_garbage_;
  decltype(field_name_pool_) names;
  decltype(field_value_pool_) values;
  names.reserve(live + live / 4 + 16);
  values.reserve(live + live / 4 + 16);
  FieldRow row;
  for (Slot s = 0; s < records_.size(); ++s) {
    Record& r = records_[s];
    row.clear();
    for (size_t i = r.field_begin; i < r.field_begin + r.field_count; ++i) {
      row.emplace_back(field_name_pool_[i], std::move(field_value_pool_[i]));
    }
    if (r.live) edit(s, row);
    // The same limits as NewRow: pool offsets must fit a uint32_t.
    if (values.size() + row.size() > UINT32_MAX || row.size() >= (size_t{1} << 29)) {
      throw std::length_error("too many fields");
    }
    r.field_begin = row.empty() ? 0 : static_cast<uint32_t>(values.size());
    r.field_count = static_cast<uint32_t>(row.size());
    for (auto& [name, v] : row) {
      names.push_back(name);
      values.push_back(std::move(v));
    }
  }
  field_name_pool_.swap(names);
  field_value_pool_.swap(values);
  field_garbage_ = 0;
}

// ---- Maintenance ----

size_t CollectionEngine::CompactDocs() {
  // Only repeated ids have anything to drop.
  if (read_only || repeated_.empty()) return 0;
  Touch();
  std::vector<Slot> freed;
  std::vector<std::string> ids;
  for (auto& [id, slots] : repeated_) {
    // Every holder but the last is freed, and the index moves to the last. For example, slots [3,
    // 7, 9] free 3 and 7 and leave 9 indexed, so the count returned grows by 2.
    freed.insert(freed.end(), slots.begin(), slots.end() - 1);
    by_id_.Repoint(id, slots.back(), IdOf{this});
    if (any_links_) ids.push_back(id);
  }
  repeated_.clear();
  for (Slot s : freed) {
    records_[s].live = false;
    if (!field_indexes_.empty()) field_indexes_.Unindex(s);
  }
  std::erase_if(order_, [this](Slot s) { return !records_[s].live; });
  for (const std::string& id : ids) Relink(id);
  for (Slot s : freed) {
    ClearSlot(s);
    records_[s].id.clear();
    free_.push_back(s);
  }
  MaybeCompactFields();
  return freed.size();
}

// Reorders only order_; slots and their contents stay where they are.
void CollectionEngine::SortById() {
  if (read_only || order_.empty()) return;
  Touch();
  // The first eight bytes, big-endian, order most pairs without reading
  // the records again.
  struct Key {
    uint64_t prefix;
    Slot slot;
  };
  std::vector<Key> keys(order_.size());
  for (size_t i = 0; i < order_.size(); ++i) {
    const std::string_view id = records_[order_[i]].id.view();
    uint64_t p = 0;
    // The first eight bytes are packed big-endian and zero-padded, so comparing prefixes as
    // integers matches byte order. For example, "ab" gives 0x6162000000000000.
    for (size_t b = 0; b < 8; ++b) {
      p = (p << 8) | (b < id.size() ? static_cast<unsigned char>(id[b]) : 0u);
    }
    keys[i] = Key{p, order_[i]};
  }
  // The stable sort keeps the holders of a repeated id in their existing relative order.
  std::stable_sort(keys.begin(), keys.end(), [this](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // Equal prefixes: the ids decide (a proper prefix first, as a shorter
    // id padded with zero bytes may tie with a longer one).
    return records_[a.slot].id.view() < records_[b.slot].id.view();
  });
  for (size_t i = 0; i < keys.size(); ++i) order_[i] = keys[i].slot;
}

// Drops fields not declared in schema_.fields, and side vectors whose names the schema does not
// know. Returns the count of entries removed. Nothing is pruned when no documents are live.
size_t CollectionEngine::PruneOrphanColumns() {
  if (read_only || order_.empty()) return 0;
  Touch();
  size_t removed = 0;
  // Indexed by interned name id. Names interned but not in the schema stay 0 and are removed.
  std::vector<uint8_t> kept(field_names_.size(), 0);
  for (const FieldSchema& f : schema_.fields) {
    const uint32_t id = field_names_.Find(f.name);
    if (id != Interner::kNone) kept[id] = 1;
  }
  // Scans the live rows for any unkept name first, so the full rewrite runs only when something
  // would go.
  bool any = false;
  for (Slot s : order_) {
    const Record& r = records_[s];
    for (size_t i = r.field_begin; i < r.field_begin + r.field_count && !any; ++i) {
      any = !kept[field_name_pool_[i]];
    }
    if (any) break;
  }
  if (any) {
    RewriteRows([&](Slot s, FieldRow& row) {
      std::erase_if(row, [&](const auto& e) {
        if (kept[e.first]) return false;
        const std::string& name = field_names_.name(e.first);
        if (field_indexes_.Has(name)) field_indexes_.UnindexField(s, name);
        ++removed;
        return true;
      });
    });
  }
  // Side maps are pruned even when no field was; a map left empty is dropped, and has_side is
  // cleared with it.
  std::vector<Slot> emptied;
  for (auto& [s, side] : side_) {
    std::erase_if(side->items(), [&](const auto& e) {
      const bool orphan = schema_.FindVector(e.first) == nullptr;
      removed += orphan;
      return orphan;
    });
    if (side->empty()) emptied.push_back(s);
  }
  for (Slot s : emptied) {
    side_.erase(s);
    records_[s].has_side = false;
  }
  return removed;
}

// ---- Index links ----

bool CollectionEngine::HasDenseF32(Slot s, size_t column) const {
  if (columns_[column]->has_f32(s)) return true;
  const StoredVector* v = side_vectors(s).Find(columns_[column]->name());
  return v != nullptr && std::holds_alternative<DenseF32>(*v);
}

template <class HasVector>
Slot CollectionEngine::LastHolder(std::string_view id, HasVector has) const {
  // As a map filled in document order would give: the last holder wins.
  if (const std::vector<Slot>* same = SameId(id)) {
    // Scans newest first, so among repeated holders the last one that has the vector wins, as if
    // documents were written into a map in order.
    for (auto it = same->rbegin(); it != same->rend(); ++it) {
      if (has(*it)) return *it;
    }
    return kNoSlot;
  }
  const Slot s = Find(id);
  return s != kNoSlot && has(s) ? s : kNoSlot;
}

Slot CollectionEngine::VectorHolder(std::string_view id, size_t column) const {
  return LastHolder(id, [&](Slot s) { return HasDenseF32(s, column); });
}

Slot CollectionEngine::LastF32Holder(std::string_view id, std::string_view name) const {
  std::span<const float> unused;
  return LastHolder(id, [&](Slot s) { return DenseF32Of(s, name, &unused); });
}

// Null both for an unknown column and for a column without index state.
const IndexLinks* CollectionEngine::links(std::string_view name) const {
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (columns_[c]->name() == name) return links_[c].state ? &links_[c] : nullptr;
  }
  return nullptr;
}

// Rebuilds the column's links from scratch. Each graph name gets the slot holding its vector and
// the slot the id index gives, and each IVF name gets its indexed slot. Either can be kNoSlot.
void CollectionEngine::RelinkColumn(size_t c) {
  IndexLinks& l = links_[c];
  l = IndexLinks();
  l.state = schema_.vectors[c].index_state;
  if (l.state) {
    if (l.state->graph) {
      const GraphState& g = *l.state->graph;
      const Interner& names = g.names;
      l.graph.resize(names.size());
      for (uint32_t i = 0; i < names.size(); ++i) {
        l.graph[i] = GraphLink{VectorHolder(names.name(i), c), Find(names.name(i))};
        // A name with no row, or past row_of_name, keeps the adjacency range IndexLinks starts
        // with.
        const int32_t row = i < g.row_of_name.size() ? g.row_of_name[i] : -1;
        if (row >= 0) {
          l.graph[i].adj_begin = g.adj_offsets[row];
          l.graph[i].adj_end = g.adj_offsets[row + 1];
        }
      }
    }
    if (l.state->ivf) {
      const Interner& names = l.state->ivf->names;
      l.ivf_doc.resize(names.size());
      for (uint32_t i = 0; i < names.size(); ++i) l.ivf_doc[i] = Find(names.name(i));
    }
  }
  // Runs even without index state, so the column's row order always follows the current links.
  columns_[c]->ArrangeRows(l.IvfProbeOrder());
  any_links_ = false;
  for (const IndexLinks& x : links_) any_links_ |= x.state != nullptr;
}

// Compares state pointers, so only columns whose schema state object was replaced are relinked.
void CollectionEngine::RelinkIndexes() {
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (schema_.vectors[c].index_state != links_[c].state) RelinkColumn(c);
  }
}

// Refreshes only the entries for this id. Ids that an index does not name are ignored, and after a
// delete the entries become kNoSlot.
void CollectionEngine::Relink(std::string_view id) {
  for (size_t c = 0; c < links_.size(); ++c) {
    IndexLinks& l = links_[c];
    if (!l.state) continue;
    if (l.state->graph) {
      const uint32_t name = l.state->graph->names.Find(id);
      if (name != kNoName) {
        l.graph[name].vector = VectorHolder(id, c);
        l.graph[name].doc = Find(id);
      }
    }
    if (l.state->ivf) {
      const uint32_t name = l.state->ivf->names.Find(id);
      if (name != kNoName) l.ivf_doc[name] = Find(id);
    }
  }
}

}  // namespace tarn
