// Pull reader over JSON text. Record decoders walk objects key by key and
// read each member into its typed form directly; ReadValue() builds a DOM for
// values of free shape. The first error sticks: every later call fails and
// returns a neutral value, and error() gives the message with " at line L
// column C" appended (positions computed only when formatting). Nesting
// deeper than the depth limit fails with "recursion limit exceeded".
#ifndef TARN_CORE_JSON_READER_H_
#define TARN_CORE_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace tarn::json {

class Reader {
 public:
  static constexpr int kDefaultMaxDepth = 128;

  explicit Reader(std::string_view text, int max_depth = kDefaultMaxDepth);

  // Kind of the next value after whitespace, without consuming it: kEnd at
  // the end of the input, kInvalid for a byte no value starts with and after
  // an error.
  enum class Token : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kInvalid };
  Token Peek();

  // Objects: BeginObject(); while (NextKey(&k)) { read the member value } -
  // NextKey reads the key (the colon goes with the value) and returns false
  // at the closing brace. Arrays: BeginArray(); while (NextElement()) { read }.
  // Every member value and element must be read (or Skip()ped).
  bool BeginObject();
  bool NextKey(std::string* key);
  bool BeginArray();
  bool NextElement();

  bool ReadNull();
  bool ReadBool(bool* b);
  // Number in the kind its text gives: unsigned, signed or double.
  bool ReadNumber(Value* v);
  bool ReadDouble(double* d);    // any number, as a double
  bool ReadUInt64(uint64_t* u);  // fails unless a non-negative integer that fits
  bool ReadString(std::string* s);
  // Any value; objects keep members in text order, duplicates included.
  bool ReadValue(Value* v);
  bool Skip();
  // When the next value is an array whose every element is a number, reads
  // them as ReadDouble would into *out (appended) and returns true. On any
  // other shape, a malformed number included, it consumes nothing and
  // returns false, and the caller reads the value element by element (which
  // reports what is wrong); ok() is false only after an earlier error.
  bool TryReadNumberArray(std::vector<double>* out);

  // After the top-level value: only whitespace may follow.
  bool Finish();

  bool ok() const { return error_.empty(); }
  // The message plus " at line L column C" of where it was found.
  const std::string& error() const { return error_; }
  // Records a decoder's own error ("missing field `id`") at the current
  // position; the first error wins.
  void Fail(std::string_view message);
  void FailAt(std::string_view message, size_t offset);
  size_t offset() const { return pos_; }

 private:
  // What the previous call left unconsumed for the next one: the colon after
  // a key, or the bracket that closed a container. Leaving them makes a
  // decoder's Fail() point just after the key (duplicate field) or just
  // before the closing bracket (missing field).
  enum class Pending : uint8_t { kNone, kColon, kClose };
  struct Number;

  // Checks for a sticky error, settles what is pending and skips whitespace.
  bool Start();
  bool Settle();
  void SkipWs();
  // `index` counts the bytes up to and including the one the message is
  // about; the column is taken from it.
  bool ErrorAt(std::string_view message, size_t index);
  bool ErrorAtByte(std::string_view message, size_t offset);
  bool TypeError(const char* expected);
  bool Open(char bracket, const char* expected);
  void Close();
  bool ScanLiteral(std::string_view word);
  bool ScanNumber(Number* n);
  // Start(), then a number, else the type error naming `expected`.
  bool StartNumber(const char* expected, Number* n);
  bool ScanString(std::string* out);  // `out` may be null to only check
  bool ScanEscape(const char** p, std::string* out);
  bool ReadValueDepth(Value* v, int depth);
  bool ReadArray(Value* v, int depth);
  bool ReadObject(Value* v, int depth);
  bool SkipDepth(int depth);

  std::string_view text_;
  size_t pos_ = 0;
  int max_depth_;
  int depth_ = 0;
  Pending pending_ = Pending::kNone;
  // Per open container: whether the first item was read.
  std::string first_;  // used as a bit stack ('0'/'1')
  std::string error_;
};

// Parses a whole document into a DOM value.
bool Parse(std::string_view text, Value* out, std::string* error,
           int max_depth = Reader::kDefaultMaxDepth);

}  // namespace tarn::json

#endif  // TARN_CORE_JSON_READER_H_
