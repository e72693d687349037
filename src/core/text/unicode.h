// The Unicode facts text analysis relies on, answered by ICU: which scalar
// values are alphanumeric or white space, full lower-casing, and stepping
// through UTF-8.
#ifndef TARN_CORE_TEXT_UNICODE_H_
#define TARN_CORE_TEXT_UNICODE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/utf8.h"

namespace tarn::text {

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
