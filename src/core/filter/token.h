// Internal to the filter (src/core/filter): the tokens the lexer makes and
// the parser reads, and how an error message shows one.
#ifndef TARN_CORE_FILTER_TOKEN_H_
#define TARN_CORE_FILTER_TOKEN_H_

#include <cstdint>
#include <string>

#include "core/filter/filter.h"

namespace tarn::query::filter_internal {

enum class TokKind : uint8_t {
  kIdent,
  kStr,
  kNum,
  kOp,
  kAnd,
  kOr,
  kNot,
  kIn,
  kLike,
  kIsNull,
  kContainAll,
  kHasPrefix,
  kHasSuffix,
  kTrue,
  kFalse,
  kNull,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kComma,
};

struct Token {
  explicit Token(TokKind k = TokKind::kComma) : kind(k) {}

  TokKind kind;
  CompareOp op = CompareOp::kEq;
  double num = 0;
  std::string text;  // Ident: the name as written; Str: the unescaped text
};

// "Some(<token>)", or "None" at the end of input.
std::string DisplayFound(const Token* t);

}  // namespace tarn::query::filter_internal

#endif  // TARN_CORE_FILTER_TOKEN_H_
