/*
 * Provides character helpers for the filter language: decoding UTF-8 one character at a time,
 * testing for whitespace, and deciding which characters may start or continue a name. ASCII is
 * handled directly; other code points are looked up in a sorted table of ranges, and any code
 * point outside those ranges counts as a letter.
 */
#include "core/filter/chars.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/base/utf8.h"

namespace tarn::query::filter_internal {

// A malformed byte is taken as a single-byte U+FFFD, so a caller moving by *len always moves
// forward and never stops on bad input.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  size_t next = i;
  const char32_t c = DecodeUtf8(s, &next);
  if (c == kInvalidScalar) {
    *len = 1;
    return 0xFFFD;
  }
  *len = next - i;
  return c;
}

size_t CharLen(std::string_view s, size_t i) {
  size_t len;
  DecodeAt(s, i, &len);
  return len;
}

// The accepted set is Unicode's White_Space property: ASCII space, tab through carriage return,
// and the listed wider spaces.
bool IsWhitespace(char32_t c) {
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return true;
  // Nothing between the ASCII cases and U+0085 is whitespace, so most text returns here.
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

enum class CharClass : uint8_t { kOther, kAlpha, kNumeric };

// Both lo and hi are inclusive.
struct ClassRange {
  char32_t lo, hi;
  CharClass cls;
};

// Non-ASCII classification without the Unicode tables: every code point not
// covered here counts as alphabetic. The ranges mark punctuation, symbols,
// combining marks, format and private-use characters as outside names, and
// the common decimal-digit and number-form blocks as numeric (they may
// continue a name but not start one). Unassigned code points and the
// scattered symbols of letter blocks are treated as letters: an
// approximation that errs on the side of accepting a name.
constexpr ClassRange kNonLetters[] = {
    {0x80, 0xA9, CharClass::kOther},         {0xAB, 0xB1, CharClass::kOther},
    {0xB2, 0xB3, CharClass::kNumeric},       {0xB4, 0xB4, CharClass::kOther},
    {0xB6, 0xB8, CharClass::kOther},         {0xB9, 0xB9, CharClass::kNumeric},
    {0xBB, 0xBB, CharClass::kOther},         {0xBC, 0xBE, CharClass::kNumeric},
    {0xBF, 0xBF, CharClass::kOther},         {0xD7, 0xD7, CharClass::kOther},
    {0xF7, 0xF7, CharClass::kOther},         {0x2C2, 0x2C5, CharClass::kOther},
    {0x2D2, 0x2DF, CharClass::kOther},       {0x2E5, 0x2EB, CharClass::kOther},
    {0x2ED, 0x2ED, CharClass::kOther},       {0x2EF, 0x36F, CharClass::kOther},
    {0x483, 0x489, CharClass::kOther},       {0x660, 0x669, CharClass::kNumeric},
    {0x6F0, 0x6F9, CharClass::kNumeric},     {0x966, 0x96F, CharClass::kNumeric},
    {0x9E6, 0x9EF, CharClass::kNumeric},     {0xA66, 0xA6F, CharClass::kNumeric},
    {0xAE6, 0xAEF, CharClass::kNumeric},     {0xB66, 0xB6F, CharClass::kNumeric},
    {0xBE6, 0xBEF, CharClass::kNumeric},     {0xC66, 0xC6F, CharClass::kNumeric},
    {0xCE6, 0xCEF, CharClass::kNumeric},     {0xD66, 0xD6F, CharClass::kNumeric},
    {0xE50, 0xE59, CharClass::kNumeric},     {0xED0, 0xED9, CharClass::kNumeric},
    {0xF20, 0xF29, CharClass::kNumeric},     {0x1040, 0x1049, CharClass::kNumeric},
    {0x1680, 0x1680, CharClass::kOther},     {0x17E0, 0x17E9, CharClass::kNumeric},
    {0x1810, 0x1819, CharClass::kNumeric},   {0x1AB0, 0x1AFF, CharClass::kOther},
    {0x1DC0, 0x1DFF, CharClass::kOther},     {0x2000, 0x206F, CharClass::kOther},
    {0x2070, 0x2070, CharClass::kNumeric},   {0x2074, 0x2079, CharClass::kNumeric},
    {0x207A, 0x207E, CharClass::kOther},     {0x2080, 0x2089, CharClass::kNumeric},
    {0x208A, 0x208F, CharClass::kOther},     {0x209D, 0x2101, CharClass::kOther},
    {0x2103, 0x2106, CharClass::kOther},     {0x2108, 0x2109, CharClass::kOther},
    {0x2114, 0x2114, CharClass::kOther},     {0x2116, 0x2118, CharClass::kOther},
    {0x211E, 0x2123, CharClass::kOther},     {0x2125, 0x2125, CharClass::kOther},
    {0x2127, 0x2127, CharClass::kOther},     {0x2129, 0x2129, CharClass::kOther},
    {0x212E, 0x212E, CharClass::kOther},     {0x213A, 0x213B, CharClass::kOther},
    {0x2140, 0x2144, CharClass::kOther},     {0x214A, 0x214D, CharClass::kOther},
    {0x214F, 0x214F, CharClass::kOther},     {0x2150, 0x215F, CharClass::kNumeric},
    {0x2189, 0x2189, CharClass::kNumeric},   {0x218A, 0x245F, CharClass::kOther},
    {0x2460, 0x249B, CharClass::kNumeric},   {0x249C, 0x24B5, CharClass::kOther},
    {0x24EA, 0x24FF, CharClass::kNumeric},   {0x2500, 0x2775, CharClass::kOther},
    {0x2776, 0x2793, CharClass::kNumeric},   {0x2794, 0x2BFF, CharClass::kOther},
    {0x2E00, 0x2FFF, CharClass::kOther},     {0x3000, 0x3004, CharClass::kOther},
    {0x3008, 0x3020, CharClass::kOther},     {0x302A, 0x3030, CharClass::kOther},
    {0x3036, 0x3037, CharClass::kOther},     {0x303D, 0x303F, CharClass::kOther},
    {0x3099, 0x309C, CharClass::kOther},     {0x30FB, 0x30FB, CharClass::kOther},
    {0x3200, 0x33FF, CharClass::kOther},     {0x4DC0, 0x4DFF, CharClass::kOther},
    {0xD800, 0xF8FF, CharClass::kOther},     {0xFD3E, 0xFD3F, CharClass::kOther},
    {0xFDD0, 0xFDEF, CharClass::kOther},     {0xFDFC, 0xFE6F, CharClass::kOther},
    {0xFEFF, 0xFF0F, CharClass::kOther},     {0xFF10, 0xFF19, CharClass::kNumeric},
    {0xFF1A, 0xFF20, CharClass::kOther},     {0xFF3B, 0xFF40, CharClass::kOther},
    {0xFF5B, 0xFF65, CharClass::kOther},     {0xFFE0, 0xFFFF, CharClass::kOther},
    {0x1D000, 0x1D24F, CharClass::kOther},   {0x1F000, 0x1FBEF, CharClass::kOther},
    {0x1FBF0, 0x1FBF9, CharClass::kNumeric}, {0xE0000, 0xE0FFF, CharClass::kOther},
    {0xF0000, 0x10FFFF, CharClass::kOther},
};

// The table must stay sorted by lo and free of overlaps: upper_bound finds the first range
// starting above c, and the one before it is the only range that can hold c. E.g. 0x663 lands in
// 0x660..0x669 and is numeric; 0xAA lands after 0x80..0xA9, past its hi, and is a letter.
CharClass ClassifyNonAscii(char32_t c) {
  auto it = std::upper_bound(std::begin(kNonLetters), std::end(kNonLetters), c,
                             [](char32_t v, const ClassRange& r) { return v < r.lo; });
  if (it != std::begin(kNonLetters)) {
    --it;
    if (c <= it->hi) return it->cls;
  }
  return CharClass::kAlpha;
}

}  // namespace

bool IsNameStart(char32_t c) {
  // Digits are kept out of the start, as the numeric ranges are for non-ASCII code points.
  if (c < 0x80) return IsAsciiAlpha(c) || c == '_';
  return ClassifyNonAscii(c) == CharClass::kAlpha;
}

bool IsNameContinue(char32_t c) {
  // The '.' is accepted inside a name, so a dotted path scans as one name.
  if (c < 0x80) return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '.' || c == '_';
  // Both letters and the numeric ranges may continue a name; only kOther ends it.
  return ClassifyNonAscii(c) != CharClass::kOther;
}

}  // namespace tarn::query::filter_internal
