/*
 * Applies column schema changes to a collection engine and undoes them. AddColumn, DropColumn and
 * AlterColumn validate against the current schema and then call engine steps. Each step records a
 * SchemaUndo holding the previous schema and the slots, values, arrays and indexes it moved.
 * Engine steps shift field values between interned row entries, vectors between column arrays and
 * per-slot side maps, and field indexes between names. A SchemaChange may hold several undos, and
 * RevertSchemaChange replays them newest first, because each one assumes the state left right
 * after its own step.
 */
#include "core/engine/schema_change.h"

#include <algorithm>
#include <stdexcept>

#include "core/base/utf8.h"
#include "core/json/reader.h"
#include "core/text/unicode.h"

namespace tarn {

// ---- Defaults ----

std::optional<json::Value> DefaultFromExpression(std::string_view text) {
  // Finds the first and last non-whitespace code points. For "  5 ", begin is 2 and end is 3,
  // giving "5". Empty or all-whitespace text leaves begin >= end, meaning no default.
  size_t begin = text.size(), end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos;
    if (!text::IsWhitespace(DecodeUtf8(text, &pos))) {
      begin = std::min(begin, at);
      end = pos;
    }
  }
  if (begin >= end) return std::nullopt;
  const std::string_view trimmed = text.substr(begin, end - begin);
  json::Value v;
  std::string error;
  // Text that parses as JSON becomes the parsed value, so `42` gives a number. Anything else is
  // kept as a string, so `abc` gives "abc".
  if (json::Parse(trimmed, &v, &error, 128)) return v;
  return json::Value(std::string(trimmed));
}

// An array gives a dense vector of its numeric elements, with others dropped, so [1,"x",2] gives
// {1,2}. An object gives a sparse vector of its numeric members. Any other value gives an empty
// dense vector.
StoredVector VectorFromDefault(const json::Value& v) {
  if (v.is_array()) {
    DenseF32 dense;
    for (const json::Value& e : v.as_array()) {
      if (e.is_number()) dense.push_back(static_cast<float>(e.number()));
    }
    return dense;
  }
  if (v.is_object()) {
    SparseVector sparse;
    for (const auto& [key, value] : v.as_object()) {
      if (value.is_number()) sparse.Set(key, value.number());
    }
    return sparse;
  }
  return DenseF32();
}

// ---- Engine steps ----

size_t CollectionEngine::ColumnIndex(std::string_view name) const {
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (columns_[c]->name() == name) return c;
  }
  return columns_.size();
}

// Rows are kept ordered by field name, not by interned id, so each insert or rename must re-sort.
void CollectionEngine::SortRow(FieldRow& row) const {
  std::sort(row.begin(), row.end(), [this](const auto& a, const auto& b) {
    return field_names_.name(a.first) < field_names_.name(b.first);
  });
}

namespace {

using Row = CollectionEngine::FieldRow;

Row::iterator FindIn(Row& row, uint32_t id) {
  return std::find_if(row.begin(), row.end(), [id](const auto& e) { return e.first == id; });
}

}  // namespace

// Only rows lacking the field get the fill, and their slots are recorded so undo removes exactly
// those values. An index still kept under this name takes the new values. The schema entry is
// appended last, after the rows change.
void CollectionEngine::AddFieldColumn(FieldSchema field, const json::Value* fill,
                                      SchemaUndo* undo) {
  undo->kind = SchemaUndo::Kind::kAddField;
  undo->schema = schema_;
  undo->name = field.name;
  Touch();
  if (fill != nullptr) {
    const uint32_t id = field_names_.Intern(field.name);
    const bool indexed = field_indexes_.Has(field.name);
    RewriteRows([&](Slot s, Row& row) {
      if (FindIn(row, id) != row.end()) return;
      row.emplace_back(id, *fill);
      SortRow(row);
      undo->slots.push_back(s);
      if (indexed) field_indexes_.IndexValue(s, field.name, *fill);
    });
  }
  schema_.fields.push_back(std::move(field));
}

