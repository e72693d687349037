/*
 * Turns filter text into a FilterExpr tree and evaluates that tree against documents, with LIKE
 * matching, blank-text detection, CompiledFilter and equality-map matching built on it.
 * ParseFilter first runs the Lexer over the whole text, which decodes UTF-8 and folds keywords
 * case-insensitively into a token vector. A recursive-descent Parser then builds the tree, and an
 * error at either stage becomes an InvalidArgument status. EvalFilter walks the finished tree and
 * resolves each leaf's field through FilterTarget, where the name id stands for the document id.
 * Tokens in error messages are rendered by DisplayToken and AppendNumber.
 */
#include "core/filter/filter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

#include "core/base/quote.h"
#include "core/base/utf8.h"

namespace tarn::query {

namespace {

// ---------------------------------------------------------------------------
// Characters

// The input is valid UTF-8; a stray byte from a C++ caller decodes as U+FFFD
// one byte long, so that malformed text still lexes deterministically
// instead of reading past the end.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  // DecodeUtf8 moves next past the decoded character, so next - i is its byte length.
  size_t next = i;
  const char32_t c = DecodeUtf8(s, &next);
  // On invalid bytes exactly one byte is consumed, so a scan always makes progress and resumes at
  // the following byte.
  if (c == kInvalidScalar) {
    *len = 1;
    return 0xFFFD;
  }
  *len = next - i;
  return c;
}

// Byte length of the character starting at s[i], never past the end.
size_t CharLen(std::string_view s, size_t i) {
  size_t len;
  DecodeAt(s, i, &len);
  return len;
}

// The White_Space property: a fixed list.
bool IsWhitespace(char32_t c) {
  // Space and tab through carriage return; the early return then settles the rest of ASCII without
  // the longer list.
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return true;
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlpha(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// kAlpha may start and continue a name, kNumeric may only continue one, and kOther may do neither.
enum class CharClass : uint8_t { kOther, kAlpha, kNumeric };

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

// upper_bound finds the first range whose lo is above c, and the range just before it is the only
// one that can hold c; this needs the table sorted by lo without overlaps. Example: for 0x663 the
// first lo above it is 0x6F0, the range before is 0x660-0x669, so the result is numeric. For 0xB5
// the candidate 0xB4-0xB4 ends below it, so the result is alphabetic.
CharClass ClassifyNonAscii(char32_t c) {
  auto it = std::upper_bound(std::begin(kNonLetters), std::end(kNonLetters), c,
                             [](char32_t v, const ClassRange& r) { return v < r.lo; });
  if (it != std::begin(kNonLetters)) {
    --it;
    if (c <= it->hi) return it->cls;
  }
  return CharClass::kAlpha;
}

bool IsNameStart(char32_t c) {
  // ASCII digits continue a name but never start one, so 1a lexes as the number 1 followed by the
  // name a.
  if (c < 0x80) return IsAsciiAlpha(c) || c == '_';
  return ClassifyNonAscii(c) == CharClass::kAlpha;
}

bool IsNameContinue(char32_t c) {
  // The dot counts as part of a name, so a.b lexes as one identifier.
  if (c < 0x80) return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '.' || c == '_';
  return ClassifyNonAscii(c) != CharClass::kOther;
}

// ---------------------------------------------------------------------------
// Tokens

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

// Indexed by TokKind in DisplayToken, so the names must stay in that enum's order.
constexpr const char* kTokNames[] = {
    "Ident", "Str",  "Num",    "Op",         "And",       "Or",        "Not",
    "In",    "Like", "IsNull", "ContainAll", "HasPrefix", "HasSuffix", "True",
    "False", "Null", "LParen", "RParen",     "LBracket",  "RBracket",  "Comma",
};

// Indexed by CompareOp, so the names must follow that enum's order.
constexpr const char* kOpNames[] = {"Eq", "Ne", "Gt", "Ge", "Lt", "Le"};

struct Token {
  // A default-built token never keeps its kComma kind: Operator sets the kind on every path, and
  // Name sets it through KeywordOf or to kIdent.
  explicit Token(TokKind k = TokKind::kComma) : kind(k) {}

  TokKind kind;
  // op is meaningful only for kOp tokens and num only for kNum tokens.
  CompareOp op = CompareOp::kEq;
  double num = 0;
  std::string text;  // Ident: the name as written; Str: the unescaped text
};

struct Keyword {
  const char* word;
  TokKind kind;
};

// All lower-case ASCII and at most 11 bytes long (contain_all), which the length cap in KeywordOf
// relies on.
constexpr Keyword kKeywords[] = {
    {"and", TokKind::kAnd},
    {"or", TokKind::kOr},
    {"not", TokKind::kNot},
    {"in", TokKind::kIn},
    {"like", TokKind::kLike},
    {"is_null", TokKind::kIsNull},
    {"contain_all", TokKind::kContainAll},
    {"has_prefix", TokKind::kHasPrefix},
    {"has_suffix", TokKind::kHasSuffix},
    {"true", TokKind::kTrue},
    {"false", TokKind::kFalse},
    {"null", TokKind::kNull},
};

// Keywords are matched after full Unicode lower-casing. They are ASCII, and
// the only non-ASCII character whose lower case is ASCII is the Kelvin sign
// (to "k", so "LI\u212AE" is like). U+0130 lower-cases to "i" plus a
// combining dot, which no keyword contains, so every other non-ASCII
// character rules a keyword out.
bool KeywordOf(std::string_view name, TokKind* kind) {
  std::string lower;
  for (size_t i = 0; i < name.size();) {
    size_t len;
    char32_t c = DecodeAt(name, i, &len);
    i += len;
    if (c == 0x212A) {
      c = 'k';
    } else if (c >= 0x80) {
      return false;
    }
    // Only ASCII reaches this point, so adding 32 lower-cases A-Z. Example: NoT becomes not and is
    // a keyword, while Not_x becomes not_x and stays a name.
    lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    if (lower.size() > 11) return false;  // longer than any keyword
  }
  for (const Keyword& k : kKeywords) {
    if (lower == k.word) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

// Rust's {:?} of an f64: the shortest round-trip digits, written plainly with
// at least one fractional digit when 1e-4 <= |x| < 1e16 (or x is zero), and
// as d.ddde<exp> otherwise.
void AppendNumber(std::string* out, double d) {
  // Only NaN is unequal to itself.
  if (d != d) {
    out->append("NaN");
    return;
  }
  // Negative zero keeps its sign and prints as -0.0.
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
  // With no precision given, to_chars writes the shortest digits that round-trip, as d.ddde±XX.
  // The dot is dropped to leave the significant digits, and the exponent is parsed back. Example:
  // 1234.5 gives 1.2345e+03, so digits is 12345 and exp is 3.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Example: 1e16 prints as 1e16 and 1.5e-5 as 1.5e-5; a single digit gets no dot.
  if (a < 1e-4 || a >= 1e16) {
    out->push_back(digits[0]);
    if (digits.size() > 1) out->append(".").append(digits, 1);
    out->append("e").append(std::to_string(exp));
  } else if (exp >= 0) {
    // Example: 100 gives digits 1 and exp 2, padded to 100 and printed 100.0; 1234.5 splits into
    // 1234 and 5, giving 1234.5.
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() < int_len) digits.append(int_len - digits.size(), '0');
    out->append(digits, 0, int_len).push_back('.');
    out->append(digits.size() > int_len ? digits.substr(int_len) : "0");
  } else {
    // Example: 0.001 gives digits 1 and exp -3, so two zeros follow the point, giving 0.001.
    out->append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  }
}

// Renders a token for error messages as its kind name, followed in parentheses by the text, number
// or operator for the kinds that carry one.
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

// "Some(<token>)", or "None" at the end of input.
std::string DisplayFound(const Token* t) {
  return t == nullptr ? std::string("None") : "Some(" + DisplayToken(*t) + ")";
}

// ---------------------------------------------------------------------------
// Lexer

// Rust's f64 parse of a run of digits and dots: one dot at most ("1." is
// 1.0); runs too long for a double overflow to infinity or underflow to zero.
bool ParseNumberRun(std::string_view run, double* out) {
  // Checked first because the out-of-range path below returns without looking at where parsing
  // stopped.
  if (std::count(run.begin(), run.end(), '.') > 1) return false;
  auto res = std::from_chars(run.data(), run.data() + run.size(), *out);
  // from_chars leaves *out unchanged on out_of_range, so the value is set here. A nonzero digit
  // before the dot means the run overflowed to infinity; otherwise it underflowed to zero.
  // Example: 400 nines give inf, and 0. followed by 400 zeros and a 1 gives 0.0.
  if (res.ec == std::errc::result_out_of_range) {
    const bool neg = run.front() == '-';
    // With no dot, find returns npos and substr stops at the end, so the whole run counts as the
    // integer part.
    const std::string_view int_part = run.substr(neg ? 1 : 0, run.find('.') - (neg ? 1 : 0));
    const bool big = int_part.find_first_not_of('0') != std::string_view::npos;
    *out = big ? HUGE_VAL : 0.0;
    if (neg) *out = -*out;
    return true;
  }
  // Success requires the whole run to be consumed.
  return res.ec == std::errc() && res.ptr == run.data() + run.size();
}

// Splits filter text into tokens in a single left-to-right pass. pos_ is the byte offset of the
// next unread character, and each helper advances it past what it consumed.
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
  // Byte lookahead that gives '\0' past the end, which matches no operator byte or digit.
  char Peek(size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  std::string_view s_;
  size_t pos_ = 0;
};

bool Lexer::Run(std::vector<Token>* out, std::string* err) {
  while (pos_ < s_.size()) {
    size_t len;
    const char32_t c = DecodeAt(s_, pos_, &len);
    // Any White_Space character separates tokens, including non-ASCII ones such as U+3000.
    if (IsWhitespace(c)) {
      pos_ += len;
      continue;
    }
    TokKind punct;
    switch (c) {
      case '=':
      case '!':
      case '<':
      case '>':
      case '&':
      case '|':
        // Operator and String advance pos_ themselves, hence continue instead of the shared
        // one-byte step at the bottom of the loop.
        if (!Operator(static_cast<char>(c), out, err)) return false;
        continue;
      case '"':
      case '\'':
        if (!String(static_cast<char>(c), out, err)) return false;
        continue;
      case '(':
        punct = TokKind::kLParen;
        break;
      case ')':
        punct = TokKind::kRParen;
        break;
      case '[':
        punct = TokKind::kLBracket;
        break;
      case ']':
        punct = TokKind::kRBracket;
        break;
      case ',':
        punct = TokKind::kComma;
        break;
      default:
        // A minus starts a number only when a digit follows it; otherwise it is not a name start
        // either and is reported as unexpected, so -x is rejected.
        if (IsAsciiDigit(c) || (c == '-' && IsAsciiDigit(static_cast<unsigned char>(Peek(1))))) {
          if (!Number(out, err)) return false;
        } else if (IsNameStart(c)) {
          Name(out);
        } else {
          *err = "unexpected character: ";
          // The offending character is echoed as UTF-8, or as U+FFFD for a stray byte.
          AppendUtf8(err, c);
          return false;
        }
        continue;
    }
    // Every punctuation character here is one ASCII byte.
    out->emplace_back(punct);
    ++pos_;
  }
  return true;
}

bool Lexer::Operator(char c, std::vector<Token>* out, std::string* err) {
  const char next = Peek(1);
  Token t;
  // Only the doubled forms && and || are accepted; a single & or | is an error.
  if (c == '&' || c == '|') {
    if (next != c) {
      *err = std::string("unexpected operator: ") + c;
      return false;
    }
    t.kind = c == '&' ? TokKind::kAnd : TokKind::kOr;
    pos_ += 2;
  } else if (next == '=') {
    t.kind = TokKind::kOp;
    t.op = c == '='   ? CompareOp::kEq
           : c == '!' ? CompareOp::kNe
           : c == '>' ? CompareOp::kGe
                      : CompareOp::kLe;
    pos_ += 2;
  } else if (c == '!') {
    t.kind = TokKind::kNot;
    pos_ += 1;
  } else {
    t.kind = TokKind::kOp;
    t.op = c == '=' ? CompareOp::kEq : c == '<' ? CompareOp::kLt : CompareOp::kGt;
    pos_ += 1;
  }
  out->push_back(std::move(t));
  return true;
}

bool Lexer::String(char quote, std::vector<Token>* out, std::string* err) {
  Token t{TokKind::kStr};
  // i starts after the opening quote. The quote is ASCII and no UTF-8 continuation byte equals an
  // ASCII byte, so copying byte by byte keeps multi-byte characters whole.
  size_t i = pos_ + 1;
  for (;;) {
    if (i >= s_.size()) {
      *err = "unterminated string literal";
      return false;
    }
    const char c = s_[i];
    if (c == quote) break;
    if (c == '\\') {
      // No escape codes: the next character stands for itself.
      if (++i >= s_.size()) continue;
      const size_t len = CharLen(s_, i);
      t.text.append(s_.substr(i, len));
      i += len;
    } else {
      t.text.push_back(c);
      ++i;
    }
  }
  // Resume just after the closing quote.
  pos_ = i + 1;
  out->push_back(std::move(t));
  return true;
}

bool Lexer::Number(std::vector<Token>* out, std::string* err) {
  // The run begins at the digit or minus sign that Run found and takes only digits and dots, so
  // 1e5 lexes as the number 1 followed by the name e5.
  size_t end = pos_ + 1;
  while (end < s_.size() && (IsAsciiDigit(static_cast<unsigned char>(s_[end])) || s_[end] == '.')) {
    ++end;
  }
  const std::string_view run = s_.substr(pos_, end - pos_);
  Token t{TokKind::kNum};
  if (!ParseNumberRun(run, &t.num)) {
    *err = "invalid number: " + std::string(run);
    return false;
  }
  pos_ = end;
  out->push_back(std::move(t));
  return true;
}

void Lexer::Name(std::vector<Token>* out) {
  size_t end = pos_;
  while (end < s_.size()) {
    size_t len;
    if (!IsNameContinue(DecodeAt(s_, end, &len))) break;
    end += len;
  }
  // The first character is a name start, hence also a continuation.
  const std::string_view name = s_.substr(pos_, end - pos_);
  Token t;
  // Keywords match case-insensitively; any other name keeps its spelling as written.
  if (!KeywordOf(name, &t.kind)) {
    t.kind = TokKind::kIdent;
    t.text = std::string(name);
  }
  pos_ = end;
  out->push_back(std::move(t));
}

// ---------------------------------------------------------------------------
// Parser

using ExprPtr = std::unique_ptr<FilterExpr>;

// Builds a balanced tree over a chain of operands joined by one operator.
// Because and/or are associative and evaluation is pure, the result is that
// of the left-associative reading, but the tree is only log2(n) deep: a
// 100,000-term chain must not recurse 100,000 frames deep when evaluated or
// destroyed. Operand order is kept, so short-circuiting still goes left to
// right.
ExprPtr JoinBalanced(FilterExpr::Kind kind, std::vector<ExprPtr> items) {
  // Each pass pairs neighbours and carries an odd last item up unchanged. Example: a b c d e
  // becomes (ab) (cd) e, then ((ab)(cd)) e, then one root, three levels deep. items must not be
  // empty, and Or and And always supply at least one.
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
    items.resize(out);
  }
  return std::move(items.front());
}

// Recursive descent over the tokens: or binds loosest, then and, then not and parentheses, then a
// single field comparison. err_ holds the message from Fail, and every caller passes the resulting
// null or false up unchanged.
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

  const Token* Peek() const { return pos_ < toks_.size() ? &toks_[pos_] : nullptr; }
  const Token* Next() { return pos_ < toks_.size() ? &toks_[pos_++] : nullptr; }
  bool PeekIs(TokKind k) const { return Peek() != nullptr && Peek()->kind == k; }
  ExprPtr Fail(std::string message) {
    err_ = std::move(message);
    return nullptr;
  }

  // Held by reference, so the token vector must outlive the parser.
  const std::vector<Token>& toks_;
  size_t pos_ = 0;
  int depth_ = 0;  // enclosing not/parentheses
  std::string err_;
};

ExprPtr Parser::ParseAll(std::string* err) {
  ExprPtr e = Or();
  // Any leftover token, such as a stray ) or two comparisons with no operator between them, is an
  // error. The reported position is a token index, not a byte offset.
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
  // Anything other than not or an opening parenthesis goes straight to a comparison.
  const bool is_not = PeekIs(TokKind::kNot);
  if (!is_not && !PeekIs(TokKind::kLParen)) return Comparison();
  // Each level costs a few stack frames; the bound keeps hostile input from
  // exhausting the stack.
  if (depth_ >= kMaxFilterDepth) return Fail("expression nested too deeply");
  // The depth counts both not chains and parenthesis nesting, and it is restored on every path
  // below, failures included.
  ++depth_;
  Next();
  ExprPtr e;
  if (is_not) {
    // not applies to the next unary term only: not a == 1 and b == 2 negates just the first
    // comparison.
    ExprPtr inner = Unary();
    if (inner != nullptr) {
      e = std::make_unique<FilterExpr>();
      e->kind = FilterExpr::Kind::kNot;
      e->left = std::move(inner);
    }
  } else {
    e = Or();
    // The inner or-chain must be followed by the closing parenthesis.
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
  // A not after the field name negates in, like, is_null, contain_all, has_prefix and has_suffix.
  // With a comparison operator it falls to the error below, so a not == 1 fails.
  if (PeekIs(TokKind::kNot)) {
    e->negated = true;
    Next();
  }
  const Token* t = Next();
  // End of input maps to kComma, which no branch accepts, so the error reads got None.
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
    // is_null takes no argument.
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
  // The helper has already recorded its message through Fail.
  if (!ok) return nullptr;
  return e;
}

bool Parser::ParseLiteral(Literal* out) {
  const Token* t = Next();
  // End of input again maps to kComma and falls to the default error.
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

bool Parser::ParseList(std::vector<Literal>* out) {
  const Token* open = Next();
  if (open == nullptr || open->kind != TokKind::kLBracket) {
    Fail("expected LBracket, got " + DisplayFound(open));
    return false;
  }
  // An empty list is allowed. A trailing comma is not, because a literal must follow every comma.
  if (PeekIs(TokKind::kRBracket)) {
    Next();
    return true;
  }
  for (;;) {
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
  // Example: like 5 fails with the given message, while like ) fails with expected literal.
  Literal lit;
  if (!ParseLiteral(&lit)) return false;
  if (lit.kind != Literal::Kind::kString) {
    Fail(message);
    return false;
  }
  *out = std::move(lit.str);
  return true;
}

// ---------------------------------------------------------------------------
// Evaluation

// A field reference resolved against a document: the stored value, the id
// (which is not a JSON value in the document), or missing.
struct Operand {
  // Resolve sets at most one of these; when both are null the field is absent.
  const json::Value* value = nullptr;
  const std::string_view* id = nullptr;

  bool missing() const { return value == nullptr && id == nullptr; }
  // Only meaningful for a present operand, since value is read without a null check.
  bool is_string() const { return id != nullptr || value->is_string(); }
  std::string_view str() const { return id != nullptr ? *id : value->as_string(); }
};

Operand Resolve(const std::string& field, const FilterTarget& doc) {
  Operand o;
  // The field name id always refers to the document id and never to a stored field, so it is never
  // missing and is always a string.
  if (field == "id") {
    o.id = &doc.id();
  } else {
    o.value = doc.Find(field);
  }
  return o;
}

// The equality of `==`, for a present operand. Integers compare as doubles.
bool LiteralEquals(const Literal& lit, const Operand& o) {
  // The id equals only a string literal with identical bytes.
  if (o.id != nullptr) return lit.kind == Literal::Kind::kString && lit.str == *o.id;
  const json::Value& v = *o.value;
  switch (lit.kind) {
    case Literal::Kind::kNumber:
      // Plain double equality, so 0 equals -0 and NaN equals nothing.
      return v.is_number() && v.number() == lit.num;
    case Literal::Kind::kString:
      return v.is_string() && v.as_string() == lit.str;
    case Literal::Kind::kBool:
      return v.is_bool() && v.as_bool() == lit.boolean;
    case Literal::Kind::kNull:
      return v.is_null();
  }
  return false;
}

// Gt/Ge/Lt/Le: numbers with numbers (NaN compares false), strings with
// strings by bytes; every other pairing is false.
bool Ordered(CompareOp op, const Literal& lit, const Operand& o) {
  int cmp;
  // A number literal never orders against the id, which is a string.
  if (lit.kind == Literal::Kind::kNumber && o.id == nullptr && o.value->is_number()) {
    const double a = o.value->number(), b = lit.num;
    if (std::isnan(a) || std::isnan(b)) return false;
    cmp = a < b ? -1 : a > b ? 1 : 0;
  } else if (lit.kind == Literal::Kind::kString && o.is_string()) {
    // For UTF-8 text, byte order is also code-point order.
    cmp = o.str().compare(lit.str);  // char_traits<char> compares as unsigned bytes
  } else {
    return false;
  }
  switch (op) {
    case CompareOp::kGt:
      return cmp > 0;
    case CompareOp::kGe:
      return cmp >= 0;
    case CompareOp::kLt:
      return cmp < 0;
    case CompareOp::kLe:
      return cmp <= 0;
    default:
      return false;
  }
}

bool EvalCompare(const FilterExpr& e, const Operand& o) {
  // A missing field fails every comparison, so both `a == 1` and `a != 1` are false without a.
  if (o.missing()) return false;
  switch (e.op) {
    case CompareOp::kEq:
      return LiteralEquals(e.literal, o);
    case CompareOp::kNe:
      return !LiteralEquals(e.literal, o);
    default:
      return Ordered(e.op, e.literal, o);
  }
}

bool InList(const std::vector<Literal>& list, const Operand& o) {
  // Arrays and objects never match an in-list.
  if (o.id == nullptr && (o.value->is_array() || o.value->is_object())) return false;
  return std::any_of(list.begin(), list.end(),
                     [&o](const Literal& lit) { return LiteralEquals(lit, o); });
}

// Each literal needs some equal element, so an empty list matches any array. Example: [1, 2]
// against [2, 3, 1] is true, against [1, 3] false.
bool ContainsAll(const std::vector<Literal>& list, const json::Array& items) {
  for (const Literal& lit : list) {
    bool found = std::any_of(items.begin(), items.end(), [&lit](const json::Value& item) {
      return LiteralEquals(lit, Operand{&item, nullptr});
    });
    if (!found) return false;
  }
  return true;
}

bool EvalLeaf(const FilterExpr& e, const FilterTarget& doc) {
  const Operand o = Resolve(e.field, doc);
  if (e.kind == FilterExpr::Kind::kCompare) return EvalCompare(e, o);
  if (e.kind == FilterExpr::Kind::kIsNull) {
    // True for a missing field or a stored null, never for the id; negation flips it.
    return (o.missing() || (o.value != nullptr && o.value->is_null())) != e.negated;
  }
  // A missing field is a non-match for these operators, which negation turns true, so `a not like
  // 'x%'` selects documents without a.
  if (o.missing()) return e.negated;
  bool match = false;
  switch (e.kind) {
    case FilterExpr::Kind::kIn:
      match = InList(e.list, o);
      break;
    case FilterExpr::Kind::kLike:
      match = o.is_string() && LikeMatch(e.text, o.str());
      break;
    case FilterExpr::Kind::kContainAll:
      match = o.id == nullptr && o.value->is_array() && ContainsAll(e.list, o.value->as_array());
      break;
    case FilterExpr::Kind::kHasPrefix:
      // substr stops at the value's end, so a shorter value never matches and an empty prefix
      // matches every string.
      match = o.is_string() && o.str().substr(0, e.text.size()) == e.text;
      break;
    case FilterExpr::Kind::kHasSuffix:
      // The size check keeps the subtraction from wrapping.
      match = o.is_string() && o.str().size() >= e.text.size() &&
              o.str().substr(o.str().size() - e.text.size()) == e.text;
      break;
    default:
      break;
  }
  return match != e.negated;
}

// Both % and * match any run of characters, including none.
bool IsStar(char c) { return c == '%' || c == '*'; }

}  // namespace

// The whole text is lexed before parsing begins, so a lexical error is reported first; both kinds
// of message get the same prefix.
Result<std::unique_ptr<FilterExpr>> ParseFilter(std::string_view text) {
  std::vector<Token> tokens;
  std::string err;
  if (!Lexer(text).Run(&tokens, &err)) return Status::InvalidArgument("invalid filter: " + err);
  ExprPtr e = Parser(tokens).ParseAll(&err);
  if (e == nullptr) return Status::InvalidArgument("invalid filter: " + err);
  return e;
}

// True for empty text and for text made only of White_Space characters; a stray byte decodes as
// U+FFFD, which is not whitespace.
bool IsBlankFilter(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len;
    if (!IsWhitespace(DecodeAt(text, i, &len))) return false;
    i += len;
  }
  return true;
}

// and/or short-circuit left to right, and all other kinds are leaves.
bool EvalFilter(const FilterExpr& e, const FilterTarget& doc) {
  switch (e.kind) {
    case FilterExpr::Kind::kAnd:
      return EvalFilter(*e.left, doc) && EvalFilter(*e.right, doc);
    case FilterExpr::Kind::kOr:
      return EvalFilter(*e.left, doc) || EvalFilter(*e.right, doc);
    case FilterExpr::Kind::kNot:
      return !EvalFilter(*e.left, doc);
    default:
      return EvalLeaf(e, doc);
  }
}

// Wildcard match over Unicode scalar values, walking the UTF-8 bytes: the
// wildcards are ASCII, and two valid UTF-8 characters are equal exactly when
// their byte sequences are.
bool LikeMatch(std::string_view p, std::string_view t) {
  // Greedy matching with one backtrack point. Example: a%c against abc matches a, records the star
  // at text offset 1, then b mismatches c. The star grows to cover b, then c matches and the
  // pattern ends, so the result is true.
  size_t i = 0, j = 0;
  bool star = false;
  size_t star_i = 0, star_j = 0;
  while (j < t.size()) {
    if (i < p.size() && IsStar(p[i])) {
      while (i < p.size() && IsStar(p[i])) ++i;
      // A trailing run of stars matches whatever text remains.
      if (i == p.size()) return true;
      star = true;
      star_i = i;
      star_j = j;
      continue;
    }
    if (i < p.size()) {
      const size_t tl = CharLen(t, j);
      // _ matches exactly one whole text character, however many bytes it takes.
      if (p[i] == '_') {
        i += 1;
        j += tl;
        continue;
      }
      const size_t pl = CharLen(p, i);
      // There is no escape: any other pattern character, backslash included, must equal the text
      // character byte for byte.
      if (pl == tl && p.compare(i, pl, t, j, tl) == 0) {
        i += pl;
        j += tl;
        continue;
      }
    }
    // With no earlier star, a mismatch is final; otherwise the star takes one more text character
    // and matching restarts just after the star.
    if (!star) return false;
    star_j += CharLen(t, star_j);
    i = star_i;
    j = star_j;
  }
  while (i < p.size() && IsStar(p[i])) ++i;
  return i == p.size();
}

CompiledFilter CompiledFilter::Compile(const std::optional<std::string>& text) {
  CompiledFilter f;
  // No text means no filter, and such a filter matches everything.
  if (!text.has_value()) return f;
  auto parsed = ParseFilter(*text);
  // A parse failure yields a filter that matches nothing, and the error message is discarded.
  if (!parsed.ok()) {
    f.kind_ = Kind::kInvalid;
    return f;
  }
  f.kind_ = Kind::kExpr;
  // Copies of the CompiledFilter share this tree through the shared_ptr.
  f.expr_ = std::shared_ptr<const FilterExpr>(std::move(parsed).value());
  return f;
}

bool CompiledFilter::Matches(const FilterTarget& doc) const {
  switch (kind_) {
    case Kind::kNone:
      return true;
    case Kind::kInvalid:
      return false;
    case Kind::kExpr:
      return EvalFilter(*expr_, doc);
  }
  return false;
}

bool MatchesEqualityMap(const FilterTarget& doc, const NameMap<json::Value>& eq) {
  // An empty map matches any document; a non-empty map never matches an empty document.
  if (eq.empty()) return true;
  if (doc.empty()) return false;
  for (const auto& [name, want] : eq) {
    const json::Value* have = doc.Find(name);
    // Value equality keeps number kinds apart (5 != 5.0); both sides are
    // canonical, so objects compare member by member in key order.
    if (have == nullptr || !(*have == want)) return false;
  }
  return true;
}

bool MatchesFilter(const FilterTarget& doc, const NameMap<json::Value>* eq,
                   const CompiledFilter& f) {
  // A null map adds no constraint, and the equality map is checked before the compiled filter.
  if (eq != nullptr && !MatchesEqualityMap(doc, *eq)) return false;
  return f.Matches(doc);
}

}  // namespace tarn::query
