// A build over many documents on the worker pool against the same
// documents added one by one: the same JSON form, the same answers, and the
// same state underneath, which later writes would show (term numbers given
// out again, sequence numbers, purges).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/json/writer.h"
#include "core/text/fts_index.h"
#include "core/text/tokenizer.h"

namespace tarn::text {
namespace {

// Text that every tokenizer has something to say about: ASCII words in both
// cases, digits, punctuation, every control character (NUL included) and
// the six white-space characters, some documents with accented Latin, Greek
// capitals, CJK, a dotted capital I, non-ASCII white space or ill-formed
// UTF-8, and now and then an empty document.
class Texts {
 public:
  explicit Texts(uint32_t seed) : rng_(seed) {}

  std::string Next() {
    std::string text;
    const bool unicode = rng_() % 5 == 0;
    const size_t words = rng_() % 12 == 0 ? 0 : 1 + rng_() % 60;
    for (size_t i = 0; i < words; ++i) {
      text += Word(unicode);
      text += Separator(unicode);
    }
    return text;
  }

 private:
  std::string Word(bool unicode) {
    static const char* kWords[] = {"the", "The", "THE",     "index",  "Index2",   "x",
                                   "42",  "a_b", "o'clock", "e-mail", "tab\tbed", "nul\0x"};
    static const char* kUnicode[] = {"caf\xC3\xA9",
                                     "CAF\xC3\x89",
                                     "\xCE\xA3\xCE\x91\xCE\xA3",
                                     "\xE4\xB8\xAD\xE6\x96\x87",
                                     "\xC4\xB0stanbul",
                                     "bad\xFF",
                                     "half\xE4\xB8",
                                     "nbsp\xC2\xA0sep"};
    if (unicode && rng_() % 3 == 0) return kUnicode[rng_() % std::size(kUnicode)];
    const uint32_t pick = rng_() % (std::size(kWords) + 6);
    if (pick == std::size(kWords) - 1) return std::string("nul\0x", 5);
    if (pick < std::size(kWords)) return kWords[pick];
    // A rare word: its own, or random bytes of ASCII.
    std::string w;
    const size_t n = 1 + rng_() % 8;
    for (size_t i = 0; i < n; ++i) {
      w.push_back(static_cast<char>(pick % 2 == 0 ? 'a' + rng_() % 26 : rng_() % 128));
    }
    return w;
  }
  std::string Separator(bool unicode) {
    static const char* kSeps[] = {" ", "  ", "\n", "\t", "\r\n", "\v", "\f", ", ", ".", "-"};
    if (unicode && rng_() % 10 == 0) return "\xE3\x80\x80";  // ideographic space
    return kSeps[rng_() % std::size(kSeps)];
  }

  std::mt19937 rng_;
};

std::string JsonOf(const FtsIndex& index, const std::vector<std::string>& ids) {
  std::string out;
  json::Writer w(&out, true);
  index.Write(w, [&](DocRef d) -> std::string_view { return ids[d]; });
  return out;
}

// Long texts: the first difference, not a diff of megabytes.
void ExpectSameText(const std::string& got, const std::string& want) {
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) return;
  const size_t at = static_cast<size_t>(g - got.begin());
  const size_t from = at < 80 ? 0 : at - 80;
  ADD_FAILURE() << "texts differ at byte " << at << " of " << got.size() << " / " << want.size()
                << ":\n"
                << got.substr(from, 160) << "\n---\n"
                << want.substr(from, 160);
}

void ExpectSameSearches(const FtsIndex& a, const FtsIndex& b, const std::vector<std::string>& ids,
                        const std::string& tokenizer) {
  auto id_of = [&](DocRef d) -> std::string_view { return ids[d]; };
  for (const char* q :
       {"the", "the index", "x 42 caf\xC3\xA9", "nul", "\xE4\xB8\xAD\xE6\x96\x87"}) {
    const std::vector<std::string> terms = Tokenize(tokenizer, q);
    for (bool all : {false, true}) {
      const auto ha = a.Search(terms, all, 20, nullptr, id_of);
      const auto hb = b.Search(terms, all, 20, nullptr, id_of);
      ASSERT_EQ(ha.size(), hb.size()) << q;
      for (size_t i = 0; i < ha.size(); ++i) {
        EXPECT_EQ(ha[i].doc, hb[i].doc) << q;
        EXPECT_EQ(ha[i].score, hb[i].score) << q;
      }
    }
  }
}

TEST(FtsBuild, ManyDocumentsBuildAsOneByOne) {
  for (const std::string tokenizer : {"standard", "whitespace", "jieba"}) {
    SCOPED_TRACE(tokenizer);
    Texts texts(tokenizer.size());
    // Several megabytes, so the build cuts many parts; documents by sparse
    // numbers, not in numeric order.
    const size_t n = tokenizer == "jieba" ? 4000 : 16000;
    std::vector<std::string> text(n);
    std::vector<std::pair<DocRef, std::string_view>> docs;
    std::vector<std::string> ids(3 * n + 7);
    for (size_t i = 0; i < n; ++i) {
      text[i] = texts.Next();
      const DocRef d = static_cast<DocRef>((i * 7919) % n * 3 + 5);
      docs.emplace_back(d, text[i]);
      ids[d] = "doc" + std::to_string(d % 1000);
    }
    FtsIndex built = FtsIndex::Build(tokenizer, docs);
    FtsIndex added(tokenizer);
    for (const auto& [d, t] : docs) added.Add(d, t);
    ExpectSameText(JsonOf(built, ids), JsonOf(added, ids));
    ExpectSameSearches(built, added, ids, tokenizer);

    // The same writes on both: removals free term numbers and purge dead
    // documents, new documents take the numbers given back.
    std::mt19937 rng(11);
    for (size_t i = 0; i < n; ++i) {
      const auto& [d, t] = docs[i];
      if (rng() % 3 == 0) {
        built.Remove(d);
        added.Remove(d);
      }
    }
    for (size_t i = 0; i < n / 4; ++i) {
      const DocRef d = docs[rng() % n].first;
      text.push_back(texts.Next() + " fresh" + std::to_string(i % 50));
      built.Add(d, text.back());
      added.Add(d, text.back());
    }
    ExpectSameText(JsonOf(built, ids), JsonOf(added, ids));
    ExpectSameSearches(built, added, ids, tokenizer);
  }
}

TEST(FtsBuild, SmallEmptyAndRepeatedInputs) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  struct Case {
    std::vector<std::pair<DocRef, std::string_view>> docs;
  } cases[] = {
      {{}},
      {{{1, "one doc"}}},
      {{{2, ""}, {0, "x"}}},
      // A document given twice is indexed anew, as Add does.
      {{{0, "first text"}, {1, "other"}, {0, "second text"}}},
  };
  for (const Case& c : cases) {
    FtsIndex built = FtsIndex::Build("standard", c.docs);
    FtsIndex added("standard");
    for (const auto& [d, t] : c.docs) added.Add(d, t);
    ExpectSameText(JsonOf(built, ids), JsonOf(added, ids));
    EXPECT_EQ(built.doc_count(), added.doc_count());
  }
}

}  // namespace
}  // namespace tarn::text