void CollectionEngine::AddVectorColumn(VectorSchema column, const StoredVector* fill,
                                       SchemaUndo* undo) {
  undo->kind = SchemaUndo::Kind::kAddVector;
  undo->schema = schema_;
  undo->name = column.name;
  Touch();
  auto col = std::make_unique<VectorColumn>(column.name, column.dimension);
  // Reserves one entry per record slot.
  col->ReserveSlots(records_.size());
  // Vectors already held under the name (with no column so far) move into
  // the new arrays when they fit.
  // In document order: the first vector fixes a length the schema leaves open.
  for (Slot s : order_) {
    // has_side guards side_ access; a slot without it has no side map.
    if (!records_[s].has_side) continue;
    NameMap<StoredVector>& side = *side_[s];
    StoredVector* v = side.Find(column.name);
    if (v == nullptr || !col->Fits(*v)) continue;
    col->Store(s, *v);
    side.Erase(column.name);
    undo->into_column.push_back(s);
    // An emptied side map is removed and its flag cleared, keeping has_side in sync with side_.
    if (side.empty()) {
      side_.erase(s);
      records_[s].has_side = false;
    }
  }
  columns_.push_back(std::move(col));
  // links_ parallels columns_, one entry per column.
  links_.emplace_back();
  schema_.vectors.push_back(std::move(column));
  if (fill != nullptr) {
    VectorColumn& c = *columns_.back();
    const std::string& name = schema_.vectors.back().name;
    for (Slot s : order_) {
      // Skips slots already holding a vector under the name, in the column or, when it didn't fit,
      // in the side map.
      if (c.kind(s) != VectorColumn::kNone || side_vectors(s).Find(name) != nullptr) continue;
      SetVector(s, name, *fill);
      undo->slots.push_back(s);
    }
  }
}

// The column array and its links are kept in the undo along with their position. Side vectors,
// field values and indexes under the name are moved into the undo before the schema entries are
// erased.
void CollectionEngine::DropColumn(const std::string& name, SchemaUndo* undo) {
  undo->kind = SchemaUndo::Kind::kDrop;
  undo->schema = schema_;
  undo->name = name;
  Touch();
  const size_t c = ColumnIndex(name);
  if (c < columns_.size()) {
    undo->position = c;
    undo->column = std::move(columns_[c]);
    undo->links = std::move(links_[c]);
    columns_.erase(columns_.begin() + c);
    links_.erase(links_.begin() + c);
  }
  // Emptied maps are erased after the loop because the loop is iterating side_.
  std::vector<Slot> emptied;
  for (auto& [s, side] : side_) {
    StoredVector* v = side->Find(name);
    if (v == nullptr) continue;
    undo->vectors.emplace_back(s, std::move(*v));
    side->Erase(name);
    if (side->empty()) emptied.push_back(s);
  }
  for (Slot s : emptied) {
    side_.erase(s);
    records_[s].has_side = false;
  }
  undo->indexes = field_indexes_.Take(name);
  // Find rather than Intern: a name never interned is in no row, and looking it up adds no entry.
  const uint32_t id = field_names_.Find(name);
  if (id != Interner::kNone) {
    RewriteRows([&](Slot s, Row& row) {
      auto it = FindIn(row, id);
      if (it == row.end()) return;
      undo->fields.emplace_back(s, std::move(it->second));
      row.erase(it);
    });
  }
  std::erase_if(schema_.fields, [&](const FieldSchema& f) { return f.name == name; });
  std::erase_if(schema_.vectors, [&](const VectorSchema& v) { return v.name == name; });
  // Recomputed from the remaining links, since the dropped column's links may have been the only
  // ones set.
  any_links_ = false;
  for (const IndexLinks& l : links_) any_links_ |= l.state != nullptr;
}

