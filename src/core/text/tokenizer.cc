/*
 * Turns text into tokens by tokenizer name. The standard and whitespace tokenizers share one scan:
 * `run` marks where the current token starts, and each delimiter scalar closes it and moves `run`
 * past the delimiter. The jieba names hand the text to JiebaCut and filter its segments.
 */
#include "core/text/tokenizer.h"

#include "core/text/jieba.h"
#include "core/text/unicode.h"

namespace tarn::text {

std::vector<std::string> TokenizeStandard(std::string_view text) {
  std::vector<std::string> tokens;
  size_t run = 0;  // start of the current run of alphanumeric characters
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    // Example "Hi, yo": the ',' at byte 2 closes "hi" and sets run to 3; the space at 3 closes
    // nothing (start equals run) and sets run to 4; the tail adds "yo".
    if (!IsAlphanumeric(DecodeUtf8(text, &pos))) {
      if (start > run) tokens.push_back(ToLower(text.substr(run, start - run)));
      run = pos;
    }
  }
  // The last token has no delimiter after it.
  if (text.size() > run) tokens.push_back(ToLower(text.substr(run)));
  return tokens;
}

std::vector<std::string> TokenizeWhitespace(std::string_view text) {
  std::vector<std::string> tokens;
  size_t run = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    if (IsWhitespace(DecodeUtf8(text, &pos))) {
      if (start > run) tokens.emplace_back(text.substr(run, start - run));
      run = pos;
    }
  }
  if (text.size() > run) tokens.emplace_back(text.substr(run));
  return tokens;
}

std::vector<std::string> TokenizeSegments(const std::vector<std::string_view>& segments) {
  std::vector<std::string> tokens;
  tokens.reserve(segments.size());
  for (std::string_view segment : segments) {
    // IsAllWhitespace is true for an empty view, so empty segments are dropped too.
    if (!IsAllWhitespace(segment)) tokens.push_back(ToLower(segment));
  }
  return tokens;
}

std::vector<std::string> Tokenize(std::string_view tokenizer, std::string_view text) {
  if (tokenizer == "whitespace") return TokenizeWhitespace(text);
  if (tokenizer == "jieba" || tokenizer == "jieba_accurate") {
    std::vector<std::string_view> segments;
    JiebaCut(text, &segments);
    return TokenizeSegments(segments);
  }
  return TokenizeStandard(text);
}

}  // namespace tarn::text
