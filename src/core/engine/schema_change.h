// Schema evolution on the engine: adding, dropping, renaming and retyping
// columns. Every call checks everything before it changes anything, so a
// failed call leaves the engine as it was; a successful one returns the
// steps that undo it (a change whose checkpoint fails is undone).
//
// The documents are changed on the slot store itself: field rows are
// rewritten in one pass, a vector column's arrays are added, dropped,
// renamed or re-laid whole. The scalar and full-text indexes follow the
// column: dropped with it, renamed with it.
#ifndef TARN_CORE_ENGINE_SCHEMA_CHANGE_H_
#define TARN_CORE_ENGINE_SCHEMA_CHANGE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/engine/collection_engine.h"

namespace tarn {

// A column given to add_column or alter_column: nothing (alter_column's
// None, or an object of another class for add_column), a scalar field or a
// vector column.
using ColumnSpec = std::variant<std::monostate, FieldSchema, VectorSchema>;

// add_column's default: the trimmed text as one JSON value (nesting up to
// 128), else the trimmed text as a string; nothing for blank text.
std::optional<json::Value> DefaultFromExpression(std::string_view text);
// A vector column's default: an array gives a dense vector of its numbers,
// an object a sparse vector of its numeric members, anything else an empty
// dense vector.
StoredVector VectorFromDefault(const json::Value& v);

// What one step of a change moved or took out of the engine.
struct SchemaUndo {
  enum class Kind { kAddField, kAddVector, kDrop, kRenameField, kRenameVector, kRelay, kRetype };
  Kind kind = Kind::kRetype;
  CollectionSchema schema;  // before the step
  std::string name;         // the column (its old name for a rename)
  std::string new_name;     // rename
  // Add: slots given the default. Rename: slots whose value moved.
  std::vector<Slot> slots;
  // Vectors moved from the side maps into a column's arrays (add, re-lay)
  // and out of them (re-lay).
  std::vector<Slot> into_column;
  std::vector<Slot> out_of_column;
  // Values taken out: the dropped column's, or the ones a rename overwrote.
  std::vector<std::pair<Slot, json::Value>> fields;
  std::vector<std::pair<Slot, StoredVector>> vectors;
  // Rename: slots whose value under the new name entered the moved indexes.
  std::vector<Slot> indexed;
  // Drop: the column and its links; re-lay: the column before.
  std::unique_ptr<VectorColumn> column;
  IndexLinks links;
  size_t position = 0;
  // Drop: the column's indexes. Rename: those the new name had before.
  FieldIndexes::Taken indexes;
};
using SchemaChange = std::vector<SchemaUndo>;

// Each fails with the first check that does not hold, in the documented
// order and with the documented message, and then has changed nothing.
Result<SchemaChange> AddColumn(CollectionEngine& engine, ColumnSpec column,
                               std::string_view expression);
Result<SchemaChange> DropColumn(CollectionEngine& engine, const std::string& name);
// An empty new_name is no rename.
Result<SchemaChange> AlterColumn(CollectionEngine& engine, const std::string& old_name,
                                 const std::string& new_name, const ColumnSpec& column);
// Puts the engine back as it was before the change.
void RevertSchemaChange(CollectionEngine& engine, SchemaChange change);

}  // namespace tarn

#endif  // TARN_CORE_ENGINE_SCHEMA_CHANGE_H_
