// The Unicode facts text analysis relies on, answered by ICU: which scalar
// values are alphanumeric or white space, full lower-casing, and stepping
// through UTF-8.
#ifndef TARN_CORE_TEXT_UNICODE_H_
#define TARN_CORE_TEXT_UNICODE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/utf8.h"

namespace tarn::text {

// Stands for an ill-formed byte sequence in DecodeNext's result.
inline constexpr char32_t kInvalidScalar = json::kInvalidScalar;

// Decodes the scalar value starting at text[*pos] and advances *pos past it.
// An ill-formed sequence yields kInvalidScalar and is skipped by its
// maximal subpart (at least one byte). REQUIRES: *pos < text.size().
inline char32_t DecodeNext(std::string_view text, size_t* pos) {
  return json::DecodeUtf8(text, pos);
}

// ASCII letters and digits, and every character with the Alphabetic property
// or a general category of Nd, Nl or No.
bool IsAlphanumeric(char32_t c);
// The White_Space property.
bool IsWhitespace(char32_t c);
// Whether every scalar value of `text` is white space (true when empty).
bool IsAllWhitespace(std::string_view text);

// Full lower-casing, locale-independent: the special multi-character
// mappings (U+0130 -> "i\u0307") and the final-sigma rule included. Text that
// is not valid UTF-8 is returned unchanged.
std::string ToLower(std::string_view text);

// "15.0" and the like: the Unicode version of the character data in use.
std::string UnicodeVersion();

}  // namespace tarn::text

#endif  // TARN_CORE_TEXT_UNICODE_H_
