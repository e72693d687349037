/*
 * Answers character questions with ICU, going around it for ASCII. ToLower lower-cases pure ASCII
 * bytes directly; other text goes through one root-locale case map, opened on first use and kept
 * for the process.
 */
#include "core/text/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstdint>

namespace tarn::text {
namespace {

bool IsAsciiAlnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The root locale: lower-casing must not follow the process's locale
// (Turkish or Lithuanian rules would change tokens).
const UCaseMap* RootCaseMap() {
  // Opened once under static initialisation and never closed. A failed open leaves it null, and
  // ToLower then returns text unchanged.
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  return map;
}

}  // namespace

bool IsAlphanumeric(char32_t c) {
  if (c < 0x80) return IsAsciiAlnum(c);
  // Values above 0x10FFFF are not code points; they are rejected before the cast to UChar32.
  if (c > 0x10FFFF) return false;
  UChar32 u = static_cast<UChar32>(c);
  constexpr uint32_t kNumeric = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
  return u_isUAlphabetic(u) || (U_GET_GC_MASK(u) & kNumeric) != 0;
}

bool IsWhitespace(char32_t c) {
  if (c > 0x10FFFF) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool IsAllWhitespace(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!IsWhitespace(DecodeUtf8(text, &pos))) return false;
  }
  return true;
}

std::string ToLower(std::string_view text) {
  bool ascii = true;
  for (char ch : text) {
    // Any byte of 0x80 or more means multi-byte UTF-8, so the ICU path is needed.
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out(text);
  if (ascii) {
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  const UCaseMap* map = RootCaseMap();
  if (map == nullptr) return out;
  const int32_t length = static_cast<int32_t>(text.size());
  // Lower-casing grows UTF-8 text by at most half (U+0130 takes 2 bytes and
  // becomes 3); one retry covers any miscount.
  out.resize(text.size() + text.size() / 2 + 4);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    // Example: "İ" (2 bytes) gets a 2 + 1 + 4 = 7-byte buffer for its 3-byte result.
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     length, &status);
    // On overflow ICU reports the length it needs; the buffer takes that size and the call runs
    // once more.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // Reached on a failure other than overflow, or after two overflows.
  return std::string(text);
}

std::string UnicodeVersion() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  char buf[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(v, buf);
  return buf;
}

}  // namespace tarn::text