// The old name's indexes move to the new name, and any index already under the new name is kept in
// the undo. A row holding both names keeps the old-name value under the new name, and its
// displaced new-name value goes to undo.fields.
void CollectionEngine::RenameField(const std::string& old_name, const std::string& new_name,
                                   SchemaUndo* undo) {
  undo->kind = SchemaUndo::Kind::kRenameField;
  undo->schema = schema_;
  undo->name = old_name;
  undo->new_name = new_name;
  Touch();
  FieldIndexes::Taken moving = field_indexes_.Take(old_name);
  const bool indexed = moving.inverted || moving.fts;
  undo->indexes = field_indexes_.Take(new_name);
  field_indexes_.Restore(new_name, std::move(moving));
  const uint32_t old_id = field_names_.Find(old_name);
  const uint32_t new_id = field_names_.Find(new_name);
  // Rows need a rewrite when some hold the old name, or when moved indexes must take in values
  // already under the new name.
  if (old_id != Interner::kNone || (indexed && new_id != Interner::kNone)) {
    // Interned here because the new name may not have been seen yet.
    const uint32_t to = field_names_.Intern(new_name);
    RewriteRows([&](Slot s, Row& row) {
      auto from = old_id == Interner::kNone ? row.end() : FindIn(row, old_id);
      auto at = FindIn(row, to);
      if (from == row.end()) {
        // A value already under the new name joins the moved indexes.
        if (at != row.end() && indexed) {
          field_indexes_.IndexValue(s, new_name, at->second);
          undo->indexed.push_back(s);
        }
        return;
      }
      if (at != row.end()) {
        undo->fields.emplace_back(s, std::move(at->second));
        row.erase(at);
        // Erasing `at` can invalidate `from`, so it is found again.
        from = FindIn(row, old_id);
      }
      // The id is changed in place, and the row is re-sorted because the name order changed.
      from->first = to;
      SortRow(row);
      undo->slots.push_back(s);
    });
  }
  for (FieldSchema& f : schema_.fields) {
    if (f.name == old_name) f.name = new_name;
  }
}

// Only slots with side maps are visited; vectors in the column follow its Rename. A slot holding
// the old name that also has a side vector under the new name loses that vector into the undo.
void CollectionEngine::RenameVector(const std::string& old_name, const std::string& new_name,
                                    SchemaUndo* undo) {
  undo->kind = SchemaUndo::Kind::kRenameVector;
  undo->schema = schema_;
  undo->name = old_name;
  undo->new_name = new_name;
  Touch();
  const size_t c = ColumnIndex(old_name);
  for (auto& [s, side] : side_) {
    const bool has_old = (c < columns_.size() && columns_[c]->kind(s) != VectorColumn::kNone) ||
                         side->Find(old_name) != nullptr;
    if (!has_old) continue;
    if (StoredVector* orphan = side->Find(new_name)) {
      undo->vectors.emplace_back(s, std::move(*orphan));
      side->Erase(new_name);
    }
    if (StoredVector* v = side->Find(old_name)) {
      StoredVector moved = std::move(*v);
      side->Erase(old_name);
      side->Set(new_name, std::move(moved));
      undo->slots.push_back(s);
    }
  }
  if (c < columns_.size()) columns_[c]->Rename(new_name);
  for (VectorSchema& v : schema_.vectors) {
    if (v.name == old_name) v.name = new_name;
  }
}

