// Internal to the filter (src/core/filter): the characters of the filter
// language, shared by the lexer, blank-text detection and LIKE matching.
#ifndef TARN_CORE_FILTER_CHARS_H_
#define TARN_CORE_FILTER_CHARS_H_

#include <cstddef>
#include <string_view>

namespace tarn::query::filter_internal {

// The input is valid UTF-8; a stray byte from a C++ caller decodes as U+FFFD
// one byte long, so that malformed text still lexes deterministically
// instead of reading past the end.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len);

// Byte length of the character starting at s[i], never past the end.
size_t CharLen(std::string_view s, size_t i);

// The White_Space property: a fixed list.
bool IsWhitespace(char32_t c);

inline bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlpha(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Characters that may start a field name, and those that may continue one.
bool IsNameStart(char32_t c);
bool IsNameContinue(char32_t c);

}  // namespace tarn::query::filter_internal

#endif  // TARN_CORE_FILTER_CHARS_H_
