// Turns text into the tokens that full-text indexing and queries work with.
// Tokenizers are chosen by exact, case-sensitive name:
//   "standard" (and every unknown name): maximal runs of alphanumeric
//       characters (see IsAlphanumeric), each fully lower-cased;
//   "whitespace": maximal runs of characters that are not white space, as
//       written;
//   "jieba", "jieba_accurate": the segments of the process-wide Chinese word
//       segmenter (see jieba.h), minus those that are empty or only white
//       space, each fully lower-cased.
// Tokens keep the order of the text and repeat when it repeats them.
#ifndef TARN_CORE_TEXT_TOKENIZER_H_
#define TARN_CORE_TEXT_TOKENIZER_H_

#include <string>
#include <string_view>
#include <vector>

namespace tarn::text {

std::vector<std::string> Tokenize(std::string_view tokenizer, std::string_view text);

// The tokenizers one by one; TokenizeSegments lower-cases the non-blank
// segments produced by a segmenter.
std::vector<std::string> TokenizeStandard(std::string_view text);
std::vector<std::string> TokenizeWhitespace(std::string_view text);
std::vector<std::string> TokenizeSegments(const std::vector<std::string_view>& segments);

}  // namespace tarn::text

#endif  // TARN_CORE_TEXT_TOKENIZER_H_
