#include "core/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

// Header-only: the module carries no runtime dependency on libfmt.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace tarn::json {
namespace {

// Escape text per byte: 0 = copy as is, 'u' = \u00XX, else the letter after '\'.
constexpr char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\',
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

// Lays out the shortest round-trip digits of `v` (Dragonbox, from fmt):
// plainly with ".0" when integral, with leading "0.0.." when small, else with
// an exponent. `max_kk` bounds the magnitude (10^max_kk) written without an
// exponent: 16 for doubles, 13 for floats.
template <typename T>
void AppendShortest(std::string* out, T v, int max_kk) {
  if (!std::isfinite(v)) {
    out->append("null", 4);
    return;
  }
  if (v == 0) {
    out->append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  char digits[24];
  const int n = static_cast<int>(std::to_chars(digits, digits + sizeof(digits), dec.significand).ptr - digits);
  const int k = dec.exponent;  // |v| = digits * 10^k
  const int kk = n + k;        // 10^(kk-1) <= |v| < 10^kk
  const char* rest = digits + 1;
  const int rest_len = n - 1;
  char buf[48];
  char* o = buf;
  if (std::signbit(v)) *o++ = '-';
  if (k >= 0 && kk <= max_kk) {
    o = std::copy_n(digits, n, o);
    o = std::fill_n(o, k, '0');
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= max_kk) {
    o = std::copy_n(digits, kk, o);
    *o++ = '.';
    o = std::copy_n(digits + kk, n - kk, o);
  } else if (kk > -5 && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    o = std::fill_n(o, -kk, '0');
    o = std::copy_n(digits, n, o);
  } else {
    *o++ = digits[0];
    if (rest_len > 0) {
      *o++ = '.';
      o = std::copy_n(rest, rest_len, o);
    }
    *o++ = 'e';
    o = std::to_chars(o, buf + sizeof(buf), kk - 1).ptr;
  }
  out->append(buf, o - buf);
}

}  // namespace

void AppendDouble(std::string* out, double d) { AppendShortest(out, d, 16); }

void AppendFloat(std::string* out, float f) { AppendShortest(out, f, 13); }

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
