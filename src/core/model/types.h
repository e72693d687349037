// Data-type codes, stored vectors, documents and schemas: the records every
// other subsystem passes around.
#ifndef TARN_CORE_MODEL_TYPES_H_
#define TARN_CORE_MODEL_TYPES_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/value.h"

namespace tarn {
struct BuiltIndex;  // core/model/index_state.h
struct IndexDesc;   // core/model/index_desc.h

enum class DataType : uint32_t {
  kUndefined = 0,
  kBinary = 1,
  kString = 2,
  kBool = 3,
  kInt32 = 4,
  kInt64 = 5,
  kUint32 = 6,
  kUint64 = 7,
  kFloat = 8,
  kDouble = 9,
  kVectorBinary32 = 20,
  kVectorBinary64 = 21,
  kVectorFp16 = 22,
  kVectorFp32 = 23,
  kVectorFp64 = 24,
  kVectorInt4 = 25,
  kVectorInt8 = 26,
  kVectorInt16 = 27,
  kSparseVectorFp16 = 30,
  kSparseVectorFp32 = 31,
  kArrayBinary = 40,
  kArrayString = 41,
  kArrayBool = 42,
  kArrayInt32 = 43,
  kArrayInt64 = 44,
  kArrayUint32 = 45,
  kArrayUint64 = 46,
  kArrayFloat = 47,
  kArrayDouble = 48,
};

std::optional<DataType> DataTypeFromCode(uint32_t code);
std::optional<DataType> DataTypeFromName(std::string_view name);
const char* DataTypeName(DataType t);
// "`Undefined`, `Binary`, ..." for the reader's unknown-variant message.
std::string DataTypeVariantList();
inline bool IsVectorType(DataType t) {
  uint32_t c = static_cast<uint32_t>(t);
  return (c >= 20 && c <= 27) || c == 30 || c == 31;
}

// A small map from name to T kept sorted by name: documents carry a handful
// of fields and vectors, so a sorted vector beats a hash map in space and time.
template <class T>
class NameMap {
 public:
  using Entry = std::pair<std::string, T>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  const T* Find(std::string_view name) const {
    auto it = Lower(name);
    return (it != items_.end() && it->first == name) ? &it->second : nullptr;
  }
  T* Find(std::string_view name) {
    auto it = Lower(name);
    return (it != items_.end() && it->first == name) ? &it->second : nullptr;
  }
  // Inserts or replaces.
  void Set(std::string name, T value) {
    auto it = Lower(name);
    if (it != items_.end() && it->first == name) {
      it->second = std::move(value);
    } else {
      items_.emplace(it, std::move(name), std::move(value));
    }
  }
  bool Erase(std::string_view name) {
    auto it = Lower(name);
    if (it == items_.end() || it->first != name) return false;
    items_.erase(it);
    return true;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Documents live long and in large numbers: growth slack is worth returning.
  void ShrinkToFit() {
    if (items_.capacity() != items_.size()) items_.shrink_to_fit();
  }
  void clear() { items_.clear(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::vector<Entry>& items() { return items_; }
  friend bool operator==(const NameMap& a, const NameMap& b) { return a.items_ == b.items_; }

 private:
  typename std::vector<Entry>::iterator Lower(std::string_view name) {
    return std::lower_bound(items_.begin(), items_.end(), name,
                            [](const Entry& e, std::string_view n) { return e.first < n; });
  }
  typename std::vector<Entry>::const_iterator Lower(std::string_view name) const {
    return std::lower_bound(items_.begin(), items_.end(), name,
                            [](const Entry& e, std::string_view n) { return e.first < n; });
  }
  std::vector<Entry> items_;
};

struct DenseInt8 {
  std::vector<int8_t> codes;
  float scale = 0;
  friend bool operator==(const DenseInt8&, const DenseInt8&) = default;
};
struct DenseFp16 {
  std::vector<uint16_t> data;  // IEEE binary16 bit patterns
  friend bool operator==(const DenseFp16&, const DenseFp16&) = default;
};
struct DenseInt4 {
  std::vector<uint8_t> nibbles;  // two 4-bit codes per byte
  float scale = 0;
  uint64_t dim = 0;
  friend bool operator==(const DenseInt4&, const DenseInt4&) = default;
};
using DenseF32 = std::vector<float>;
using SparseVector = NameMap<double>;

// Index order is the order the reader tries the forms in.
using StoredVector = std::variant<DenseF32, DenseInt8, DenseFp16, DenseInt4, SparseVector>;

struct Doc {
  std::string id;
  std::optional<double> score;
  NameMap<StoredVector> vectors;
  NameMap<json::Value> fields;  // values canonical (object keys sorted)
  friend bool operator==(const Doc&, const Doc&) = default;
};

struct FieldSchema {
  std::string name;
  DataType data_type = DataType::kUndefined;
  bool nullable = false;
  std::optional<json::Value> index_param;
  friend bool operator==(const FieldSchema&, const FieldSchema&) = default;
};

struct VectorSchema {
  std::string name;
  DataType data_type = DataType::kUndefined;
  uint32_t dimension = 0;  // 0: not fixed
  // The index parameter map without the build results that `index_state`
  // holds in typed form; IndexParamJson (json_forms.h) gives the whole map.
  std::optional<json::Value> index_param;
  // Immutable and shared by copies of the schema; null when nothing is built.
  std::shared_ptr<const BuiltIndex> index_state = nullptr;
  // The reading of `index_param` (DescribeColumn), made when the map is built
  // or loaded; null when not made, and readers then parse the map (DescOf).
  // Whoever replaces `index_param` describes the column again or resets this.
  std::shared_ptr<const IndexDesc> index_desc = nullptr;
  // Equal when the whole maps are (however their build results are held).
  friend bool operator==(const VectorSchema& a, const VectorSchema& b);
};

struct CollectionSchema {
  std::string name;
  std::vector<FieldSchema> fields;
  std::vector<VectorSchema> vectors;

  // Names of all fields and vectors together are unique.
  bool Validate() const;
  const FieldSchema* FindField(std::string_view name) const;
  const VectorSchema* FindVector(std::string_view name) const;
  friend bool operator==(const CollectionSchema&, const CollectionSchema&) = default;
};

// The description of a vector column's map: the stored one, or, when none
// is stored, `scratch` filled by parsing the map now.
const IndexDesc& DescOf(const VectorSchema& column, IndexDesc* scratch);

// Sets `column.index_desc` to the reading of its current map.
void DescribeColumn(VectorSchema* column);

}  // namespace tarn

#endif  // TARN_CORE_MODEL_TYPES_H_