// REQUIRES: a column named `name` exists, since columns_[c] is used unchecked. For example, going
// from length 3 to 4, a stored 3-length vector moves to the side map, and a side vector of length
// 4 moves into the new arrays.
void CollectionEngine::RelayColumn(const std::string& name, uint32_t dimension, SchemaUndo* undo) {
  undo->kind = SchemaUndo::Kind::kRelay;
  undo->schema = schema_;
  undo->name = name;
  Touch();
  const size_t c = ColumnIndex(name);
  auto next = std::make_unique<VectorColumn>(name, dimension);
  next->ReserveSlots(records_.size());
  VectorColumn& old = *columns_[c];
  for (Slot s : order_) {
    if (old.kind(s) != VectorColumn::kNone) {
      // A copy: the old column keeps its vectors intact for undo.
      StoredVector v = old.Get(s);
      if (next->Fits(v)) {
        next->Store(s, v);
      } else {
        Side(s).Set(name, std::move(v));
        undo->out_of_column.push_back(s);
      }
    } else if (records_[s].has_side) {
      NameMap<StoredVector>& side = *side_[s];
      StoredVector* v = side.Find(name);
      if (v == nullptr || !next->Fits(*v)) continue;
      next->Store(s, *v);
      side.Erase(name);
      if (side.empty()) {
        side_.erase(s);
        records_[s].has_side = false;
      }
      undo->into_column.push_back(s);
    }
  }
  undo->column = std::move(columns_[c]);
  columns_[c] = std::move(next);
  for (VectorSchema& v : schema_.vectors) {
    if (v.name == name) v.dimension = dimension;
  }
  // The new arrays replace the old at the same index, so that column's links are rebuilt.
  RelinkColumn(c);
}

