/*
 * Turns filter text into tokens in one left-to-right pass. Run skips whitespace and dispatches on
 * the character at pos_ to Operator, String, Number or Name, each of which consumes its
 * characters, advances pos_ and appends one token; Run emits single-character punctuation itself.
 * The first failure stops the pass with a message in *err, leaving the tokens read so far in *out.
 * Keywords are recognized case-insensitively after a whole name is scanned, so a keyword spelling
 * never becomes an identifier token. IsBlankFilter uses the same whitespace rule, so text it calls
 * blank lexes to no tokens.
 */
#include "core/filter/lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/base/utf8.h"
#include "core/filter/chars.h"

namespace tarn::query {

namespace filter_internal {

namespace {

struct Keyword {
  const char* word;
  TokKind kind;
};

// Every entry is at most 11 bytes ("contain_all"), which is the length at which KeywordOf gives up
// early.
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
    // Only ASCII reaches this point, so adding 32 to A-Z is the whole lowering: "AnD" becomes
    // "and".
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

// Rust's f64 parse of a run of digits and dots: one dot at most ("1." is
// 1.0); runs too long for a double overflow to infinity or underflow to zero.
bool ParseNumberRun(std::string_view run, double* out) {
  // Checked up front because the out-of-range branch below returns without looking at how much of
  // the run from_chars consumed.
  if (std::count(run.begin(), run.end(), '.') > 1) return false;
  auto res = std::from_chars(run.data(), run.data() + run.size(), *out);
  // from_chars leaves *out untouched when the value is out of range, so it is chosen here from the
  // integer part: a non-zero digit before the dot means overflow (a 400-digit "1000…" gives
  // infinity), otherwise underflow ("0.000…01" with 400 zeros gives 0).
  if (res.ec == std::errc::result_out_of_range) {
    const bool neg = run.front() == '-';
    // With no dot, find returns npos and substr clamps the oversized count to the rest of the run.
    const std::string_view int_part = run.substr(neg ? 1 : 0, run.find('.') - (neg ? 1 : 0));
    const bool big = int_part.find_first_not_of('0') != std::string_view::npos;
    *out = big ? HUGE_VAL : 0.0;
    if (neg) *out = -*out;
    return true;
  }
  // Otherwise every byte of the run must be consumed.
  return res.ec == std::errc() && res.ptr == run.data() + run.size();
}

}  // namespace

bool Lexer::Run(std::vector<Token>* out, std::string* err) {
  while (pos_ < s_.size()) {
    size_t len;
    const char32_t c = DecodeAt(s_, pos_, &len);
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
        // A '-' starts a number only when an ASCII digit follows, so "-5" is one negative literal;
        // Peek yields '\0' past the end, which is no digit.
        if (IsAsciiDigit(c) || (c == '-' && IsAsciiDigit(static_cast<unsigned char>(Peek(1))))) {
          if (!Number(out, err)) return false;
        } else if (IsNameStart(c)) {
          Name(out);
        } else {
          *err = "unexpected character: ";
          AppendUtf8(err, c);
          return false;
        }
        continue;
    }
    // Punctuation tokens are one byte, so pos_ advances by one.
    out->emplace_back(punct);
    ++pos_;
  }
  return true;
}

bool Lexer::Operator(char c, std::vector<Token>* out, std::string* err) {
  const char next = Peek(1);
  Token t;
  // '&' and '|' exist only doubled: "&&" is and, "||" is or, and a single one is an error.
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
  size_t i = pos_ + 1;
  // Walks bytes: the quote is ASCII, so its byte cannot occur inside a multi-byte UTF-8 character,
  // and only the matching quote closes the literal, so "it's" needs no escape.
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
      // The escaped character is copied with all its bytes; 'it\'s' yields it's.
      const size_t len = CharLen(s_, i);
      t.text.append(s_.substr(i, len));
      i += len;
    } else {
      t.text.push_back(c);
      ++i;
    }
  }
  // Skips the closing quote.
  pos_ = i + 1;
  out->push_back(std::move(t));
  return true;
}

bool Lexer::Number(std::vector<Token>* out, std::string* err) {
  // The first character, a digit or '-', is already known; the run then takes only digits and
  // dots, so in "3-2" the run is "3" and "-2" becomes a second number.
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
  // Keywords carry no text; any other name becomes an identifier with its exact spelling.
  if (!KeywordOf(name, &t.kind)) {
    t.kind = TokKind::kIdent;
    t.text = std::string(name);
  }
  pos_ = end;
  out->push_back(std::move(t));
}

}  // namespace filter_internal

using filter_internal::DecodeAt;
using filter_internal::IsWhitespace;

// Empty text counts as blank: the loop never runs.
bool IsBlankFilter(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len;
    if (!IsWhitespace(DecodeAt(text, i, &len))) return false;
    i += len;
  }
  return true;
}

}  // namespace tarn::query
