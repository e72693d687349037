/*
 * Turns a query string into terms and uses them in two ways. IndexedTerms flattens the terms into
 * tokens and a required-all flag for an indexed search. TextMatchScore tokenizes a field's text
 * and scores each term against it directly. Both read the signs in SplitQueryString's output the
 * same way, and a match string, when given, is used instead of the query string.
 */
#include "core/text/fts_query.h"

#include <algorithm>
#include <unordered_set>

#include "core/text/tokenizer.h"
#include "core/text/unicode.h"

namespace tarn::text {

std::vector<std::string> SplitQueryString(std::string_view text) {
  std::vector<std::string> terms;
  std::string term;
  char sign = 0;
  bool quoted = false;
  // Moves the term out and clears it for reuse; an empty term is never emitted, so every returned
  // term has at least one byte.
  auto emit = [&] {
    if (!term.empty()) terms.push_back(std::move(term));
    term.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = DecodeUtf8(text, &pos);
    if (c == '"') {
      if (quoted) {
        emit();
      } else if (sign != 0) {
        term.push_back(sign);
        sign = 0;
      }
      quoted = !quoted;
      continue;
    }
    // Bytes that do not decode never split a term; the append below copies each character's raw
    // bytes, so they pass through unchanged.
    if (!quoted && c != kInvalidScalar && IsWhitespace(c)) {
      emit();
      continue;
    }
    // A sign is held only when nothing precedes it in the term; inside a term, as in a-b, it stays
    // text.
    if (!quoted && (c == '+' || c == '-') && term.empty()) {
      sign = static_cast<char>(c);
      continue;
    }
    if (sign != 0) {
      term.push_back(sign);
      sign = 0;
    }
    term.append(text.substr(start, pos - start));
  }
  emit();
  return terms;
}

FtsTerms IndexedTerms(std::string_view tokenizer, const std::optional<std::string>& query_string,
                      const std::optional<std::string>& match_string, bool and_operator) {
  FtsTerms out;
  if (match_string) {
    out.terms = Tokenize(tokenizer, *match_string);
    out.all_terms = and_operator;
    return out;
  }
  if (!query_string) return out;
  for (const std::string& term : SplitQueryString(*query_string)) {
    std::string_view body = term;
    // Any term whose text starts with '-' is left out, including a quoted one such as "-x", whose
    // sign is plain text.
    if (body.front() == '-') continue;
    if (body.front() == '+') {
      out.all_terms = true;
      body.remove_prefix(1);
    }
    std::vector<std::string> tokens = Tokenize(tokenizer, body);
    out.terms.insert(out.terms.end(), std::make_move_iterator(tokens.begin()),
                     std::make_move_iterator(tokens.end()));
  }
  return out;
}

namespace {

struct DocTokens {
  std::vector<std::string> list;
  std::unordered_set<std::string_view> set;
};

bool TermMatches(const DocTokens& doc, std::string_view term) {
  const std::vector<std::string> tokens = TokenizeStandard(term);
  // A term of no tokens, such as one of punctuation only, never matches, so under '+' it makes the
  // score 0.
  if (tokens.empty()) return false;
  if (tokens.size() == 1) return doc.set.count(tokens[0]) != 0;
  return std::search(doc.list.begin(), doc.list.end(), tokens.begin(), tokens.end()) !=
         doc.list.end();
}

}  // namespace

double TextMatchScore(std::string_view text, const std::optional<std::string>& query_string,
                      const std::optional<std::string>& match_string, bool and_operator) {
  if (!match_string && !query_string) return 0.0;
  DocTokens doc;
  doc.list = TokenizeStandard(text);
  // The set's views point into `list`, so `list` must not change after this.
  doc.set.insert(doc.list.begin(), doc.list.end());
  if (match_string) {
    const std::vector<std::string> m = TokenizeStandard(*match_string);
    if (m.empty()) return 0.0;
    size_t hits = 0;
    // Repeated query tokens each count: "a a b" against "a c" gives 2 hits, and with
    // `and_operator` 2 < 3 gives 0.
    for (const std::string& t : m) hits += doc.set.count(t);
    if (and_operator && hits < m.size()) return 0.0;
    return static_cast<double>(hits);
  }
  size_t score = 0;
  for (const std::string& term : SplitQueryString(*query_string)) {
    std::string_view body = term;
    const char sign = body.front() == '+' || body.front() == '-' ? body.front() : 0;
    if (sign != 0) {
      body.remove_prefix(1);
      // A sign alone is skipped, neither required nor excluding.
      if (body.empty()) continue;
    }
    const bool matches = TermMatches(doc, body);
    if (sign == '+') {
      if (!matches) return 0.0;
      ++score;
    } else if (sign == '-') {
      if (matches) return 0.0;
    } else if (matches) {
      ++score;
    }
  }
  return static_cast<double>(score);
}

}  // namespace tarn::text
