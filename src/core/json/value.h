// A JSON value. Numbers keep their kind: unsigned (non-negative integers),
// signed (negative integers) or double (always finite when it came from a
// reader). Objects keep their members in a vector; a canonical object (the
// form field values and index parameter maps are stored in) has its keys
// unique and in ascending byte order, see Canonicalize().
#ifndef TARN_CORE_JSON_VALUE_H_
#define TARN_CORE_JSON_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarn::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Type : uint8_t { kNull, kBool, kUInt, kInt, kDouble, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(uint64_t u) : v_(u) {}
  Value(int64_t i) : v_(i) {}
  Value(int i) { if (i < 0) v_ = int64_t{i}; else v_ = uint64_t(i); }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // An integer in the kind the stored form uses: unsigned when >= 0.
  static Value Integer(int64_t i) { return i < 0 ? Value(i) : Value(uint64_t(i)); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const {
    return type() == Type::kUInt || type() == Type::kInt || type() == Type::kDouble;
  }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // Any number as a double (unsigned and signed converted).
  double number() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup in an object: the last member with the key, or nullptr.
  // Returns nullptr as well when this value is not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Sets a member of a canonical object, keeping key order. REQUIRES: is_object().
  void Set(std::string key, Value v);
  // Removes a member of an object; returns whether one was removed.
  bool Erase(std::string_view key);

  // Structural equality; numbers compare by kind and value (1 != 1.0).
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

// Sorts the members of every object (recursively) by key in byte order; of
// members with the same key only the last one read is kept, as a map would.
void Canonicalize(Value& v);

}  // namespace tarn::json

#endif  // TARN_CORE_JSON_VALUE_H_
