/*
 * Parses JSON text in two ways: in one pass into a Value tree (ReadValue, Parse), or step by step
 * through calls that a caller makes in document order (BeginObject, NextKey, NextElement, the Read
 * calls, Finish). Both ways share the scanners for literals, numbers and strings, and keep only
 * the first error, with its line and column. The step-by-step calls do not consume the `:` after a
 * key or the bracket that closes a container. They record it in pending_, and Start settles it at
 * the top of the next call. Numbers try an exact integer-and-power-of-ten path first and fall back
 * to std::from_chars only when that path cannot hold the digits.
 */
#include "core/json/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "core/base/quote.h"
#include "core/base/utf8.h"
#include "core/json/writer.h"

namespace tarn::json {
namespace {

constexpr const char kEofValue[] = "EOF while parsing a value";
constexpr const char kEofString[] = "EOF while parsing a string";
constexpr const char kInvalidNumber[] = "invalid number";

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Integers up to 2^53 and powers of ten up to 10^22 are exact doubles.
constexpr uint64_t kExactMantissa = uint64_t{1} << 53;
// Dividing or multiplying an integer mantissa up to 2^53 by one of these rounds once, which is why
// ExactDouble only takes exponents from -22 to 22.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Bytes a string holds as they are: printable ASCII except '"' and '\'.
constexpr std::array<bool, 256> kPlain = [] {
  // Bytes from 0x80 up are false, so ScanString stops on them to check their UTF-8. Bytes below
  // 0x20 are false, so it stops to reject them. 0x7F counts as plain.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of four hex digits, or -1.
int DecodeHex4(const char* p) {
  // The caller checks that four bytes remain. Each digit shifts the sum left by four bits, so
  // "00e9" gives 0xE9, and one non-hex byte among the four gives -1.
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Length of the well-formed UTF-8 sequence at `p` (whose lead byte is
// 0x80 or above): 0 when malformed, -1 when the text ends inside it.
int Utf8Length(const char* p, const char* end) {
  size_t subpart;
  bool truncated;
  const size_t len = ScanUtf8(std::string_view(p, end - p), 0, &subpart, &truncated);
  if (len != 0) return static_cast<int>(len);
  return truncated ? -1 : 0;
}

// Whether a number the parser could not represent (a range error) is too
// large rather than too small. The two limits lie hundreds of decimal
// orders apart, so the order of magnitude's sign decides.
bool TooLarge(const char* p, const char* end) {
  // The text has already passed ScanNumber. In "123.4e5" the integer part gives magnitude 2. In
  // "0.004" the two zeros after the point give magnitude -3.
  if (*p == '-') ++p;
  long magnitude;
  if (*p != '0') {
    const char* int_start = p;
    while (p != end && IsDigit(*p)) ++p;
    magnitude = p - int_start - 1;
    while (p != end && (IsDigit(*p) || *p == '.')) ++p;
  } else {
    ++p;
    long zeros = 0;
    if (p != end && *p == '.') {
      ++p;
      while (p != end && *p == '0') ++p, ++zeros;
      while (p != end && IsDigit(*p)) ++p;
    }
    magnitude = -(zeros + 1);
  }
  long exp = 0;
  if (p != end) {  // at 'e' or 'E'
    ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // The exponent is capped at 2^40, so a very long exponent cannot overflow `long` and still
    // decides the sign.
    for (; p != end; ++p) exp = std::min(exp * 10 + (*p - '0'), 1L << 40);
    if (negative) exp = -exp;
  }
  // For example, "1e400" gives 0 + 400 > 0, which is too large. "1e-400" gives -400, which
  // ParseDouble turns into zero.
  return magnitude + exp > 0;
}

// How many of eight bytes (little-endian, first byte lowest) are ASCII
// digits before the first that is not. A carry out of a non-digit byte
// can only disturb the bytes after it.
inline int LeadingDigits(uint64_t v) {
  const uint64_t bad =
      ((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ^
      0x3333333333333333ull;
  return bad == 0 ? 8 : __builtin_ctzll(bad) / 8;
}

// The value of the first k (1..8) digits of eight bytes, first digit most
// significant: the digits move to the top and '0's fill in below.
inline uint64_t ParseDigits(uint64_t v, int k) {
  // For the bytes "12.5abcd" with k = 2 the result is 12. Bytes after the first k are never read
  // as digits.
  if (k < 8) v = (v << (8 * (8 - k))) | (0x3030303030303030ull >> (8 * k));
  v = ((v & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

constexpr uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
// kExactMantissa / 10^k: below it, k more digits keep the mantissa exact.
constexpr uint64_t kRoomFor[] = {
    kExactMantissa / 1,       kExactMantissa / 10,       kExactMantissa / 100,
    kExactMantissa / 1000,    kExactMantissa / 10000,    kExactMantissa / 100000,
    kExactMantissa / 1000000, kExactMantissa / 10000000, kExactMantissa / 100000000};

// mantissa * 10^exp10 for a mantissa up to 2^53 and |exp10| up to 22: both
// operands are exact doubles, so one rounding gives the nearest.
inline double ExactDouble(uint64_t mantissa, long exp10, bool negative) {
  const double m = static_cast<double>(mantissa);
  // For example, mantissa 125 with exp10 -1 gives 125 / 10 = 12.5.
  const double d = exp10 < 0 ? m / kPow10[-exp10] : m * kPow10[exp10];
  return negative ? -d : d;
}

// The common shape of a stored component, "-0.0123" or "12.5": at most
// seven integer digits, one to sixteen fraction digits, no exponent, every
// digit kept exactly. Gives what ScanNumber gives for such text, without
// its per-digit loop; false (p untouched) for anything else.
inline bool FastDecimal(const char** at, const char* end, double* out) {
  const char* p = *at;
  const bool negative = *p == '-';
  p += negative;
  if (end - p < 8) return false;
  uint64_t chunk;
  std::memcpy(&chunk, p, 8);
  int k = LeadingDigits(chunk);
  // The integer part must be 1 to 7 digits followed by '.', with no leading zero unless it is the
  // only digit. Eight bytes must be readable after the sign even when the number is shorter.
  if (k == 0 || k == 8 || (k > 1 && *p == '0') || p[k] != '.') return false;
  uint64_t mantissa = ParseDigits(chunk, k);
  p += k + 1;
  long exp10 = 0;
  auto take = [&](int digits) {
    mantissa = mantissa * kPow10Int[digits] + ParseDigits(chunk, digits);
    exp10 -= digits;
    p += digits;
  };
  // For example, "-0.0123" followed by more text: k = 1 takes "0", then this chunk "0123..." gives
  // k = 4 and mantissa 123, exp10 -4, so the result is -0.0123.
  if (end - p < 8) return false;
  std::memcpy(&chunk, p, 8);
  k = LeadingDigits(chunk);
  // The kRoomFor check keeps mantissa * 10^k plus k digits below 2^53, so the mantissa stays
  // exact. A full second chunk lets a third chunk add at most seven more digits, 16 in all.
  if (k == 0 || mantissa >= kRoomFor[k]) return false;
  take(k);
  if (k == 8) {
    if (end - p < 8) return false;
    std::memcpy(&chunk, p, 8);
    k = LeadingDigits(chunk);
    if (k == 8 || mantissa >= kRoomFor[k]) return false;
    if (k > 0) take(k);
  }
  // The general scan handles a number at the very end of the text or one that has an exponent.
  if (p == end || *p == 'e' || *p == 'E') return false;
  *out = ExactDouble(mantissa, exp10, negative);
  *at = p;
  return true;
}

// The general case of a checked number's text; false when it is too large
// for a double. Too small a number becomes zero.
bool ParseDouble(const char* start, const char* end, double* d) {
  // std::from_chars rounds to nearest. On failure, TooLarge separates overflow (an error for the
  // caller) from underflow, which keeps the sign as ±0.
  if (std::from_chars(start, end, *d).ec == std::errc()) return true;
  if (TooLarge(start, end)) return false;
  *d = *start == '-' ? -0.0 : 0.0;
  return true;
}

}  // namespace

// Only the member named by `kind` holds a value. The others are left unset.
struct Reader::Number {
  enum Kind { kUInt, kInt, kDouble } kind;
  uint64_t u;
  int64_t i;
  double d;

  double AsDouble() const {
    return kind == kUInt ? static_cast<double>(u) : kind == kInt ? static_cast<double>(i) : d;
  }
  void Store(Value* v) const {
    if (kind == kUInt) {
      *v = Value(u);
    } else if (kind == kInt) {
      *v = Value(i);
    } else {
      *v = Value(d);
    }
  }
  void Describe(std::string* out) const {
    // 24 bytes hold the 20 digits of any uint64_t, or 19 digits and a sign for int64_t.
    char buf[24];
    if (kind == kUInt) {
      out->append("integer `").append(buf, std::to_chars(buf, buf + sizeof(buf), u).ptr - buf);
    } else if (kind == kInt) {
      out->append("integer `").append(buf, std::to_chars(buf, buf + sizeof(buf), i).ptr - buf);
    } else {
      out->append("floating point `");
      AppendDouble(out, d);
    }
    out->push_back('`');
  }
};

// `text` is viewed, not copied, so it must outlive the reader.
Reader::Reader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

bool Reader::ErrorAt(std::string_view message, size_t index) {
  // Only the first error is kept. Later calls keep returning false without overwriting it.
  if (!error_.empty()) return false;
  index = std::min(index, text_.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.assign(message);
  error_.append(" at line ").append(std::to_string(line));
  // The column is the number of bytes on the line before `index`. At end of text it is the line's
  // full length.
  error_.append(" column ").append(std::to_string(index - line_start));
  return false;
}

bool Reader::ErrorAtByte(std::string_view message, size_t offset) {
  // Adding one makes the column count the offending byte itself. A bad byte at offset 3 of the
  // first line reports column 4.
  return ErrorAt(message, offset + 1);
}

void Reader::Fail(std::string_view message) { ErrorAt(message, pos_); }

void Reader::FailAt(std::string_view message, size_t offset) { ErrorAtByte(message, offset); }

void Reader::SkipWs() {
  const size_t n = text_.size();
  // Indentation comes in runs of spaces: eight at a time first.
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  // One newline and then whole eight-space words are skipped cheaply. The byte loop takes whatever
  // whitespace remains.
  if (pos_ < n && text_[pos_] == '\n') ++pos_;
  while (pos_ + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, text_.data() + pos_, 8);
    if (word != kSpaces) break;
    pos_ += 8;
  }
  while (pos_ < n) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++pos_;
  }
}

bool Reader::Settle() {
  // A pending close stands on the bracket that NextKey or NextElement saw, so it is stepped over
  // unchecked. A pending colon must be found after optional whitespace.
  const Pending pending = pending_;
  pending_ = Pending::kNone;
  if (pending == Pending::kClose) {
    ++pos_;
    return true;
  }
  SkipWs();
  if (pos_ == text_.size()) return ErrorAt("EOF while parsing an object", pos_);
  if (text_[pos_] != ':') return ErrorAtByte("expected `:`", pos_);
  ++pos_;
  return true;
}

inline bool Reader::Start() {
  // Every step-by-step call starts here. It returns false once an error is set, and it settles
  // what the previous call left pending.
  if (!error_.empty()) return false;
  if (pending_ != Pending::kNone && !Settle()) return false;
  SkipWs();
  return true;
}

bool Reader::ScanLiteral(std::string_view word) {
  // The caller has already matched word[0] at pos_, so the check starts at byte 1. pos_ moves only
  // when the whole word matches.
  for (size_t i = 1; i < word.size(); ++i) {
    const size_t at = pos_ + i;
    if (at >= text_.size()) return ErrorAt(kEofValue, text_.size());
    if (text_[at] != word[i]) return ErrorAtByte("expected ident", at);
  }
  pos_ += word.size();
  return true;
}

bool Reader::ScanNumber(Number* n) {
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* const start = begin + pos_;
  const char* p = start;
  // Callers make sure pos_ stands on '-' or a digit. A lone '-' at end of text is an EOF error,
  // and '-' followed by a non-digit is an invalid number.
  const bool negative = *p == '-';
  if (negative && ++p == end) return ErrorAt(kEofValue, text_.size());
  // All digits go into `mantissa` while it holds them exactly, so that most
  // fractions (the components of stored vectors) need no general parse.
  uint64_t mantissa = 0;
  bool overflow = false;
  if (*p == '0') {
    ++p;
    // A leading zero may not be followed by another digit, so "01" is rejected at the '1'.
    if (p != end && IsDigit(*p)) return ErrorAtByte(kInvalidNumber, p - begin);
  } else if (IsDigit(*p)) {
    for (; p != end && IsDigit(*p); ++p) {
      // Integer digits keep accumulating after an overflow. The flag then sends the number to the
      // general parse of its text.
      overflow |= __builtin_mul_overflow(mantissa, 10, &mantissa);
      overflow |= __builtin_add_overflow(mantissa, static_cast<uint64_t>(*p - '0'), &mantissa);
    }
  } else {
    return ErrorAtByte(kInvalidNumber, p - begin);
  }
  bool integral = true;
  long exp10 = 0;
  if (p != end && *p == '.') {
    if (++p == end) return ErrorAt(kEofValue, text_.size());
    if (!IsDigit(*p)) return ErrorAtByte(kInvalidNumber, p - begin);
    // Up to eight digits at a time while the mantissa keeps room for all of
    // them; the loop below takes the rest one by one.
    while (end - p >= 8) {
      uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      const int k = LeadingDigits(chunk);
      // The chunk path stops on a chunk with no leading digit or when the mantissa has no room for
      // its digits. A chunk of fewer than eight digits ends the fraction.
      if (k == 0 || mantissa >= kRoomFor[k]) break;
      mantissa = mantissa * kPow10Int[k] + ParseDigits(chunk, k);
      exp10 -= k;
      p += k;
      if (k < 8) break;
    }
    for (; p != end && IsDigit(*p); ++p) {
      // Fraction digits past the exact range are not dropped silently. They set `overflow`, which
      // forces ParseDouble.
      if (mantissa < kExactMantissa / 10) {
        mantissa = mantissa * 10 + (*p - '0');
        --exp10;
      } else {
        overflow = true;
      }
    }
    integral = false;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative_exp = p != end && *p == '-';
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end) return ErrorAt(kEofValue, text_.size());
    if (!IsDigit(*p)) return ErrorAtByte(kInvalidNumber, p - begin);
    long exp = 0;
    // The exponent is capped at 100000, far past the double range, so the sum with exp10 cannot
    // overflow. ParseDouble then reads the real text.
    for (; p != end && IsDigit(*p); ++p) exp = std::min(exp * 10 + (*p - '0'), 100000L);
    exp10 += negative_exp ? -exp : exp;
    integral = false;
  }
  pos_ = p - begin;
  // Only plain integers without a fraction or an exponent become integer kinds. "123e2", for
  // example, is the double 12300.
  if (integral && !overflow) {
    if (!negative) {
      n->kind = Number::kUInt;
      n->u = mantissa;
      return true;
    }
    // -0 and integers below the signed range become doubles.
    if (mantissa != 0 && mantissa <= uint64_t{1} << 63) {
      n->kind = Number::kInt;
      // 0 - mantissa wraps in unsigned arithmetic. For "-9223372036854775808" the mantissa is 2^63
      // and the result is INT64_MIN. One more makes the number a double.
      n->i = static_cast<int64_t>(0 - mantissa);
      return true;
    }
  }
  n->kind = Number::kDouble;
  // Most stored components end here. Larger mantissas or exponents, or digits lost to overflow,
  // take the from_chars path on [start, p).
  if (!overflow && mantissa <= kExactMantissa && exp10 >= -22 && exp10 <= 22) {
    n->d = ExactDouble(mantissa, exp10, negative);
    return true;
  }
  if (!ParseDouble(start, p, &n->d)) return ErrorAt("number out of range", pos_);
  return true;
}

bool Reader::ScanEscape(const char** at, std::string* out) {
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  // `*at` stands on the backslash. It moves past the whole escape only on success.
  const char* p = *at + 1;
  if (p == end) return ErrorAt(kEofString, text_.size());
  char c = *p++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case 'u':
      c = 0;
      break;
    default:
      return ErrorAtByte("invalid escape", p - 1 - begin);
  }
  if (c != 0) {
    if (out) out->push_back(c);
    *at = p;
    return true;
  }
  if (end - p < 4) return ErrorAt(kEofString, text_.size());
  const int unit = DecodeHex4(p);
  p += 4;
  if (unit < 0) return ErrorAt("invalid escape", p - begin);
  uint32_t cp = unit;
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    return ErrorAt("lone leading surrogate in hex escape", p - begin);
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // Outside the basic plane: a pair of escapes, high then low.
    for (const char want : {'\\', 'u'}) {
      if (p == end) return ErrorAt(kEofString, text_.size());
      if (*p != want) return ErrorAtByte("unexpected end of hex escape", p - begin);
      ++p;
    }
    if (end - p < 4) return ErrorAt(kEofString, text_.size());
    const int low = DecodeHex4(p);
    p += 4;
    if (low < 0) return ErrorAt("invalid escape", p - begin);
    if (low < 0xDC00 || low > 0xDFFF) {
      return ErrorAt("lone leading surrogate in hex escape", p - begin);
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out) AppendUtf8(out, cp);
  *at = p;
  return true;
}

bool Reader::ScanString(std::string* out) {
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  // pos_ stands on the opening quote. On success it ends just past the closing quote.
  const char* p = begin + pos_ + 1;
  const char* run = p;
  for (;;) {
    while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) return ErrorAt(kEofString, text_.size());
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      // Plain bytes and checked UTF-8 sequences are appended in one run. An escape ends the run
      // and starts a new one after it. With a null `out` the string is only checked.
      if (out) out->append(run, p - run);
      pos_ = p + 1 - begin;
      return true;
    }
    if (c == '\\') {
      if (out) out->append(run, p - run);
      if (!ScanEscape(&p, out)) return false;
      run = p;
    } else if (c < 0x20) {
      return ErrorAtByte("control character (\\u0000-\\u001F) found while parsing a string",
                         p - begin);
    } else {
      // A sequence cut off by the end of text is reported as EOF, not as an invalid code point.
      const int len = Utf8Length(p, end);
      if (len < 0) return ErrorAt(kEofString, text_.size());
      if (len == 0) return ErrorAtByte("invalid unicode code point", p - begin);
      p += len;
    }
  }
}

// Reports a value of the wrong kind. Like the parse of a value, it reads the
// offending scalar so that the message can quote it.
bool Reader::TypeError(const char* expected) {
  // Scalars are consumed so that the message can quote them, as in "invalid type: boolean `true`,
  // expected a string". Containers are only named and are left unread.
  if (pos_ == text_.size()) return ErrorAt(kEofValue, pos_);
  std::string message = "invalid type: ";
  const char c = text_[pos_];
  switch (c) {
    case 'n':
      if (!ScanLiteral("null")) return false;
      message += "null";
      break;
    case 't':
      if (!ScanLiteral("true")) return false;
      message += "boolean `true`";
      break;
    case 'f':
      if (!ScanLiteral("false")) return false;
      message += "boolean `false`";
      break;
    case '"': {
      std::string s;
      if (!ScanString(&s)) return false;
      message += "string ";
      AppendQuoted(&message, s, QuoteEscapes::kControl);
      break;
    }
    case '[':
      message += "sequence";
      break;
    case '{':
      message += "map";
      break;
    default: {
      if (c != '-' && !IsDigit(c)) return ErrorAtByte("expected value", pos_);
      Number n;
      if (!ScanNumber(&n)) return false;
      n.Describe(&message);
    }
  }
  message.append(", expected ").append(expected);
  // The position reported is after the quoted scalar, or at the bracket of a container.
  return ErrorAt(message, pos_);
}

bool Reader::Open(char bracket, const char* expected) {
  if (!Start()) return false;
  if (pos_ == text_.size()) return ErrorAt(kEofValue, pos_);
  if (text_[pos_] != bracket) return TypeError(expected);
  // depth_ counts containers opened by Open, and max_depth_ caps it. With max_depth 1, an outer
  // array opens but an array inside it is refused.
  if (depth_ >= max_depth_) return ErrorAtByte("recursion limit exceeded", pos_);
  ++pos_;
  ++depth_;
  // first_ holds one marker per open container: '0' until its first member, '1' after, so a comma
  // is required only from the second member on.
  first_.push_back('0');
  return true;
}

void Reader::Close() {
  --depth_;
  first_.pop_back();
  // The closing bracket stays unread. The next call's Start steps over it through Settle.
  pending_ = Pending::kClose;
}

Reader::Token Reader::Peek() {
  // Peek settles pending input and skips whitespace but consumes no value. kInvalid covers both an
  // earlier error and a byte that cannot start a value.
  if (!Start()) return Token::kInvalid;
  if (pos_ == text_.size()) return Token::kEnd;
  switch (text_[pos_]) {
    case 'n':
      return Token::kNull;
    case 't':
    case 'f':
      return Token::kBool;
    case '"':
      return Token::kString;
    case '[':
      return Token::kArray;
    case '{':
      return Token::kObject;
    case '-':
      return Token::kNumber;
    default:
      return IsDigit(text_[pos_]) ? Token::kNumber : Token::kInvalid;
  }
}

bool Reader::BeginObject() { return Open('{', "a map"); }

bool Reader::BeginArray() { return Open('[', "a sequence"); }

// false means either the end of the object (no error set) or a failure, so a caller tells them
// apart by error().
bool Reader::NextKey(std::string* key) {
  if (!Start()) return false;
  if (first_.empty()) return ErrorAt("NextKey outside an object", pos_);
  if (pos_ == text_.size()) return ErrorAt("EOF while parsing an object", pos_);
  char c = text_[pos_];
  if (c == '}') {
    Close();
    return false;
  }
  // The first member needs no comma. Later members must be preceded by one, and a comma followed
  // by '}' is a trailing-comma error.
  if (first_.back() == '0') {
    first_.back() = '1';
  } else if (c == ',') {
    ++pos_;
    SkipWs();
    if (pos_ == text_.size()) return ErrorAt(kEofValue, pos_);
    c = text_[pos_];
    if (c == '}') return ErrorAtByte("trailing comma", pos_);
  } else {
    return ErrorAtByte("expected `,` or `}`", pos_);
  }
  if (c != '"') return ErrorAtByte("key must be a string", pos_);
  key->clear();
  if (!ScanString(key)) return false;
  // The key's `:` is checked by the next call, which reads or skips the value.
  pending_ = Pending::kColon;
  return true;
}

bool Reader::NextElement() {
  if (!Start()) return false;
  if (first_.empty()) return ErrorAt("NextElement outside an array", pos_);
  if (pos_ == text_.size()) return ErrorAt("EOF while parsing a list", pos_);
  // As in NextKey, false means either the end of the list or an error, and the bracket is left
  // pending for the next call.
  if (text_[pos_] == ']') {
    Close();
    return false;
  }
  if (first_.back() == '0') {
    first_.back() = '1';
    return true;
  }
  if (text_[pos_] != ',') return ErrorAtByte("expected `,` or `]`", pos_);
  ++pos_;
  SkipWs();
  if (pos_ == text_.size()) return ErrorAt(kEofValue, pos_);
  if (text_[pos_] == ']') return ErrorAtByte("trailing comma", pos_);
  return true;
}

bool Reader::TryReadNumberArray(std::vector<double>* out) {
  if (!Start()) return false;
  const size_t n = text_.size();
  // All or nothing: either every element is a number and all are appended, or pos_ and `out` go
  // back to where they were and the caller reads the array element by element.
  const size_t open = pos_;
  const size_t kept = out->size();
  // Refusing at the depth limit leaves the element-wise read to report it through Open.
  if (pos_ == n || text_[pos_] != '[' || depth_ >= max_depth_) return false;
  auto give_up = [&] {
    pos_ = open;
    out->resize(kept);
    return false;
  };
  ++pos_;
  SkipWs();
  // The closing bracket is left pending, as NextElement leaves it.
  if (pos_ < n && text_[pos_] == ']') {
    pending_ = Pending::kClose;
    return true;
  }
  for (;;) {
    if (pos_ == n || (text_[pos_] != '-' && !IsDigit(text_[pos_]))) return give_up();
    const char* p = text_.data() + pos_;
    double d;
    // FastDecimal covers the usual stored shape. Every other number goes through ScanNumber and
    // its error checks.
    if (FastDecimal(&p, text_.data() + n, &d)) {
      out->push_back(d);
      pos_ = p - text_.data();
    } else {
      Number num;
      if (!ScanNumber(&num)) {
        // The element-wise read reports it, after what precedes it.
        error_.clear();
        return give_up();
      }
      // Integers are turned into doubles here. A uint64_t above 2^53 is rounded.
      out->push_back(num.AsDouble());
    }
    SkipWs();
    if (pos_ == n) return give_up();
    if (text_[pos_] == ']') {
      pending_ = Pending::kClose;
      return true;
    }
    if (text_[pos_] != ',') return give_up();
    ++pos_;
    SkipWs();
  }
}

bool Reader::ReadNull() {
  if (!Start()) return false;
  if (pos_ < text_.size() && text_[pos_] == 'n') return ScanLiteral("null");
  return TypeError("unit");
}

bool Reader::ReadBool(bool* b) {
  *b = false;
  if (!Start()) return false;
  if (pos_ < text_.size()) {
    // ScanLiteral's result doubles as the value, so a failed "true" leaves *b false.
    if (text_[pos_] == 't') return *b = ScanLiteral("true");
    if (text_[pos_] == 'f') return ScanLiteral("false");
  }
  return TypeError("a boolean");
}

bool Reader::StartNumber(const char* expected, Number* n) {
  if (!Start()) return false;
  if (pos_ == text_.size() || (text_[pos_] != '-' && !IsDigit(text_[pos_]))) {
    return TypeError(expected);
  }
  return ScanNumber(n);
}

bool Reader::ReadNumber(Value* v) {
  *v = Value();
  Number n;
  if (!StartNumber("a number", &n)) return false;
  n.Store(v);
  return true;
}

bool Reader::ReadDouble(double* d) {
  *d = 0;
  Number n;
  if (!StartNumber("f64", &n)) return false;
  *d = n.AsDouble();
  return true;
}

bool Reader::ReadUInt64(uint64_t* u) {
  *u = 0;
  Number n;
  if (!StartNumber("u64", &n)) return false;
  if (n.kind == Number::kUInt) {
    *u = n.u;
    return true;
  }
  // A negative integer such as "-1" is a wrong value. A float, and also "-0" (which scans as a
  // double), is a wrong type.
  std::string message = n.kind == Number::kInt ? "invalid value: " : "invalid type: ";
  n.Describe(&message);
  message += ", expected u64";
  return ErrorAt(message, pos_);
}

bool Reader::ReadString(std::string* s) {
  s->clear();
  if (!Start()) return false;
  if (pos_ < text_.size() && text_[pos_] == '"') return ScanString(s);
  return TypeError("a string");
}

bool Reader::ReadValue(Value* v) {
  // On failure *v is reset to null, dropping any partly built tree.
  if (!Start() || !ReadValueDepth(v, depth_)) {
    *v = Value();
    return false;
  }
  return true;
}

bool Reader::Skip() { return Start() && SkipDepth(depth_); }

bool Reader::Finish() {
  if (!Start()) return false;
  // Only whitespace may follow the last value.
  if (pos_ != text_.size()) return ErrorAtByte("trailing characters", pos_);
  return true;
}

// Whitespace is skipped before each call; `depth` counts the containers
// around the value.
bool Reader::ReadValueDepth(Value* v, int depth) {
  const size_t size = text_.size();
  if (pos_ == size) return ErrorAt(kEofValue, pos_);
  switch (text_[pos_]) {
    case 'n':
      *v = Value();
      return ScanLiteral("null");
    case 't':
      *v = Value(true);
      return ScanLiteral("true");
    case 'f':
      *v = Value(false);
      return ScanLiteral("false");
    case '"': {
      std::string text;
      if (!ScanString(&text)) return false;
      *v = Value(std::move(text));
      return true;
    }
    case '[':
      // The check comes before entering, so `depth` containers already enclose the value. With
      // max_depth 2, "[[1]]" is read and "[[[1]]]" fails at the third bracket.
      if (depth >= max_depth_) return ErrorAtByte("recursion limit exceeded", pos_);
      return ReadArray(v, depth + 1);
    case '{':
      if (depth >= max_depth_) return ErrorAtByte("recursion limit exceeded", pos_);
      return ReadObject(v, depth + 1);
    default: {
      const char c = text_[pos_];
      if (c != '-' && !IsDigit(c)) return ErrorAtByte("expected value", pos_);
      Number n;
      if (!ScanNumber(&n)) return false;
      n.Store(v);
      return true;
    }
  }
}

// At the opening bracket; `depth` counts the containers including this one.
bool Reader::ReadArray(Value* v, int depth) {
  const size_t size = text_.size();
  ++pos_;
  *v = Value(Array());
  // Each element is parsed in place at the back of `items`. On error the partial array stays in *v
  // until ReadValue clears it.
  Array& items = v->as_array();
  SkipWs();
  if (pos_ == size) return ErrorAt("EOF while parsing a list", pos_);
  if (text_[pos_] == ']') return ++pos_, true;
  for (;;) {
    items.emplace_back();
    if (!ReadValueDepth(&items.back(), depth)) return false;
    SkipWs();
    if (pos_ == size) return ErrorAt("EOF while parsing a list", pos_);
    if (text_[pos_] == ']') return ++pos_, true;
    if (text_[pos_] != ',') return ErrorAtByte("expected `,` or `]`", pos_);
    ++pos_;
    SkipWs();
    if (pos_ == size) return ErrorAt(kEofValue, pos_);
    if (text_[pos_] == ']') return ErrorAtByte("trailing comma", pos_);
  }
}

bool Reader::ReadObject(Value* v, int depth) {
  const size_t size = text_.size();
  ++pos_;
  *v = Value(Object());
  Object& members = v->as_object();
  SkipWs();
  if (pos_ == size) return ErrorAt("EOF while parsing an object", pos_);
  if (text_[pos_] == '}') return ++pos_, true;
  for (;;) {
    if (text_[pos_] != '"') return ErrorAtByte("key must be a string", pos_);
    // Members are appended in text order, so a repeated key keeps every occurrence.
    members.emplace_back();
    if (!ScanString(&members.back().first)) return false;
    SkipWs();
    if (pos_ == size) return ErrorAt("EOF while parsing an object", pos_);
    if (text_[pos_] != ':') return ErrorAtByte("expected `:`", pos_);
    ++pos_;
    SkipWs();
    if (!ReadValueDepth(&members.back().second, depth)) return false;
    SkipWs();
    if (pos_ == size) return ErrorAt("EOF while parsing an object", pos_);
    if (text_[pos_] == '}') return ++pos_, true;
    if (text_[pos_] != ',') return ErrorAtByte("expected `,` or `}`", pos_);
    ++pos_;
    SkipWs();
    if (pos_ == size) return ErrorAt(kEofValue, pos_);
    if (text_[pos_] == '}') return ErrorAtByte("trailing comma", pos_);
  }
}

// As ReadValueDepth, checking the text without building a value.
bool Reader::SkipDepth(int depth) {
  const size_t size = text_.size();
  if (pos_ == size) return ErrorAt(kEofValue, pos_);
  const char open = text_[pos_];
  switch (open) {
    case 'n':
      return ScanLiteral("null");
    case 't':
      return ScanLiteral("true");
    case 'f':
      return ScanLiteral("false");
    case '"':
      return ScanString(nullptr);
    case '[':
    case '{': {
      // The same limit as ReadValueDepth applies. Here `depth` is incremented for each nested
      // level instead of being passed on.
      if (depth >= max_depth_) return ErrorAtByte("recursion limit exceeded", pos_);
      const bool object = open == '{';
      const char close = object ? '}' : ']';
      const char* eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
      ++pos_;
      SkipWs();
      if (pos_ == size) return ErrorAt(eof, pos_);
      if (text_[pos_] == close) return ++pos_, true;
      for (;;) {
        if (object) {
          if (text_[pos_] != '"') return ErrorAtByte("key must be a string", pos_);
          if (!ScanString(nullptr)) return false;
          SkipWs();
          if (pos_ == size) return ErrorAt(eof, pos_);
          if (text_[pos_] != ':') return ErrorAtByte("expected `:`", pos_);
          ++pos_;
          SkipWs();
        }
        if (!SkipDepth(depth + 1)) return false;
        SkipWs();
        if (pos_ == size) return ErrorAt(eof, pos_);
        if (text_[pos_] == close) return ++pos_, true;
        if (text_[pos_] != ',') {
          return ErrorAtByte(object ? "expected `,` or `}`" : "expected `,` or `]`", pos_);
        }
        ++pos_;
        SkipWs();
        if (pos_ == size) return ErrorAt(kEofValue, pos_);
        if (text_[pos_] == close) return ErrorAtByte("trailing comma", pos_);
      }
    }
    default: {
      if (open != '-' && !IsDigit(open)) return ErrorAtByte("expected value", pos_);
      Number n;
      return ScanNumber(&n);
    }
  }
}

bool Parse(std::string_view text, Value* out, std::string* error, int max_depth) {
  Reader reader(text, max_depth);
  // The whole text must be exactly one value. On failure *out is reset to null and the first error
  // is copied out when `error` is given.
  if (reader.ReadValue(out) && reader.Finish()) return true;
  if (error != nullptr) *error = reader.error();
  *out = Value();
  return false;
}

}  // namespace tarn::json
