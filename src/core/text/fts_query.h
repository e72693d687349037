// The full-text query language: splitting a query string into terms, the
// terms and mode an indexed search uses, and the term-match score of fields
// without an index.
#ifndef TARN_CORE_TEXT_FTS_QUERY_H_
#define TARN_CORE_TEXT_FTS_QUERY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::text {

// Splits on white space outside double quotes; a quote toggles quoting and
// ends the term; a '+' or '-' that starts a term outside quotes is held and
// prefixed to the term's first character (a later sign replaces it, white space
// keeps it, a sign alone at the end is dropped). `+fast "vector db" -slow a-b` gives "+fast",
// "vector db", "-slow" and "a-b".
std::vector<std::string> SplitQueryString(std::string_view text);

struct FtsTerms {
  std::vector<std::string> terms;  // tokens, repeats kept
  bool all_terms = false;
};

// What an indexed search looks for. A match string gives its tokens, all of
// them required when `and_operator`. A query string gives the tokens of its
// terms: "-x" terms are left out, a "+x" term gives the tokens of x and makes
// every term required; `and_operator` does not apply to it.
FtsTerms IndexedTerms(std::string_view tokenizer, const std::optional<std::string>& query_string,
                      const std::optional<std::string>& match_string, bool and_operator);

// The score of a field without an index ("standard" tokens throughout): a
// match string scores the number of its tokens found in the text (0 when
// `and_operator` and one is missing); a query string scores its "+x" terms
// plus the other terms that match, 0 when a "+x" term is missing or a "-x"
// term matches. A term of several tokens matches as a contiguous run.
double TextMatchScore(std::string_view text, const std::optional<std::string>& query_string,
                      const std::optional<std::string>& match_string, bool and_operator);

}  // namespace tarn::text

#endif  // TARN_CORE_TEXT_FTS_QUERY_H_
