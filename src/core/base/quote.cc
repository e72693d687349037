#include "core/base/quote.h"

#include "core/base/utf8.h"

namespace tarn {
namespace {

bool IsControl(char32_t c) { return c < 0x20 || c == 0x7F; }

bool IsNonPrinting(char32_t c) {
  if (c < 0x80) return IsControl(c);
  // (c & 0xFFFE) == 0xFFFE matches the last two code points of every plane, e.g. 0x1FFFE and
  // 0x1FFFF.
  return c <= 0xA0 || c == 0xAD || (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) ||
         (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x1680 ||
         c == 0x180E || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x206F) || (c >= 0x20D0 && c <= 0x20FF) || c == 0x3000 ||
         (c >= 0x3099 && c <= 0x309A) || (c >= 0xD800 && c <= 0xF8FF) ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) ||
         (c & 0xFFFE) == 0xFFFE || (c >= 0xE0000 && c <= 0xE0FFF) || c >= 0xF0000;
}

void AppendEscaped(std::string* out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out->append("\\\"");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\n':
      out->append("\\n");
      return;
    case 0:
      out->append("\\0");
      return;
  }
  char digits[8];
  int n = 0;
  for (char32_t v = c; v != 0 || n == 0; v >>= 4) digits[n++] = kHex[v & 15];
  out->append("\\u{");
  while (n > 0) out->push_back(digits[--n]);
  out->push_back('}');
}

bool NeedsEscape(char32_t c, QuoteEscapes escapes) {
  if (c == '"' || c == '\\') return true;
  return escapes == QuoteEscapes::kControl ? IsControl(c) : IsNonPrinting(c);
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s, QuoteEscapes escapes) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    // In kControl mode each byte of a multi-byte sequence is tested on its own, so only C0 and DEL
    // bytes are escaped.
    if (escapes == QuoteEscapes::kControl || byte < 0x80) {
      if (NeedsEscape(byte, escapes)) {
        AppendEscaped(out, byte);
      } else {
        out->push_back(s[i]);
      }
      ++i;
      continue;
    }
    size_t next = i;
    const char32_t c = DecodeUtf8(s, &next);
    // An ill-formed byte is copied raw and the scan moves on by one byte, not by `next`, so the
    // following byte is tried as a new lead.
    if (c == kInvalidScalar) {
      out->push_back(s[i]);
      ++i;
      continue;
    }
    if (NeedsEscape(c, escapes)) {
      AppendEscaped(out, c);
    } else {
      out->append(s.substr(i, next - i));
    }
    i = next;
  }
  out->push_back('"');
}

}  // namespace tarn
