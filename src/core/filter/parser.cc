// The filter parser: the lexer's tokens to a FilterExpr (ParseFilter).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/filter/filter.h"
#include "core/filter/lexer.h"
#include "core/filter/token.h"

namespace tarn::query {

namespace {

using filter_internal::DisplayFound;
using filter_internal::Lexer;
using filter_internal::Token;
using filter_internal::TokKind;

using ExprPtr = std::unique_ptr<FilterExpr>;

// Builds a balanced tree over a chain of operands joined by one operator.
// Because and/or are associative and evaluation is pure, the result is that
// of the left-associative reading, but the tree is only log2(n) deep: a
// 100,000-term chain must not recurse 100,000 frames deep when evaluated or
// destroyed. Operand order is kept, so short-circuiting still goes left to
// right.
ExprPtr JoinBalanced(FilterExpr::Kind kind, std::vector<ExprPtr> items) {
  // Each round pairs neighbours and carries an odd last item up unchanged: operands a b c d e
  // become (ab)(cd)e, then ((ab)(cd))e, then one tree. Callers always pass at least one item,
  // which front() needs.
  while (items.size() > 1) {
    size_t out = 0;
    for (size_t i = 0; i < items.size(); i += 2) {
      if (i + 1 == items.size()) {
        items[out++] = std::move(items[i]);
        continue;
      }
      auto node = std::make_unique<FilterExpr>();
      node->kind = kind;
      node->left = std::move(items[i]);
      node->right = std::move(items[i + 1]);
      items[out++] = std::move(node);
    }
    // Keeps only the items written this round; the moved-from rest are dropped.
    items.resize(out);
  }
  return std::move(items.front());
}

// Recursive descent over the token vector, with precedence from loosest to tightest: or, and, then
// not and parentheses, then a single comparison. Only Unary recurses into itself or into Or, and
// it counts that nesting in depth_; and/or chains are gathered in loops and joined by
// JoinBalanced. Errors go to err_ through Fail and surface as a null result.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& toks) : toks_(toks) {}

  // On failure returns null and sets *err to the inner message.
  ExprPtr ParseAll(std::string* err);

 private:
  ExprPtr Or();
  ExprPtr And();
  ExprPtr Unary();
  ExprPtr Comparison();
  bool ParseLiteral(Literal* out);
  bool ParseList(std::vector<Literal>* out);
  bool ParseString(const char* message, std::string* out);

  // Both return null at the end of the tokens; messages turn that into "None" through
  // DisplayFound.
  const Token* Peek() const { return pos_ < toks_.size() ? &toks_[pos_] : nullptr; }
  const Token* Next() { return pos_ < toks_.size() ? &toks_[pos_++] : nullptr; }
  bool PeekIs(TokKind k) const { return Peek() != nullptr && Peek()->kind == k; }
  ExprPtr Fail(std::string message) {
    err_ = std::move(message);
    return nullptr;
  }

