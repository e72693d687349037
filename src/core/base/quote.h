// A string in double quotes for an error message, escaped so that the
// message shows what the text holds: backslash escapes for the quote, the
// backslash and \t \r \n \0, \u{hex} for other characters a reader could not
// see. Which characters those are is the caller's choice.
#ifndef TARN_CORE_BASE_QUOTE_H_
#define TARN_CORE_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace tarn {

enum class QuoteEscapes {
  // Control characters (C0 and DEL) only; every other byte as it is. For
  // text that may not be valid UTF-8, such as a JSON reader's input.
  kControl,
  // As Rust's {:?} of a str: control characters and the non-printing ones
  // (separators, format and private-use characters, the main combining-mark
  // blocks; a short list, not the full Unicode tables). A byte that is not
  // valid UTF-8 is copied as it is.
  kNonPrinting,
};

void AppendQuoted(std::string* out, std::string_view s, QuoteEscapes escapes);

}  // namespace tarn

#endif  // TARN_CORE_BASE_QUOTE_H_
