// A JSON value. Numbers keep their kind: unsigned (non-negative integers),
// signed (negative integers) or double (always finite when it came from a
// reader). Objects keep their members in a vector; a canonical object (the
// form field values and index parameter maps are stored in) has its keys
// unique and in ascending byte order, see Canonicalize().
#ifndef TARN_CORE_JSON_VALUE_H_
#define TARN_CORE_JSON_VALUE_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Type : uint8_t { kNull, kBool, kUInt, kInt, kDouble, kString, kArray, kObject };

  Value() : type_(Type::kNull), u_(0) {}
  Value(std::nullptr_t) : Value() {}
  Value(bool b) : type_(Type::kBool), u_(0) { b_ = b; }
  Value(uint64_t u) : type_(Type::kUInt), u_(u) {}
  Value(int64_t i) : type_(Type::kInt), i_(i) {}
  Value(int i) : Value(Integer(i)) {}
  Value(double d) : type_(Type::kDouble), d_(d) {}
  Value(std::string s) : type_(Type::kString), u_(0) { SetString(std::move(s)); }
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a) : type_(Type::kArray), a_(new Array(std::move(a))) {}
  Value(Object o) : type_(Type::kObject), o_(new Object(std::move(o))) {}

  Value(const Value& o);
  Value(Value&& o) noexcept : type_(o.type_), short_len_(o.short_len_), u_(o.u_) {
    std::memcpy(short_head_, o.short_head_, sizeof short_head_);
    o.type_ = Type::kNull;
  }
  Value& operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Release();
      type_ = o.type_;
      short_len_ = o.short_len_;
      std::memcpy(short_head_, o.short_head_, sizeof short_head_);
      u_ = o.u_;
      o.type_ = Type::kNull;
    }
    return *this;
  }
  ~Value() { Release(); }

  // An integer in the kind the stored form uses: unsigned when >= 0.
  static Value Integer(int64_t i) { return i < 0 ? Value(i) : Value(uint64_t(i)); }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const {
    return type_ == Type::kUInt || type_ == Type::kInt || type_ == Type::kDouble;
  }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  // REQUIRES: the value has the type asked for.
  bool as_bool() const { return b_; }
  uint64_t as_uint() const { return u_; }
  int64_t as_int() const { return i_; }
  double as_double() const { return d_; }
  // Any number as a double (unsigned and signed converted).
  double number() const;
  std::string_view as_string() const {
    return short_len_ == kLong ? std::string_view(*s_) : std::string_view(ShortData(), short_len_);
  }
  const Array& as_array() const { return *a_; }
  Array& as_array() { return *a_; }
  const Object& as_object() const { return *o_; }
  Object& as_object() { return *o_; }

  // Member lookup in an object: the last member with the key, or nullptr.
  // Returns nullptr as well when this value is not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Sets a member of a canonical object, keeping key order. REQUIRES: is_object().
  void Set(std::string key, Value v);
  // Removes a member of an object; returns whether one was removed.
  bool Erase(std::string_view key);

  // Structural equality; numbers compare by kind and value (1 != 1.0).
  friend bool operator==(const Value& a, const Value& b);

 private:
  void Release();

  // 16 bytes: documents hold many small values. A string of up to 14
  // bytes sits in bytes 2-15 of the value itself (most field values are
  // short); longer strings, arrays and objects live behind one pointer.
  static constexpr size_t kShortMax = 14;
  static constexpr uint8_t kLong = 0xFF;
  void SetString(std::string s);
  const char* ShortData() const { return reinterpret_cast<const char*>(this) + 2; }
  char* ShortData() { return reinterpret_cast<char*>(this) + 2; }

  Type type_;
  uint8_t short_len_ = 0;  // strings: the inline length, or kLong
  char short_head_[6] = {};
  union {
    bool b_;
    uint64_t u_;
    int64_t i_;
    double d_;
    std::string* s_;
    Array* a_;
    Object* o_;
  };
};

// Sorts the members of every object (recursively) by key in byte order; of
// members with the same key only the last one read is kept, as a map would.
void Canonicalize(Value& v);

}  // namespace tarn::json

#endif  // TARN_CORE_JSON_VALUE_H_
