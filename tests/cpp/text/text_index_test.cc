// The inverted and full-text index structures on their own: value keys,
// per-document maintenance, BM25 against the formula, ordering, the query
// language, and the JSON forms.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text/fts_index.h"
#include "core/text/fts_query.h"
#include "core/text/inverted_index.h"
#include "core/text/tokenizer.h"
#include "fixtures.h"

namespace tarn::text {
namespace {

using tarn::testing::J;

TEST(ValueKey, EveryKindHasItsOwnKey) {
  // The key is a std::string so the null case's leading NUL byte is kept; a const char* field
  // would end at that byte. Each scalar key is a kind byte followed by the written text (\0 for
  // null, \1 for booleans, \2 for numbers, \3 for strings), so 5 and 5.0 stay apart. Arrays and
  // objects carry no kind byte, and object members come out sorted by name.
  struct Case {
    const char* json;
    std::string key;
  } cases[] = {
      {"null", std::string("\0null", 5)},
      {"true", "\1true"},
      {"false", "\1false"},
      {"5",
       "\2"
       "5"},
      {"5.0",
       "\2"
       "5.0"},
      {"-3", "\2-3"},
      {"0.5",
       "\2"
       "0.5"},
      {"\"ab\"",
       "\3"
       "ab"},
      {"\"\"", "\3"},
      {"[1,\"a\"]", "[1,\"a\"]"},
      {"{\"b\":1,\"a\":[]}", "{\"a\":[],\"b\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueKey(J(c.json)), c.key) << c.json;
}

// Takes its argument by value and returns it sorted, so comparisons do not depend on the order in
// which docs() or Search lists documents with equal standing.
std::vector<DocRef> Sorted(std::vector<DocRef> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(InvertedIndex, DocumentsMoveBetweenKeysAndEmptyKeysGo) {
  InvertedIndex index;
  index.Add(0, J("1"));
  index.Add(1, J("1"));  // two documents (say, sharing an id) under one key
  index.Add(2, J("2"));
  // Find returns a key handle, or kNoKey when no document holds that value.
  const uint32_t one = index.Find(J("1"));
  ASSERT_NE(one, InvertedIndex::kNoKey);
  EXPECT_EQ(Sorted(index.docs(one)), (std::vector<DocRef>{0, 1}));
  // The key for 1.0 differs from the key for 1 (see ValueKey), so this lookup misses even though
  // both are numerically equal.
  EXPECT_EQ(index.Find(J("1.0")), InvertedIndex::kNoKey);

  // Adding a document that is already indexed moves it: it leaves key 1 and joins key 2.
  index.Add(0, J("2"));  // document 0 changes its value
  EXPECT_EQ(index.docs(index.Find(J("1"))), (std::vector<DocRef>{1}));
  EXPECT_EQ(Sorted(index.docs(index.Find(J("2")))), (std::vector<DocRef>{0, 2}));
  EXPECT_TRUE(index.Holds(1, index.Find(J("1"))));
  EXPECT_FALSE(index.Holds(0, index.Find(J("1"))));

  // Removing document 1 empties key 1, which is dropped. That leaves only key 2, so key_count is
  // 1. The repeated and unknown removals must change nothing.
  index.Remove(1);
  index.Remove(1);  // not indexed: nothing
  index.Remove(7);
  EXPECT_EQ(index.Find(J("1")), InvertedIndex::kNoKey);
  EXPECT_EQ(index.key_count(), 1u);
  index.Add(5, J("\"x\""));  // a freed key handle is reused cleanly
  EXPECT_EQ(index.docs(index.Find(J("\"x\""))), (std::vector<DocRef>{5}));
  // Reusing the freed handle for "x" must not disturb the documents under key 2.
  EXPECT_EQ(Sorted(index.docs(index.Find(J("2")))), (std::vector<DocRef>{0, 2}));
}

TEST(InvertedIndex, JsonFormSortsIdsOnceAndReadsBothForms) {
  InvertedIndex index(true);
  const std::vector<std::string> ids = {"b", "a", "a", "c"};
  index.Add(0, J("1"));
  index.Add(1, J("1"));
  index.Add(2, J("1"));  // "a" again: written once
  index.Add(3, J("\"s\""));
  std::string out;
  json::Writer w(&out);
  index.Write(w, [&](DocRef d) -> std::string_view { return ids[d]; });
  EXPECT_EQ(out,
            "{\"eq_map\":{\"\\u00021\":[\"a\",\"b\"],\"\\u0003s\":[\"c\"]},"
            "\"range_enabled\":true}");

  // The reader accepts the object form, the two-element array form [eq_map, range_enabled], and an
  // object with members reordered or unknown ("x"). It rejects a missing or repeated member, a
  // short array and a non-string id.
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {out, ""},
      {"[{\"\\u00021\":[\"a\",\"b\"],\"\\u0003s\":[\"c\"]},true]", ""},
      {"{\"range_enabled\":true,\"x\":1,\"eq_map\":{\"\\u00021\":[\"a\",\"b\"],"
       "\"\\u0003s\":[\"c\"]}}",
       ""},
      {"{\"eq_map\":{}}", "missing field `range_enabled`"},
      {"{\"eq_map\":{},\"range_enabled\":true,\"eq_map\":{}}", "duplicate field `eq_map`"},
      {"[{}]", "invalid length 1"},
      {"{\"eq_map\":{\"k\":[1]},\"range_enabled\":true}", "invalid type"},
  };
  for (const Case& c : cases) {
    json::Reader r(c.text);
    InvertedIndexRecord rec;
    const bool ok = ReadInvertedIndexRecord(r, &rec);
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << c.text << ": " << r.error();
      EXPECT_TRUE(rec.range_enabled);
      // Copying into a std::map makes the comparison independent of the order of eq_map entries in
      // the record.
      std::map<std::string, std::vector<std::string>> got(rec.eq_map.begin(), rec.eq_map.end());
      EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{{"\2"
                                                                       "1",
                                                                       {"a", "b"}},
                                                                      {"\3s", {"c"}}}));
    } else {
      // Only a substring of the reader's message is checked, so the surrounding text may vary.
      EXPECT_FALSE(ok) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// ---- BM25 ----

// The ranking formula evaluated on its own from plain counts.
double Bm25(const std::vector<std::vector<std::string>>& docs, size_t doc,
            const std::vector<std::string>& terms) {
  // n is the number of documents; the average length below is taken over all of them.
  const double n = static_cast<double>(docs.size());
  double total = 0;
  for (const auto& d : docs) total += static_cast<double>(d.size());
  // The average goes through float and is floored at 1, matching the float that the index keeps
  // (avg_doc_len). Example: lengths 4, 3, 2, 8 and 1 give 18/5 = 3.6, stored as the nearest float.
  const double avgdl = std::max(static_cast<double>(static_cast<float>(total / n)), 1.0);
  const double dl = static_cast<double>(docs[doc].size());
  double score = 0;
  for (const std::string& t : terms) {
    double df = 0;
    // df counts documents that contain the term at least once, not its occurrences.
    for (const auto& d : docs) df += std::count(d.begin(), d.end(), t) > 0 ? 1 : 0;
    const double tf = static_cast<double>(std::count(docs[doc].begin(), docs[doc].end(), t));
    // A term absent from the document adds nothing, so a document matching no term scores 0. The
    // test expects such documents to be missing from the hits.
    if (tf == 0) continue;
    // The +1 inside the log keeps idf positive even when every document holds the term. k1 is 1.2
    // and b is 0.75. Example: "h" in doc 4 has df = 1 and n = 5, so idf = ln 4 ≈ 1.386. Its
    // denominator is 1 + 1.2·(0.25 + 0.75/3.6) = 1.55, giving a score of about 1.386·2.2/1.55 ≈
    // 1.968.
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
    score += idf * tf * (1.2 + 1) / (tf + 1.2 * (1 - 0.75 + 0.75 * dl / avgdl));
  }
  return score;
}

class FtsTest : public ::testing::Test {
 protected:
  // Documents by number; their ids are "d{n}" unless set otherwise.
  void Add(DocRef d, const std::string& text) {
    // Grows ids_ on demand and fills the default "d{n}" only where it is empty, so ids a test set
    // beforehand are kept.
    if (ids_.size() <= d) ids_.resize(d + 1);
    if (ids_[d].empty()) ids_[d] = "d" + std::to_string(d);
    index_.Add(d, text);
  }
  std::vector<FtsIndex::Hit> Search(const std::vector<std::string>& terms, bool all = false,
                                    uint64_t topk = 100, FtsIndex::Accept accept = nullptr) {
    return index_.Search(terms, all, topk, accept,
                         [this](DocRef d) -> std::string_view { return ids_[d]; });
  }
  std::vector<DocRef> Docs(const std::vector<FtsIndex::Hit>& hits) {
    std::vector<DocRef> out;
    for (const auto& h : hits) out.push_back(h.doc);
    return out;
  }

  // The whitespace tokenizer makes the index's tokens exactly those of TokenizeWhitespace, which
  // the reference formula counts.
  FtsIndex index_{"whitespace"};
  std::vector<std::string> ids_;
};

TEST_F(FtsTest, ScoresFollowTheFormula) {
  const std::vector<std::string> texts = {"a b c a", "b b d", "c e", "a a a a a e f g", "h"};
  std::vector<std::vector<std::string>> tokens;
  for (size_t i = 0; i < texts.size(); ++i) {
    Add(static_cast<DocRef>(i), texts[i]);
    tokens.push_back(TokenizeWhitespace(texts[i]));
  }
  // The queries include an unknown term ("zz"), repeated terms, and a document ("h") that matches
  // only one query.
  const std::vector<std::vector<std::string>> queries = {
      {"a"}, {"a", "b"}, {"e", "e"}, {"a", "zz", "c"}, {"zz"}, {"h", "a", "h"}};
  for (const auto& q : queries) {
    std::map<DocRef, double> got;
    for (const auto& h : Search(q)) got[h.doc] = h.score;
    for (size_t i = 0; i < texts.size(); ++i) {
      const double want = Bm25(tokens, i, q);
      if (want > 0) {
        ASSERT_TRUE(got.count(static_cast<DocRef>(i))) << i;
        // The tolerance is relative to the expected score.
        EXPECT_NEAR(got[static_cast<DocRef>(i)], want, 1e-12 * want) << i;
      } else {
        EXPECT_FALSE(got.count(static_cast<DocRef>(i))) << i;
      }
    }
  }
  // A repeated term counts twice.
  const auto once = Search({"e"});
  const auto twice = Search({"e", "e"});
  ASSERT_EQ(once.size(), twice.size());
  // The loop over query terms sums each occurrence, so a doubled term exactly doubles every score.
  for (size_t i = 0; i < once.size(); ++i) EXPECT_DOUBLE_EQ(twice[i].score, 2 * once[i].score);
}

TEST_F(FtsTest, AllTermsModeIntersects) {
  Add(0, "x y z");
  Add(1, "x z");
  Add(2, "y");
  Add(3, "z x y y");
  // With all set, a document must hold every term. Without it, any one term suffices.
  EXPECT_EQ(Sorted(Docs(Search({"x", "y"}, true))), (std::vector<DocRef>{0, 3}));
  EXPECT_EQ(Sorted(Docs(Search({"x", "y"}))), (std::vector<DocRef>{0, 1, 2, 3}));
  // In all-terms mode a term no document holds empties the result.
  EXPECT_TRUE(Search({"x", "nope"}, true).empty());
  EXPECT_EQ(Sorted(Docs(Search({"x", "nope"}))), (std::vector<DocRef>{0, 1, 3}));
}

// Documents 0 to 3 have identical text and so equal scores; document 4 lacks "same". Ties sort by
// id: "a" (docs 1 and 3, in indexing order), then "b" (doc 2), then "c" (doc 0).
TEST_F(FtsTest, EqualScoresComeInIdOrderThenIndexingOrder) {
  ids_ = {"c", "a", "b", "a", "z"};
  for (DocRef d = 0; d < 5; ++d) index_.Add(d, d == 4 ? "other words" : "same words");
  EXPECT_EQ(Docs(Search({"same"})), (std::vector<DocRef>{1, 3, 2, 0}));
  EXPECT_EQ(Docs(Search({"same"}, false, 2)), (std::vector<DocRef>{1, 3}));
  // A topk of 0 yields no hits.
  EXPECT_TRUE(Search({"same"}, false, 0).empty());
  // The filter sees every candidate that could rank.
  EXPECT_EQ(Docs(Search({"same"}, false, 2, [](DocRef d) { return d != 1; })),
            (std::vector<DocRef>{3, 2}));
}

TEST_F(FtsTest, RemovalTouchesOnlyItsDocument) {
  ids_ = {"A", "A", "B"};  // two documents share an id
  index_.Add(0, "apple pie");
  index_.Add(1, "apple tart");
  index_.Add(2, "pie");
  // Removal goes by DocRef, so document 1 stays even though it shares id "A" with document 0.
  index_.Remove(0);
  EXPECT_EQ(index_.doc_count(), 2u);
  EXPECT_EQ(Docs(Search({"apple"})), (std::vector<DocRef>{1}));
  EXPECT_EQ(Docs(Search({"tart"})), (std::vector<DocRef>{1}));
  EXPECT_EQ(Docs(Search({"pie"})), (std::vector<DocRef>{2}));
  EXPECT_EQ(index_.df("apple"), 1u);
  EXPECT_EQ(index_.df("pie"), 1u);
  // The remaining lengths are 2 ("apple tart") and 1 ("pie"), which average to 1.5.
  EXPECT_FLOAT_EQ(index_.avg_doc_len(), 1.5f);
  index_.Remove(2);
  EXPECT_EQ(index_.df("pie"), 0u);
  EXPECT_EQ(index_.term_count(), 2u);  // "pie" is gone
  // Document 1 ("apple tart") is replaced by "new text". The term count stays 2 and the document
  // count stays 1.
  index_.Add(1, "new text");           // re-adding replaces
  EXPECT_EQ(index_.doc_count(), 1u);
  EXPECT_EQ(index_.term_count(), 2u);
  index_.Remove(1);
  EXPECT_EQ(index_.doc_count(), 0u);
  // An empty index reports an average length of 0 rather than dividing by zero.
  EXPECT_EQ(index_.avg_doc_len(), 0.0f);
  EXPECT_TRUE(Search({"new"}).empty());
}

TEST_F(FtsTest, NumbersRenumberWhenTheyRunOut) {
  // Every write takes a new number; with room for 8 the index must renumber
  // many times over, and answers stay those of a fresh index.
  index_.set_seq_limit_for_testing(8);
  FtsIndex fresh("whitespace");
  const char* texts[] = {"k a", "k b b", "k c", "a b c"};
  // 50 rounds of 4 writes make 200 writes against a limit of 8. Each round rotates which text each
  // document gets.
  for (int round = 0; round < 50; ++round) {
    for (DocRef d = 0; d < 4; ++d) Add(d, texts[(d + round) % 4]);
  }
  // The fresh index receives only the last round's texts (round 49), which are what index_ should
  // now hold.
  for (DocRef d = 0; d < 4; ++d) fresh.Add(d, texts[(d + 49) % 4]);
  for (const auto& q : std::vector<std::vector<std::string>>{{"k"}, {"b"}, {"a", "c"}}) {
    const auto got = Search(q);
    const auto want = fresh.Search(q, false, 100, nullptr,
                                   [this](DocRef d) -> std::string_view { return ids_[d]; });
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].doc, want[i].doc);
      // Scores must match exactly: renumbering may not alter any statistic that feeds the formula.
      EXPECT_EQ(got[i].score, want[i].score);
    }
  }
  std::string out;
  json::Writer w(&out);
  index_.Write(w, [this](DocRef d) -> std::string_view { return ids_[d]; });
  json::Value v;
  std::string error;
  ASSERT_TRUE(json::Parse(out, &v, &error)) << error;
  // After renumbering, the written next_seq has not passed the limit.
  EXPECT_LE(v.Find("next_seq")->as_uint(), 8u);
}

TEST_F(FtsTest, JsonFormNamesDocumentsByIdAndReadsBack) {
  ids_ = {"x", "y", "x"};
  index_.Add(0, "a b a");
  index_.Add(1, "b");
  index_.Add(2, "c");
  std::string out;
  json::Writer w(&out, true);
  index_.Write(w, [this](DocRef d) -> std::string_view { return ids_[d]; });
  json::Value v;
  std::string error;
  ASSERT_TRUE(json::Parse(out, &v, &error)) << error;
  // The written object has exactly these ten members, in this order.
  const char* keys[] = {"tokenizer", "postings",  "post_idx",    "next_seq", "id_to_seq",
                        "seq_to_id", "doc_count", "avg_doc_len", "df",       "doc_lens"};
  ASSERT_EQ(v.as_object().size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(v.as_object()[i].first, keys[i]);
  EXPECT_EQ(json::ToCompact(*v.Find("postings")),
            R"({"a":[["x",2]],"b":[["x",1],["y",1]],"c":[["x",1]]})");
  // post_idx lists sequence numbers, which seq_to_id maps back to ids.
  EXPECT_EQ(json::ToCompact(*v.Find("post_idx")), R"({"a":[0],"b":[0,1],"c":[2]})");
  EXPECT_EQ(json::ToCompact(*v.Find("id_to_seq")), R"({"x":2,"y":1})");  // x: its last document
  EXPECT_EQ(json::ToCompact(*v.Find("seq_to_id")), R"({"0":"x","1":"y","2":"x"})");
  // doc_lens is keyed by id, so x carries 1, the length of its last document "c", not 3 from "a b
  // a".
  EXPECT_EQ(json::ToCompact(*v.Find("doc_lens")), R"({"x":1,"y":1})");
  EXPECT_EQ(json::ToCompact(*v.Find("df")), R"({"a":1,"b":2,"c":1})");
  // (3 + 1 + 1) / 3 is written with float precision.
  EXPECT_EQ(json::ToCompact(*v.Find("avg_doc_len")), "1.6666666");
  EXPECT_EQ(v.Find("doc_count")->as_uint(), 3u);

  json::Reader r(out);
  FtsIndexRecord rec;
  ASSERT_TRUE(ReadFtsIndexRecord(r, &rec)) << r.error();
  EXPECT_EQ(rec.tokenizer, "whitespace");
  ASSERT_EQ(rec.postings.size(), 3u);
  // The record keeps postings in written order, so "b" is second.
  EXPECT_EQ(rec.postings[1].first, "b");
  EXPECT_EQ(rec.postings[1].second,
            (std::vector<std::pair<std::string, uint32_t>>{{"x", 1}, {"y", 1}}));

  // Missing and repeated members, and the array form.
  std::string no_df = out;
  // Renaming the member leaves df missing.
  no_df.replace(no_df.find("\"df\""), 4, "\"dx\"");
  std::string twice = out;
  // "doc_lens" is 10 bytes; replacing it with "df" makes df appear twice.
  twice.replace(twice.find("\"doc_lens\""), 10, "\"df\"");
  struct Case {
    std::string text, error;
  } cases[] = {
      {no_df, "missing field `df`"},
      {twice, "duplicate field `df`"},
      {R"(["t",{},{},0,{},{},0,0.0,{},{}])", ""},
      {R"(["t",{},{},0,{},{},0,0.0,{}])", "invalid length 9"},
      {R"(["t",{"a":[["x"]]},{},0,{},{},0,0.0,{},{}])", "invalid length 1"},
      {R"(["t",{},{},4294967296,{},{},0,0.0,{},{}])", "expected u32"},
  };
  for (const Case& c : cases) {
    json::Reader rr(c.text);
    FtsIndexRecord rec2;
    const bool ok = ReadFtsIndexRecord(rr, &rec2);
    EXPECT_EQ(ok, c.error.empty()) << c.text << ": " << rr.error();
    if (!ok) {
      EXPECT_NE(rr.error().find(c.error), std::string::npos) << rr.error();
    }
  }
}

// ---- Query language ----

TEST(FtsQuery, SplitQueryString) {
  // Quotes group words into one term, and a sign before a quote applies to the whole phrase. A
  // closing quote ends the term, an unclosed quote runs to the end, and a sign with nothing after
  // it is dropped.
  struct Case {
    const char* text;
    std::vector<std::string> terms;
  } cases[] = {
      {"+fast \"vector db\" -slow a-b", {"+fast", "vector db", "-slow", "a-b"}},
      {"", {}},
      {"  \t ", {}},
      {"+ -", {}},       // a sign alone is dropped
      {"+- x", {"-x"}},  // a later sign replaces; white space keeps it
      {"-\"two words\"", {"-two words"}},
      {"ab\"cd ef\"gh", {"abcd ef", "gh"}},
      {"\"unclosed quote", {"unclosed quote"}},
      {"x\u3000y", {"x", "y"}},  // ideographic space
      {"\"+q\"", {"+q"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitQueryString(c.text), c.terms) << c.text;
}

// Match text uses the standard tokenizer, so it is lower-cased and duplicates are kept; there,
// and_operator alone decides all_terms. Query text drops "-" terms and splits phrases and
// hyphenated words. A "+" term turns on all_terms, while and_operator is ignored.
TEST(FtsQuery, IndexedTermsAndMode) {
  struct Case {
    std::optional<std::string> query, match;
    bool and_operator;
    std::vector<std::string> terms;
    bool all;
  } cases[] = {
      {std::nullopt, "Fast fast DB", false, {"fast", "fast", "db"}, false},
      {std::nullopt, "fast db", true, {"fast", "db"}, true},
      {"fast -slow db", std::nullopt, true, {"fast", "db"}, false},  // operator ignored
      {"fast +db", std::nullopt, false, {"fast", "db"}, true},
      {"-only -minus", std::nullopt, false, {}, false},
      {"\"vector db\" x-y", std::nullopt, false, {"vector", "db", "x", "y"}, false},
  };
  for (const Case& c : cases) {
    const FtsTerms t = IndexedTerms("standard", c.query, c.match, c.and_operator);
    EXPECT_EQ(t.terms, c.terms) << c.query.value_or(c.match.value_or(""));
    EXPECT_EQ(t.all_terms, c.all) << c.query.value_or(c.match.value_or(""));
  }
}

// Scores here count the matching query terms: "the THE fox" scores 3 because each occurrence
// counts. A missing "+" term, a present "-" term, or a missing term under and_operator gives 0.
TEST(FtsQuery, TextMatchScore) {
  const std::string text = "The quick brown fox, the lazy dog";
  struct Case {
    std::optional<std::string> query, match;
    bool and_operator;
    double score;
  } cases[] = {
      {std::nullopt, "quick cat", false, 1},
      {std::nullopt, "quick cat", true, 0},
      {std::nullopt, "the THE fox", true, 3},
      {std::nullopt, "", false, 0},
      {std::nullopt, "!!", false, 0},
      {"quick cat", std::nullopt, false, 1},
      {"+quick cat fox", std::nullopt, false, 2},
      {"+cat quick", std::nullopt, false, 0},
      {"quick -dog", std::nullopt, false, 0},
      {"quick -cat", std::nullopt, false, 1},
      {"\"brown fox\"", std::nullopt, false, 1},
      {"\"fox brown\"", std::nullopt, false, 0},  // a phrase is a contiguous run
      {"-only -minus", std::nullopt, false, 0},
      {"+\"lazy dog\" \"+\"", std::nullopt, false, 1},  // a bare sign is ignored
      {std::nullopt, std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    // Exact equality works because every expected score is a whole number.
    EXPECT_EQ(TextMatchScore(text, c.query, c.match, c.and_operator), c.score)
        << c.query.value_or(c.match.value_or("<none>"));
  }
}

}  // namespace
}  // namespace tarn::text