// Each case reverses its step's data moves. Afterwards the schema snapshot is restored, links_ is
// resized to the column count, every column is relinked and fields are compacted.
void CollectionEngine::Undo(SchemaUndo undo) {
  Touch();
  using Kind = SchemaUndo::Kind;
  switch (undo.kind) {
    case Kind::kAddField: {
      if (!undo.slots.empty()) {
        const uint32_t id = field_names_.Find(undo.name);
        // A per-slot mark of the rows the step filled.
        std::vector<uint8_t> filled(records_.size(), 0);
        for (Slot s : undo.slots) filled[s] = 1;
        const bool indexed = field_indexes_.Has(undo.name);
        RewriteRows([&](Slot s, Row& row) {
          if (!filled[s]) return;
          // Each marked row got the value from the step, so the entry is present.
          row.erase(FindIn(row, id));
          if (indexed) field_indexes_.UnindexField(s, undo.name);
        });
      }
      break;
    }
    case Kind::kAddVector: {
      const size_t c = ColumnIndex(undo.name);
      VectorColumn& col = *columns_[c];
      // A fill may sit in the column or the side map, so both are cleared.
      for (Slot s : undo.slots) {
        col.Clear(s);
        if (records_[s].has_side) side_[s]->Erase(undo.name);
      }
      // Vectors adopted from side maps go back there before the column is removed.
      for (Slot s : undo.into_column) {
        Side(s).Set(undo.name, col.Get(s));
        col.Clear(s);
      }
      // Side maps emptied by the clears above are removed so has_side stays accurate.
      std::vector<Slot> emptied;
      for (auto& [s, side] : side_) {
        if (side->empty()) emptied.push_back(s);
      }
      for (Slot s : emptied) {
        side_.erase(s);
        records_[s].has_side = false;
      }
      columns_.erase(columns_.begin() + c);
      links_.erase(links_.begin() + c);
      break;
    }
    case Kind::kDrop: {
      if (undo.column) {
        // The column goes back at its old position, so the column order is the same as before the
        // drop.
        columns_.insert(columns_.begin() + undo.position, std::move(undo.column));
        links_.insert(links_.begin() + undo.position, std::move(undo.links));
      }
      for (auto& [s, v] : undo.vectors) Side(s).Set(undo.name, std::move(v));
      if (!undo.fields.empty()) {
        const uint32_t id = field_names_.Intern(undo.name);
        // Values indexed by slot, so the row rewrite can find each slot's value.
        std::vector<json::Value*> back(records_.size(), nullptr);
        for (auto& [s, v] : undo.fields) back[s] = &v;
        RewriteRows([&](Slot s, Row& row) {
          if (back[s] == nullptr) return;
          row.emplace_back(id, std::move(*back[s]));
          SortRow(row);
        });
      }
      // An empty Taken restores nothing.
      field_indexes_.Restore(undo.name, std::move(undo.indexes));
      break;
    }
    case Kind::kRenameField: {
      // Values indexed because they already sat under the new name leave first. Then the moved
      // indexes return to the old name, and any index displaced from the new name is reinstalled.
      for (Slot s : undo.indexed) field_indexes_.UnindexField(s, undo.new_name);
      FieldIndexes::Taken moved = field_indexes_.Take(undo.new_name);
      field_indexes_.Restore(undo.name, std::move(moved));
      field_indexes_.Restore(undo.new_name, std::move(undo.indexes));
      if (!undo.slots.empty()) {
        const uint32_t from = field_names_.Find(undo.new_name);
        const uint32_t to = field_names_.Intern(undo.name);
        std::vector<uint8_t> moved_here(records_.size(), 0);
        for (Slot s : undo.slots) moved_here[s] = 1;
        std::vector<json::Value*> back(records_.size(), nullptr);
        for (auto& [s, v] : undo.fields) back[s] = &v;
        RewriteRows([&](Slot s, Row& row) {
          if (!moved_here[s]) return;
          FindIn(row, from)->first = to;
          // The value the rename displaced returns under the new name's id.
          if (back[s] != nullptr) row.emplace_back(from, std::move(*back[s]));
          SortRow(row);
        });
      }
      break;
    }
    case Kind::kRenameVector: {
      const size_t c = ColumnIndex(undo.new_name);
      if (c < columns_.size()) columns_[c]->Rename(undo.name);
      for (Slot s : undo.slots) {
        NameMap<StoredVector>& side = *side_[s];
        // Each recorded slot had its side vector moved to the new name, so Find is non-null here.
        StoredVector v = std::move(*side.Find(undo.new_name));
        side.Erase(undo.new_name);
        side.Set(undo.name, std::move(v));
      }
      for (auto& [s, v] : undo.vectors) Side(s).Set(undo.new_name, std::move(v));
      break;
    }
    case Kind::kRelay: {
      const size_t c = ColumnIndex(undo.name);
      VectorColumn& now = *columns_[c];
      // These side vectors moved into the new arrays, so they are copied back to the side map.
      for (Slot s : undo.into_column) {
        Side(s).Set(undo.name, now.Get(s));
      }
      // The old column still holds these vectors, so their side copies are removed.
      for (Slot s : undo.out_of_column) {
        NameMap<StoredVector>& side = *side_[s];
        side.Erase(undo.name);
        if (side.empty()) {
          side_.erase(s);
          records_[s].has_side = false;
        }
      }
      columns_[c] = std::move(undo.column);
      break;
    }
    // Retype only edited the schema, which the snapshot below restores.
    case Kind::kRetype:
      break;
  }
  schema_ = std::move(undo.schema);
  // Drops or reinserts leave links_ needing to match columns_ before relinking.
  links_.resize(columns_.size());
  for (size_t c = 0; c < columns_.size(); ++c) RelinkColumn(c);
  MaybeCompactFields();
}

// ---- Checks and changes ----

