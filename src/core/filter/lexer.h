// Internal to the filter (src/core/filter): the lexer, which turns filter
// text into the tokens of token.h.
#ifndef TARN_CORE_FILTER_LEXER_H_
#define TARN_CORE_FILTER_LEXER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/filter/token.h"

namespace tarn::query::filter_internal {

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // On failure sets *err to the inner message.
  bool Run(std::vector<Token>* out, std::string* err);

 private:
  bool Operator(char c, std::vector<Token>* out, std::string* err);
  bool String(char quote, std::vector<Token>* out, std::string* err);
  bool Number(std::vector<Token>* out, std::string* err);
  void Name(std::vector<Token>* out);
  char Peek(size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace tarn::query::filter_internal

#endif  // TARN_CORE_FILTER_LEXER_H_