  const std::vector<Token>& toks_;
  size_t pos_ = 0;
  int depth_ = 0;  // enclosing not/parentheses
  std::string err_;
};

ExprPtr Parser::ParseAll(std::string* err) {
  ExprPtr e = Or();
  // Every token must be used; the reported position is a token index, not a character offset.
  if (e != nullptr && pos_ < toks_.size()) {
    e = Fail("unexpected trailing tokens in filter near position " + std::to_string(pos_));
  }
  if (e == nullptr) *err = err_;
  return e;
}

ExprPtr Parser::Or() {
  std::vector<ExprPtr> terms;
  do {
    ExprPtr t = And();
    if (t == nullptr) return nullptr;
    terms.push_back(std::move(t));
  } while (PeekIs(TokKind::kOr) && Next());
  return JoinBalanced(FilterExpr::Kind::kOr, std::move(terms));
}

ExprPtr Parser::And() {
  std::vector<ExprPtr> terms;
  do {
    ExprPtr t = Unary();
    if (t == nullptr) return nullptr;
    terms.push_back(std::move(t));
  } while (PeekIs(TokKind::kAnd) && Next());
  return JoinBalanced(FilterExpr::Kind::kAnd, std::move(terms));
}

ExprPtr Parser::Unary() {
  // Anything not starting with not or '(' is a plain comparison and adds no depth.
  const bool is_not = PeekIs(TokKind::kNot);
  if (!is_not && !PeekIs(TokKind::kLParen)) return Comparison();
  // Each level costs a few stack frames; the bound keeps hostile input from
  // exhausting the stack.
  if (depth_ >= kMaxFilterDepth) return Fail("expression nested too deeply");
  // Raised here and lowered before every return below, failures included, so sibling groups such
  // as "(a=1) and (b=2)" do not accumulate depth.
  ++depth_;
  Next();
  ExprPtr e;
  if (is_not) {
    // not binds to the next unary only: "not a = 1 and b = 2" is (not a = 1) and b = 2, and "not
    // not x" counts two levels.
    ExprPtr inner = Unary();
    if (inner != nullptr) {
      e = std::make_unique<FilterExpr>();
      e->kind = FilterExpr::Kind::kNot;
      e->left = std::move(inner);
    }
  } else {
    // Inside parentheses a full or-expression is allowed, then the closing ')' must follow.
    e = Or();
    if (e != nullptr && !(PeekIs(TokKind::kRParen) && Next())) e = Fail("expected ')'");
  }
  --depth_;
  return e;
}

ExprPtr Parser::Comparison() {
  const Token* name = Next();
  if (name == nullptr || name->kind != TokKind::kIdent) {
    return Fail("expected field name, got " + DisplayFound(name));
  }
  auto e = std::make_unique<FilterExpr>();
  e->field = name->text;
  // A not after the field name, as in "tag not in [1]", sets negated instead of wrapping the node;
  // a comparison operator rejects it, so "a not = 1" fails.
  if (PeekIs(TokKind::kNot)) {
    e->negated = true;
    Next();
  }
  const Token* t = Next();
  // kComma stands for end of input here: no branch accepts it, so a missing operator reaches the
  // error with "None".
  const TokKind kind = t == nullptr ? TokKind::kComma : t->kind;
  bool ok = true;
  if (kind == TokKind::kOp && !e->negated) {
    e->kind = FilterExpr::Kind::kCompare;
    e->op = t->op;
    ok = ParseLiteral(&e->literal);
  } else if (kind == TokKind::kIn || kind == TokKind::kContainAll) {
    e->kind = kind == TokKind::kIn ? FilterExpr::Kind::kIn : FilterExpr::Kind::kContainAll;
    ok = ParseList(&e->list);
  } else if (kind == TokKind::kLike) {
    e->kind = FilterExpr::Kind::kLike;
    ok = ParseString("like pattern must be a string", &e->text);
  } else if (kind == TokKind::kIsNull) {
    // is_null takes no operand.
    e->kind = FilterExpr::Kind::kIsNull;
  } else if (kind == TokKind::kHasPrefix || kind == TokKind::kHasSuffix) {
    const bool prefix = kind == TokKind::kHasPrefix;
    e->kind = prefix ? FilterExpr::Kind::kHasPrefix : FilterExpr::Kind::kHasSuffix;
    ok = ParseString(
        prefix ? "has_prefix argument must be a string" : "has_suffix argument must be a string",
        &e->text);
  } else {
    return Fail(
        "expected comparison/in/like/is_null/contain_all/has_prefix/has_suffix operator, got " +
        DisplayFound(t));
  }
  // The helper has already set err_.
  if (!ok) return nullptr;
  return e;
}

bool Parser::ParseLiteral(Literal* out) {
  const Token* t = Next();
  switch (t == nullptr ? TokKind::kComma : t->kind) {
    case TokKind::kStr:
      out->kind = Literal::Kind::kString;
      out->str = t->text;
      return true;
    case TokKind::kNum:
      out->kind = Literal::Kind::kNumber;
      out->num = t->num;
      return true;
    case TokKind::kTrue:
    case TokKind::kFalse:
      out->kind = Literal::Kind::kBool;
      out->boolean = t->kind == TokKind::kTrue;
      return true;
    case TokKind::kNull:
      out->kind = Literal::Kind::kNull;
      return true;
    default:
      Fail("expected literal, got " + DisplayFound(t));
      return false;
  }
}

// An empty list "[]" is allowed; in "[1,]" the RBracket is read where a literal should be, so it
// fails as a missing literal.
bool Parser::ParseList(std::vector<Literal>* out) {
  const Token* open = Next();
  if (open == nullptr || open->kind != TokKind::kLBracket) {
    Fail("expected LBracket, got " + DisplayFound(open));
    return false;
  }
  if (PeekIs(TokKind::kRBracket)) {
    Next();
    return true;
  }
  for (;;) {
    // Each element is a single literal; lists do not nest.
    if (!ParseLiteral(&out->emplace_back())) return false;
    const Token* t = Next();
    if (t != nullptr && t->kind == TokKind::kComma) continue;
    if (t != nullptr && t->kind == TokKind::kRBracket) return true;
    Fail("expected RBracket, got " + DisplayFound(t));
    return false;
  }
}

// A literal that must be a string: anything but a literal fails as a missing
// literal, any other literal with `message`.
bool Parser::ParseString(const char* message, std::string* out) {
  Literal lit;
  if (!ParseLiteral(&lit)) return false;
  if (lit.kind != Literal::Kind::kString) {
    Fail(message);
    return false;
  }
  *out = std::move(lit.str);
  return true;
}

}  // namespace

// Lexing finishes before parsing starts, so a lexical error anywhere wins over an earlier syntax
// error: "a = ( 'x" reports the unterminated string. A parse error reads like "invalid filter:
// expected literal, got None" for "a =".
Result<std::unique_ptr<FilterExpr>> ParseFilter(std::string_view text) {
  std::vector<Token> tokens;
  std::string err;
  if (!Lexer(text).Run(&tokens, &err)) return Status::InvalidArgument("invalid filter: " + err);
  ExprPtr e = Parser(tokens).ParseAll(&err);
  if (e == nullptr) return Status::InvalidArgument("invalid filter: " + err);
  return e;
}

}  // namespace tarn::query
