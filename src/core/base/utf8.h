// UTF-8 decoding and encoding, for the JSON reader, the filter lexer and
// text analysis. Well-formed means the Unicode definition: no overlong
// forms, no surrogates, nothing above U+10FFFF.
#ifndef TARN_CORE_BASE_UTF8_H_
#define TARN_CORE_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

// Stands for an ill-formed byte sequence in DecodeUtf8's result.
inline constexpr char32_t kInvalidScalar = 0xFFFFFFFF;

// The sequence whose lead byte is text[pos]: its length when well-formed,
// else 0. In both cases *subpart is the length of its maximal subpart: the
// longest prefix that is a well-formed sequence or the start of one (at
// least 1 byte), and *truncated tells whether the text ends right after a
// well-formed start. REQUIRES: pos < text.size().
inline size_t ScanUtf8(std::string_view text, size_t pos, size_t* subpart, bool* truncated) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  *subpart = 1;
  *truncated = false;
  if (b0 < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    if (pos + i == text.size()) {
      *truncated = true;
      return 0;
    }
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    *subpart = i + 1;
  }
  return len;
}

// Decodes the scalar value at text[*pos] and advances *pos past it. An
// ill-formed sequence yields kInvalidScalar and is skipped by its maximal
// subpart, as the Unicode standard recommends for substitution.
// REQUIRES: *pos < text.size().
inline char32_t DecodeUtf8(std::string_view text, size_t* pos) {
  const auto b0 = static_cast<unsigned char>(text[*pos]);
  if (b0 < 0x80) {
    ++*pos;
    return b0;
  }
  size_t subpart;
  bool truncated;
  const size_t len = ScanUtf8(text, *pos, &subpart, &truncated);
  if (len == 0) {
    *pos += subpart;
    return kInvalidScalar;
  }
  char32_t c = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[*pos + i]) & 0x3F);
  }
  *pos += len;
  return c;
}

// Appends the UTF-8 form of scalar value `c` (at most U+10FFFF).
inline void AppendUtf8(std::string* out, char32_t c) {
  char buf[4];
  size_t n;
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | c >> 6);
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | c >> 12);
    buf[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | c >> 18);
    buf[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  out->append(buf, n);
}

}  // namespace tarn

#endif  // TARN_CORE_BASE_UTF8_H_
