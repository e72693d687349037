#include "core/json/writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

// Header-only: the module carries no runtime dependency on libfmt.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace tarn::json {
namespace {

// Escape text per byte: 0 = copy as is, 'u' = \u00XX, else the letter after '\'.
constexpr char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u', 'u',  'u', 'u',
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 0,   0,   '"', 0,    0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\',
};

void AppendEscaped(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out->append(run, p - run);
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out->append(u, 6);
    } else {
      const char esc[2] = {'\\', e};
      out->append(esc, 2);
    }
    run = p + 1;
  }
  out->append(run, end - run);
  out->push_back('"');
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int DecimalLength(uint64_t v) {
  int n = 1;
  while (v >= 10000) {
    v /= 10000;
    n += 4;
  }
  return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

// Writes the n decimal digits of v ending just before `end`.
void WriteDigits(char* end, uint64_t v) {
  while (v >= 100) {
    end -= 2;
    std::memcpy(end, kDigitPairs + (v % 100) * 2, 2);
    v /= 100;
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs + v * 2, 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
}

// Lays out the shortest round-trip digits of `v` (Dragonbox, from fmt):
// plainly with ".0" when integral, with leading "0.0.." when small, else with
// an exponent. Magnitudes below 10^16 are written without an exponent.
// Writes at most kMaxNumberChars bytes at `o` and returns the end.
constexpr size_t kMaxNumberChars = 32;

char* WriteShortestDouble(char* o, double v) {
  constexpr int max_kk = 16;
  if (!std::isfinite(v)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  if (v == 0) {
    if (std::signbit(v)) *o++ = '-';
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  const uint64_t sig = dec.significand;
  const int n = DecimalLength(sig);
  const int k = dec.exponent;  // |v| = digits * 10^k
  const int kk = n + k;        // 10^(kk-1) <= |v| < 10^kk
  if (std::signbit(v)) *o++ = '-';
  if (k >= 0 && kk <= max_kk) {
    WriteDigits(o + n, sig);
    o += n;
    o = std::fill_n(o, k, '0');
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= max_kk) {
    // Digits with a point after the first kk of them.
    WriteDigits(o + n + 1, sig);
    std::memmove(o, o + 1, kk);
    o[kk] = '.';
    o += n + 1;
  } else if (kk > -5 && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    o = std::fill_n(o, -kk, '0');
    WriteDigits(o + n, sig);
    o += n;
  } else {
    WriteDigits(o + n + 1, sig);
    o[0] = o[1];
    if (n > 1) {
      o[1] = '.';
      o += n + 1;
    } else {
      o += 1;
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return o;
}

// 10^i, for the digit count of a float significand.
constexpr uint32_t kPow10[] = {1,      10,      100,      1000,      10000,
                               100000, 1000000, 10000000, 100000000, 1000000000};

// Number of decimal digits of v > 0: the bit length times log10(2) gives
// the count or one less, and a table look-up settles which.
int DecimalLength32(uint32_t v) {
  const int t = ((32 - __builtin_clz(v)) * 1233) >> 12;
  return t + (v >= kPow10[t]);
}

uint64_t DigitPair(uint32_t v) {
  uint16_t pair;
  std::memcpy(&pair, kDigitPairs + 2 * v, 2);
  return pair;
}

// The text "00000" followed by v < 10^9 as nine zero-padded digits, as the
// bytes of a little-endian 128-bit integer (first character lowest), padded
// with '0' to sixteen bytes. Built in registers from 32-bit arithmetic.
inline unsigned __int128 ZeroPaddedDigits(uint32_t v) {
  const uint32_t top = v / 100000000;
  const uint32_t low = v - top * 100000000;
  const uint32_t hi4 = low / 10000;
  const uint32_t lo4 = low - hi4 * 10000;
  const uint64_t eight = DigitPair(hi4 / 100) | DigitPair(hi4 % 100) << 16 |
                         DigitPair(lo4 / 100) << 32 | DigitPair(lo4 % 100) << 48;
  const uint64_t five_zeros = 0x30'3030'3030ull;
  const uint64_t first8 = five_zeros | uint64_t{'0' + top} << 40 | eight << 48;
  const uint64_t next8 = eight >> 16 | 0x3030ull << 48;
  return static_cast<unsigned __int128>(next8) << 64 | first8;
}

// Text held in an integer is stored lowest byte first.
static_assert(std::endian::native == std::endian::little);
void Store16(char* o, unsigned __int128 v) { std::memcpy(o, &v, 16); }

// WriteShortestDouble's layout for a float, with magnitudes below 10^13
// written without an exponent. Floats fill the vectors of every log record,
// so this path avoids loops and data-dependent branches: the significand
// (at most nine digits) is placed behind five zeros in a 128-bit register,
// and each layout is cut out of it with shifts and written with 16-byte
// stores. (Reading text back from memory right after writing it in small
// pieces would stall on store forwarding.) The choices between layouts are
// branches the vectors of one collection predict well. It may write scratch
// bytes past the returned end, but never past kMaxNumberChars bytes at `o`.
char* WriteShortestFloat(char* o, float v) {
  using U128 = unsigned __int128;
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if ((bits & 0x7f800000u) == 0x7f800000u) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  *o = '-';
  o += bits >> 31;
  if ((bits & 0x7fffffffu) == 0) {
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  const uint32_t sig = dec.significand;
  const int n = DecimalLength32(sig);
  const int k = dec.exponent;  // |v| = digits * 10^k
  const int kk = n + k;        // 10^(kk-1) <= |v| < 10^kk
  const U128 z = ZeroPaddedDigits(sig);
  const int s = 14 - n;  // byte of z where the significant digits start
  if (k < 0 && kk > -5) {
    // A fraction: "0.0..digits" when kk <= 0, else a point after kk digits.
    // Both are the digits behind `lead` zeros with a point after p of them.
    const int lead = std::max(0, 1 - kk);
    const int p = kk + lead;
    const U128 text = z >> (8 * (s - lead));
    Store16(o, text);
    Store16(o + p + 1, text >> (8 * p));
    o[p] = '.';
    return o + n + lead + 1;
  }
  if (k >= 0 && kk <= 13) {
    Store16(o, z >> (8 * s));
    std::memcpy(o + n, "0000000000000000", 16);  // k <= 12 zeros
    o += n + k;
    std::memcpy(o, ".0", 2);
    return o + 2;
  }
  Store16(o, z >> (8 * s));
  if (n > 1) {
    Store16(o + 1, U128{'.'} | z >> (8 * (s + 1)) << 8);
    o += n + 1;
  } else {
    o += 1;
  }
  *o++ = 'e';
  return std::to_chars(o, o + 8, kk - 1).ptr;
}

}  // namespace

void AppendDouble(std::string* out, double d) {
  char buf[kMaxNumberChars];
  out->append(buf, WriteShortestDouble(buf, d) - buf);
}

void AppendFloat(std::string* out, float f) {
  char buf[kMaxNumberChars];
  out->append(buf, WriteShortestFloat(buf, f) - buf);
}

void Writer::FloatArray(const float* v, size_t n) {
  BeginArray();
  if (n > 0) {
    // Vectors dominate documents: size the output once for the worst case and
    // write the elements through a raw pointer.
    const size_t indent = pretty_ ? 2 * counts_.size() : 0;
    const size_t per = kMaxNumberChars + 2 + indent;
    const size_t start = out_->size();
    out_->resize(start + n * per);
    char* const base = out_->data() + start;
    char* o = base;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) *o++ = ',';
      if (pretty_) {
        *o++ = '\n';
        o = std::fill_n(o, indent, ' ');
      }
      o = WriteShortestFloat(o, v[i]);
    }
    out_->resize(start + (o - base));
    counts_.back() = static_cast<uint32_t>(n);
  }
  EndArray();
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_->push_back(',');
  if (pretty_) Newline();
}

void Writer::Newline() {
  out_->push_back('\n');
  out_->append(2 * counts_.size(), ' ');
}

void Writer::BeginObject() {
  BeforeValue();
  out_->push_back('{');
  counts_.push_back(0);
}

void Writer::EndObject() {
  const uint32_t items = counts_.back();
  counts_.pop_back();
  if (pretty_ && items > 0) Newline();
  out_->push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_->push_back('[');
  counts_.push_back(0);
}

void Writer::EndArray() {
  const uint32_t items = counts_.back();
  counts_.pop_back();
  if (pretty_ && items > 0) Newline();
  out_->push_back(']');
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendEscaped(out_, key);
  if (pretty_) {
    out_->append(": ", 2);
  } else {
    out_->push_back(':');
  }
  after_key_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_->append("null", 4);
}

void Writer::Bool(bool b) {
  BeforeValue();
  if (b) {
    out_->append("true", 4);
  } else {
    out_->append("false", 5);
  }
}

void Writer::UInt(uint64_t u) {
  BeforeValue();
  char buf[24];
  out_->append(buf, std::to_chars(buf, buf + sizeof(buf), u).ptr - buf);
}

void Writer::Int(int64_t i) {
  BeforeValue();
  char buf[24];
  out_->append(buf, std::to_chars(buf, buf + sizeof(buf), i).ptr - buf);
}

void Writer::Double(double d) {
  BeforeValue();
  AppendDouble(out_, d);
}

void Writer::Float(float f) {
  BeforeValue();
  AppendFloat(out_, f);
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendEscaped(out_, s);
}

void Writer::Write(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      Null();
      break;
    case Value::Type::kBool:
      Bool(v.as_bool());
      break;
    case Value::Type::kUInt:
      UInt(v.as_uint());
      break;
    case Value::Type::kInt:
      Int(v.as_int());
      break;
    case Value::Type::kDouble:
      Double(v.as_double());
      break;
    case Value::Type::kString:
      String(v.as_string());
      break;
    case Value::Type::kArray:
      BeginArray();
      for (const Value& e : v.as_array()) Write(e);
      EndArray();
      break;
    case Value::Type::kObject:
      BeginObject();
      for (const Member& m : v.as_object()) {
        Key(m.first);
        Write(m.second);
      }
      EndObject();
      break;
  }
}

std::string ToCompact(const Value& v) {
  std::string out;
  Writer(&out).Write(v);
  return out;
}

std::string ToPretty(const Value& v) {
  std::string out;
  Writer(&out, true).Write(v);
  return out;
}

}  // namespace tarn::json