namespace {

// True for DataType codes 20 through 27. Only these types get dimension checks.
bool IsDense(DataType t) {
  const auto c = static_cast<uint32_t>(t);
  return c >= 20 && c <= 27;
}

bool NameUsed(const CollectionSchema& schema, std::string_view name) {
  return schema.FindField(name) != nullptr || schema.FindVector(name) != nullptr;
}

// Whether a stored value may stay under a field of the type.
bool CompatibleWith(DataType type, const json::Value& v) {
  if (v.is_null()) return true;
  switch (type) {
    case DataType::kString:
      return v.is_string();
    case DataType::kBool:
      return v.is_bool();
    case DataType::kInt32:
    case DataType::kInt64:
    case DataType::kUint32:
    case DataType::kUint64:
      return v.type() == json::Value::Type::kInt || v.type() == json::Value::Type::kUInt;
    case DataType::kFloat:
    case DataType::kDouble:
      return v.is_number();
    default:
      return true;
  }
}

std::optional<DataType> TypeOf(const ColumnSpec& spec) {
  if (const auto* f = std::get_if<FieldSchema>(&spec)) return f->data_type;
  if (const auto* v = std::get_if<VectorSchema>(&spec)) return v->data_type;
  return std::nullopt;
}

// Fields give 0, and 0 means the dimension is left unchanged.
uint32_t DimensionOf(const ColumnSpec& spec) {
  const auto* v = std::get_if<VectorSchema>(&spec);
  return v != nullptr ? v->dimension : 0;
}

// An undo holding only the schema snapshot. It is taken before the caller edits the schema in
// place.
SchemaUndo Retype(CollectionEngine& engine) {
  SchemaUndo undo;
  undo.kind = SchemaUndo::Kind::kRetype;
  undo.schema = engine.schema();
  return undo;
}

}  // namespace

Result<SchemaChange> AddColumn(CollectionEngine& engine, ColumnSpec column,
                               std::string_view expression) {
  // An empty or whitespace-only expression gives no fill, so existing documents stay without the
  // column.
  const std::optional<json::Value> fill = DefaultFromExpression(expression);
  const CollectionSchema& schema = engine.schema();
  SchemaChange change(1);
  if (auto* f = std::get_if<FieldSchema>(&column)) {
    if (IsVectorType(f->data_type)) {
      return Status::InvalidArgument("field column data_type must be scalar");
    }
    if (NameUsed(schema, f->name))
      return Status::InvalidArgument("column already exists: " + f->name);
    engine.AddFieldColumn(std::move(*f), fill ? &*fill : nullptr, &change[0]);
    return change;
  }
  if (auto* v = std::get_if<VectorSchema>(&column)) {
    if (!IsVectorType(v->data_type)) {
      return Status::InvalidArgument("vector column data_type must be vector");
    }
    if (IsDense(v->data_type) && v->dimension == 0) {
      return Status::InvalidArgument("dense vector column dimension must be > 0");
    }
    if (NameUsed(schema, v->name))
      return Status::InvalidArgument("column already exists: " + v->name);
    // The built state and description belong to a built index, never to a
    // column added with only a map.
    v->index_state.reset();
    v->index_desc.reset();
    std::optional<StoredVector> vector;
    // Converted once and then copied to every filled document.
    if (fill) vector = VectorFromDefault(*fill);
    engine.AddVectorColumn(std::move(*v), vector ? &*vector : nullptr, &change[0]);
    return change;
  }
  return Status::InvalidArgument("add_column requires a FieldSchema or VectorSchema");
}

Result<SchemaChange> DropColumn(CollectionEngine& engine, const std::string& name) {
  if (!NameUsed(engine.schema(), name)) {
    return Status::NotFound("column not found for drop_column: " + name);
  }
  SchemaChange change(1);
  engine.DropColumn(name, &change[0]);
  return change;
}

