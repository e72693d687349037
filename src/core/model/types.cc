/*
 * Converts DataType values to and from their numeric codes and display names, and implements the
 * schema's name checks and the index-description helpers. One table, kTypeNames, is scanned
 * linearly by every converter, and its order is the order DataTypeVariantList prints. An enum
 * value missing from the table is not found by code or name, and it prints as "Undefined". DescOf
 * and DescribeColumn follow one rule: a column's index_desc, when set, is the reading of its
 * index_param.
 */
#include "core/model/types.h"

#include <array>
#include <unordered_set>

#include "core/index/state/index_desc.h"

namespace tarn {
namespace {

struct TypeName {
  DataType type;
  const char* name;
};

// The 29 entries cover the enum's 29 values in ascending code order. At this size a linear scan is
// cheap.
constexpr std::array<TypeName, 29> kTypeNames = {{
    {DataType::kUndefined, "Undefined"},
    {DataType::kBinary, "Binary"},
    {DataType::kString, "String"},
    {DataType::kBool, "Bool"},
    {DataType::kInt32, "Int32"},
    {DataType::kInt64, "Int64"},
    {DataType::kUint32, "Uint32"},
    {DataType::kUint64, "Uint64"},
    {DataType::kFloat, "Float"},
    {DataType::kDouble, "Double"},
    {DataType::kVectorBinary32, "VectorBinary32"},
    {DataType::kVectorBinary64, "VectorBinary64"},
    {DataType::kVectorFp16, "VectorFp16"},
    {DataType::kVectorFp32, "VectorFp32"},
    {DataType::kVectorFp64, "VectorFp64"},
    {DataType::kVectorInt4, "VectorInt4"},
    {DataType::kVectorInt8, "VectorInt8"},
    {DataType::kVectorInt16, "VectorInt16"},
    {DataType::kSparseVectorFp16, "SparseVectorFp16"},
    {DataType::kSparseVectorFp32, "SparseVectorFp32"},
    {DataType::kArrayBinary, "ArrayBinary"},
    {DataType::kArrayString, "ArrayString"},
    {DataType::kArrayBool, "ArrayBool"},
    {DataType::kArrayInt32, "ArrayInt32"},
    {DataType::kArrayInt64, "ArrayInt64"},
    {DataType::kArrayUint32, "ArrayUint32"},
    {DataType::kArrayUint64, "ArrayUint64"},
    {DataType::kArrayFloat, "ArrayFloat"},
    {DataType::kArrayDouble, "ArrayDouble"},
}};

}  // namespace

// Codes between the defined ranges, such as 10 or 29, give nullopt rather than being cast into an
// enum value that has no name.
std::optional<DataType> DataTypeFromCode(uint32_t code) {
  for (const auto& t : kTypeNames) {
    if (static_cast<uint32_t>(t.type) == code) return t.type;
  }
  return std::nullopt;
}

// Exact, case-sensitive comparison: "Int32" is found, but "int32" is not.
std::optional<DataType> DataTypeFromName(std::string_view name) {
  for (const auto& t : kTypeNames) {
    if (name == t.name) return t.type;
  }
  return std::nullopt;
}

// A value missing from the table gets the same name that kUndefined has.
const char* DataTypeName(DataType type) {
  for (const auto& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return "Undefined";
}

// Gives "`Undefined`, `Binary`, ..., `ArrayDouble`", with a separator only between items.
std::string DataTypeVariantList() {
  std::string out;
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += kTypeNames[i].name;
    out += '`';
  }
  return out;
}

// Fields and vectors share one name space, so a field and a vector both named "emb" fail, just as
// two fields with the same name do. The set holds views into the schema's own strings, which
// outlive it.
bool CollectionSchema::Validate() const {
  std::unordered_set<std::string_view> seen;
  for (const auto& f : fields) {
    if (!seen.insert(f.name).second) return false;
  }
  for (const auto& v : vectors) {
    if (!seen.insert(v.name).second) return false;
  }
  return true;
}

// Returns the first match. The pointer goes invalid if `fields` reallocates.
const FieldSchema* CollectionSchema::FindField(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const VectorSchema* CollectionSchema::FindVector(std::string_view name) const {
  for (const auto& v : vectors) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// When nothing is cached, the returned reference points into *scratch, so scratch must outlive the
// reference. A column without a map is described from a null pointer.
const IndexDesc& DescOf(const VectorSchema& column, IndexDesc* scratch) {
  if (column.index_desc != nullptr) return *column.index_desc;
  *scratch = DescribeIndexMap(column.index_param ? &*column.index_param : nullptr);
  return *scratch;
}

// A column without index_param ends up with a null index_desc, so DescOf then parses the missing
// map each time it is called.
void DescribeColumn(VectorSchema* column) {
  column->index_desc =
      column->index_param
          ? std::make_shared<const IndexDesc>(DescribeIndexMap(&*column->index_param))
          : nullptr;
}

}  // namespace tarn
