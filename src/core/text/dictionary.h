// The word-frequency dictionary of the segmenter: the dict.txt text format,
// loading it from a directory, and the built-in copy compressed inside the
// program.
//
// dict.txt is UTF-8 text with one entry per line: fields separated by white
// space, the word, then its frequency (an unsigned 64-bit decimal integer,
// optionally preceded by '+'; 0 when absent), then an optional part-of-speech
// tag. Lines without a word are skipped; fields after the tag are ignored.
#ifndef TARN_CORE_TEXT_DICTIONARY_H_
#define TARN_CORE_TEXT_DICTIONARY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace tarn::text {

// One line of dict.txt; the views point into the parsed text.
struct DictEntry {
  std::string_view word;
  uint64_t freq = 0;
  std::string_view tag;
};

// Parses dict.txt text into `out` (cleared first), in file order; a word
// that appears again is kept twice, and the later entry wins when the
// segmenter is built. Errors (kind InvalidArgument):
//   "line {n} `{line}` frequency {text} is not a valid integer: {reason}"
//   "failed to load jieba dict: stream did not contain valid UTF-8"
// The entries refer to `text`, which must outlive them.
Status ParseDictText(std::string_view text, std::vector<DictEntry>* out);

// Reads {dir}/dict.txt whole into *contents. Errors (kind InvalidArgument):
//   "cannot open jieba dict at {file}: {os reason}" (also for a path holding NUL)
//   "failed to load jieba dict: {os reason}"
Status ReadDictFile(const std::string& dir, std::string* contents);

// The dict.txt text of the built-in dictionary, unpacked from the copy
// embedded in the program. Fails (kind Internal) only if that copy is damaged.
Result<std::string> UnpackBuiltinDict();

}  // namespace tarn::text

#endif  // TARN_CORE_TEXT_DICTIONARY_H_
