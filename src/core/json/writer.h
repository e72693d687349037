// Streaming JSON writer into a string. Compact form has no whitespace at
// all; pretty form indents by two spaces per level, one member or element per
// line, "key": value with one space, [] and {} when empty, and no newline
// after the last bracket. Numbers are written in their shortest round-trip
// form: integers plainly, doubles and floats as 1.0, 0.5, 1e-7, 1.5e300
// (a ".0" is added to integral values written without exponent). A
// non-finite double or float is written as null.
#ifndef TARN_CORE_JSON_WRITER_H_
#define TARN_CORE_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace tarn::json {

class Writer {
 public:
  explicit Writer(std::string* out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object: the key of the next member.
  void Key(std::string_view key);

  void Null();
  void Bool(bool b);
  void UInt(uint64_t u);
  void Int(int64_t i);
  void Double(double d);
  void Float(float f);                        // shortest form of the 32-bit value
  void FloatArray(const float* v, size_t n);  // [v0, v1, ...] as Float writes them
  void String(std::string_view s);
  void Write(const Value& v);  // members in stored order

 private:
  void BeforeValue();
  void Newline();

  std::string* out_;
  bool pretty_;
  // One entry per open container: number of items written so far.
  std::vector<uint32_t> counts_;
  bool after_key_ = false;
};

// Whole-value helpers.
std::string ToCompact(const Value& v);
std::string ToPretty(const Value& v);

// Shortest round-trip text of a number, as the writer emits it.
void AppendDouble(std::string* out, double d);
void AppendFloat(std::string* out, float f);

}  // namespace tarn::json

#endif  // TARN_CORE_JSON_WRITER_H_