// Every rejection happens before the first change, so an error returns with the engine unchanged.
// A field alter may record a retype then a rename; a vector alter may record a retype, a relay or
// dimension retype, then a rename.
Result<SchemaChange> AlterColumn(CollectionEngine& engine, const std::string& old_name,
                                 const std::string& new_name, const ColumnSpec& column) {
  const CollectionSchema& schema = engine.schema();
  // An empty name or the same name means no rename.
  const bool rename = !new_name.empty() && new_name != old_name;
  if (rename && NameUsed(schema, new_name)) {
    return Status::InvalidArgument("rename target already exists: " + new_name);
  }
  const std::optional<DataType> type = TypeOf(column);
  const uint32_t dimension = DimensionOf(column);
  SchemaChange change;
  if (schema.FindField(old_name) != nullptr) {
    if (dimension > 0) {
      return Status::InvalidArgument("scalar alter_column does not support dimension update");
    }
    if (type) {
      if (IsVectorType(*type)) {
        return Status::InvalidArgument("cannot change scalar field to vector type");
      }
      const DataType t = *type;
      // Any document whose value fails CompatibleWith rejects the type change.
      if (engine.FirstFieldValueNot(
              old_name, [t](const json::Value& v) { return CompatibleWith(t, v); }) != kNoSlot) {
        return Status::InvalidArgument("existing doc value incompatible with new type for field: " +
                                       old_name);
      }
    }
    const auto* as_field = std::get_if<FieldSchema>(&column);
    if (type || as_field != nullptr) {
      change.push_back(Retype(engine));
      // Found by name after FindField succeeded above. The edit comes after the Retype snapshot,
      // so undo restores the old type and nullable flag.
      FieldSchema& target = *std::find_if(engine.mutable_schema().fields.begin(),
                                          engine.mutable_schema().fields.end(),
                                          [&](const FieldSchema& f) { return f.name == old_name; });
      if (type) target.data_type = *type;
      if (as_field != nullptr) target.nullable = as_field->nullable;
    }
    if (rename) {
      change.emplace_back();
      engine.RenameField(old_name, new_name, &change.back());
    }
    return change;
  }
  const VectorSchema* vector = schema.FindVector(old_name);
  if (vector == nullptr) return Status::NotFound("vector column not found: " + old_name);
  if (type && !IsVectorType(*type)) {
    return Status::InvalidArgument("cannot change vector column to scalar type");
  }
  const DataType new_type = type.value_or(vector->data_type);
  const bool relay = dimension > 0;
  // Only dense target types are checked. Every stored dense vector, in the column or a side map,
  // must already have the new length, and any sparse side vector rejects the change.
  if (relay && IsDense(new_type)) {
    const VectorColumn* col = engine.column(old_name);
    for (Slot s : engine.order()) {
      if (col != nullptr && col->has_f32(s) && col->dim() != dimension) {
        return Status::InvalidArgument("existing doc vector dimension mismatch for column: " +
                                       old_name);
      }
      const StoredVector* v = engine.side_vectors(s).Find(old_name);
      if (v == nullptr) continue;
      if (const auto* f = std::get_if<DenseF32>(v); f != nullptr && f->size() != dimension) {
        return Status::InvalidArgument("existing doc vector dimension mismatch for column: " +
                                       old_name);
      }
      if (std::holds_alternative<SparseVector>(*v)) {
        return Status::InvalidArgument("existing doc vector incompatible for column: " + old_name);
      }
    }
  }
  if (type) {
    change.push_back(Retype(engine));
    for (VectorSchema& v : engine.mutable_schema().vectors) {
      if (v.name == old_name) v.data_type = *type;
    }
  }
  if (relay) {
    const VectorColumn* col = engine.column(old_name);
    // New arrays are built only when a column exists with a different length.
    if (col != nullptr && col->dim() != dimension) {
      change.emplace_back();
      engine.RelayColumn(old_name, dimension, &change.back());
    } else {
      // The arrays already have the length: only the schema changes.
      change.push_back(Retype(engine));
      for (VectorSchema& v : engine.mutable_schema().vectors) {
        if (v.name == old_name) v.dimension = dimension;
      }
    }
  }
  // The rename comes last, so a retype or relay recorded earlier acts on the old name.
  if (rename) {
    change.emplace_back();
    engine.RenameVector(old_name, new_name, &change.back());
  }
  return change;
}

void RevertSchemaChange(CollectionEngine& engine, SchemaChange change) {
  // Newest first, since each undo expects the state its step left.
  for (auto it = change.rbegin(); it != change.rend(); ++it) engine.Undo(std::move(*it));
}

}  // namespace tarn
