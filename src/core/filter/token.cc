/*
 * Renders tokens for parser error messages. DisplayFound wraps a token as Some(...), or gives None
 * for end of input; DisplayToken writes the kind's name plus, for identifiers, strings, numbers
 * and operators, the payload in parentheses, using AppendNumber for numbers. A stray ">=" shows as
 * Some(Op(Ge)) and the number 2 as Some(Num(2.0)).
 */
#include "core/filter/token.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "core/base/quote.h"

namespace tarn::query::filter_internal {

namespace {

// Indexed by TokKind's numeric value, so this order has to follow that enum's declaration.
constexpr const char* kTokNames[] = {
    "Ident", "Str",  "Num",    "Op",         "And",       "Or",        "Not",
    "In",    "Like", "IsNull", "ContainAll", "HasPrefix", "HasSuffix", "True",
    "False", "Null", "LParen", "RParen",     "LBracket",  "RBracket",  "Comma",
};

// Same order as CompareOp.
constexpr const char* kOpNames[] = {"Eq", "Ne", "Gt", "Ge", "Lt", "Le"};

// Rust's {:?} of an f64: the shortest round-trip digits, written plainly with
// at least one fractional digit when 1e-4 <= |x| < 1e16 (or x is zero), and
// as d.ddde<exp> otherwise.
void AppendNumber(std::string* out, double d) {
  // Only NaN compares unequal to itself.
  if (d != d) {
    out->append("NaN");
    return;
  }
  // Negative zero keeps its sign and prints as "-0.0".
  if (d < 0 || (d == 0 && std::signbit(d))) out->push_back('-');
  const double a = std::fabs(d);
  if (a == HUGE_VAL) {
    out->append("inf");
    return;
  }
  if (a == 0) {
    out->append("0.0");
    return;
  }
  char buf[40];
  // Shortest round-trip digits in scientific form: 1234.5 gives "1.2345e+03", so digits "12345"
  // and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars rejects a leading '+'; "-07" parses to -7.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // 1e20 prints "1e20" and 1.5e-7 prints "1.5e-7".
  if (a < 1e-4 || a >= 1e16) {
    out->push_back(digits[0]);
    if (digits.size() > 1) out->append(".").append(digits, 1);
    out->append("e").append(std::to_string(exp));
  } else if (exp >= 0) {
    // Exponent 3 puts four digits before the dot, giving "1234.5"; 100 has digits "1", padded to
    // "100", and prints "100.0".
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() < int_len) digits.append(int_len - digits.size(), '0');
    out->append(digits, 0, int_len).push_back('.');
    out->append(digits.size() > int_len ? digits.substr(int_len) : "0");
  } else {
    // 0.00123 has exponent -3, printing "0.", two zeros, then "123".
    out->append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  }
}

std::string DisplayToken(const Token& t) {
  std::string s = kTokNames[static_cast<int>(t.kind)];
  switch (t.kind) {
    case TokKind::kIdent:
    case TokKind::kStr:
      s.push_back('(');
      AppendQuoted(&s, t.text, QuoteEscapes::kNonPrinting);
      s.push_back(')');
      break;
    case TokKind::kNum:
      s.push_back('(');
      AppendNumber(&s, t.num);
      s.push_back(')');
      break;
    case TokKind::kOp:
      s.append("(").append(kOpNames[static_cast<int>(t.op)]).push_back(')');
      break;
    default:
      break;
  }
  return s;
}

}  // namespace

std::string DisplayFound(const Token* t) {
  return t == nullptr ? std::string("None") : "Some(" + DisplayToken(*t) + ")";
}

}  // namespace tarn::query::filter_internal
