// The word segmenter, the dict.txt reader and the process-wide slot that
// holds the segmenter. Small dictionaries make the expected routes easy to
// work out by hand; agreement with jieba on a real corpus is checked by
// tests/python/test_text.py.
#include "core/text/segmenter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/text/dictionary.h"
#include "core/text/jieba.h"
#include "fixtures.h"

namespace tarn::text {
namespace {

using Strings = std::vector<std::string>;

// Parses dict.txt text that the test knows to be valid.
std::unique_ptr<Segmenter> FromText(const std::string& text) {
  // Parses the text, then builds from whatever entries came back. A parse failure fails the test
  // but still returns a segmenter, so callers that dereference the result keep running.
  std::vector<DictEntry> entries;
  Status status = ParseDictText(text, &entries);
  EXPECT_TRUE(status.ok()) << status.Display();
  return Segmenter::Build(entries);
}

// The segments are views into the text. Copying them into strings lets the result outlive the text
// and compare directly with the expected Strings.
Strings Cut(const Segmenter& seg, std::string_view text) {
  std::vector<std::string_view> segments;
  seg.Cut(text, &segments);
  return Strings(segments.begin(), segments.end());
}

// 甲 乙 丙 丁: CJK ideographs, so they form blocks.
#define JIA "\u7532"
// Each macro is a string literal, so adjacent ones join at compile time: JIA YI " 5\n" is the dict
// line for the two-character word 甲乙 with frequency 5.
#define YI "\u4E59"
#define BING "\u4E19"
#define DING "\u4E01"

// dict is dict.txt text for the segmenter, text is what gets cut, and segments is the expected cut
// in order.
struct RouteCase {
  const char* what;
  std::string dict;
  std::string text;
  Strings segments;
};

TEST(SegmenterTest, CutsAlongTheMostProbableRoute) {
  // Probabilities divide by the sum of all frequencies, including words absent from the text. In
  // "tie", DING's 7 brings the total to 4+4+1+7 = 16.
  const RouteCase kCases[] = {
      // log 10/85 + log 50/85 beats the two other covers of 甲乙丙.
      {"best sum",
       JIA " 10\n" YI " 10\n" BING " 10\n" JIA YI " 5\n" YI BING " 50\n",
       JIA YI BING,
       {JIA, YI BING}},
      // 甲乙 (1/16) ties with 甲 + 乙 (4/16 each); the longer word wins.
      {"tie", JIA " 4\n" YI " 4\n" JIA YI " 1\n" DING " 7\n", JIA YI, {JIA YI}},
      // A word of frequency 0 (here: without one) only extends prefixes.
      {"zero frequency", JIA YI "\n" BING " 3\n", JIA YI BING, {JIA, YI, BING}},
      {"later entry wins", JIA YI " 5\n" JIA YI " 0\n", JIA YI, {JIA, YI}},
      {"later entry wins back", JIA YI " 0\n" JIA YI " 5\n", JIA YI, {JIA YI}},
      // Characters outside the dictionary stand alone.
      {"unknown", JIA YI " 5\n", DING JIA YI BING, {DING, JIA YI, BING}},
      // Single ASCII letters and digits on the route join up; dictionary
      // words and other block characters end the run.
      {"ascii runs",
       "c# 5\n" JIA " 1\n",
       "ab" JIA "cd3 abc#d a.b",
       {"ab", JIA, "cd3", " ", "ab", "c#", "d", " ", "a", ".", "b"}},
      {"ascii word", "ab 2\n", "xaby", {"x", "ab", "y"}},
      // Outside blocks each character is a segment; "\r\n" stays together.
      {"outside blocks",
       "",
       "\u3002\r\n\n\r  \U0001F600",
       {"\u3002", "\r\n", "\n", "\r", " ", " ", "\U0001F600"}},
      // Blocks hold U+4E00..U+9FD5 only: U+9FD6 and Extension A are outside.
      {"block edge",
       "\u9FD5\u9FD5 5\n\u9FD6\u9FD6 5\n\u3400\u3400 5\n",
       "\u9FD5\u9FD5\u9FD6\u9FD6\u3400\u3400",
       {"\u9FD5\u9FD5", "\u9FD6", "\u9FD6", "\u3400", "\u3400"}},
      {"empty dictionary", "", JIA YI "ab", {JIA, YI, "ab"}},
      {"empty text", JIA " 1\n", "", {}},
  };
  // Each case builds a fresh segmenter, so no dictionary carries over from one case to the next.
  for (const RouteCase& c : kCases) {
    auto seg = FromText(c.dict);
    EXPECT_EQ(Cut(*seg, c.text), c.segments) << c.what;
  }
}

TEST(SegmenterTest, SegmentsCoverTheTextExactly) {
  auto seg = FromText(JIA YI " 5\n" YI BING " 3\n" BING " 1\nab 2\nc# 4\n");
  // The pieces include a stray 0xFF byte and a truncated three-byte sequence, so ill-formed UTF-8
  // must also be covered without being dropped or merged away.
  const std::vector<std::string> pieces = {JIA,  YI,       BING,   DING,       "a",
                                           "b",  "c",      "#",    " ",        "\r",
                                           "\n", "\u3002", "\xFF", "\xE4\xB8", "\U0001F600"};
  std::mt19937 rng(12345);
  // 500 rounds of up to 39 pieces each, from a fixed seed so a failing text comes back on every
  // run.
  for (int round = 0; round < 500; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    std::vector<std::string_view> segments;
    seg->Cut(text, &segments);
    std::string joined;
    for (std::string_view s : segments) {
      // An empty segment would leave the joined text unchanged, so it needs its own check.
      EXPECT_FALSE(s.empty());
      joined += s;
    }
    // ASSERT stops at the first text that is not reproduced, rather than reporting every later
    // round.
    ASSERT_EQ(joined, text);
  }
}

TEST(SegmenterTest, KeepsEntriesWithTheirTotal) {
  // Four entries, two of them for 甲乙, and BING with no frequency. The total is 5+7+0+3 = 15.
  auto seg = FromText(JIA YI " 5 n\n" JIA YI " 7 v\n" BING "\n" DING " 3\n");
  // 甲乙 counts once among the words, however many entries name it.
  EXPECT_EQ(seg->word_count(), 3u);
  EXPECT_EQ(seg->total(), 15.0);  // every entry counts, the replaced one too
  auto jia_yi = seg->Lookup(JIA YI);
  ASSERT_TRUE(jia_yi.has_value());
  // The later entry's frequency and tag both replace the earlier ones.
  EXPECT_EQ(jia_yi->freq, 7u);
  EXPECT_EQ(jia_yi->tag, "v");
  auto bing = seg->Lookup(BING);
  ASSERT_TRUE(bing.has_value());
  EXPECT_EQ(bing->freq, 0u);
  EXPECT_EQ(bing->tag, "");
  EXPECT_FALSE(seg->Lookup(JIA).has_value());  // a prefix, not a word
  EXPECT_FALSE(seg->Lookup("").has_value());
}

TEST(SegmenterTest, BuiltInDictionaryIsJiebas) {
  auto seg = BuildBuiltinSegmenter();
  // jieba 0.42.1's dict.txt: 349,046 lines, "B超" twice, frequencies summing
  // to 60,101,967.
  EXPECT_EQ(seg->word_count(), 349045u);
  // The sum is an integer well inside the range doubles hold exactly, so exact equality is
  // meaningful.
  EXPECT_EQ(seg->total(), 60101967.0);
  auto word = seg->Lookup("\u6E05\u534E\u5927\u5B66");  // 清华大学 922 nt
  ASSERT_TRUE(word.has_value());
  EXPECT_EQ(word->freq, 922u);
  EXPECT_EQ(word->tag, "nt");
}

// ---- dict.txt ----

struct ParseCase {
  std::string text;
  // Each tuple is word, frequency and tag, in the order the entries are expected back.
  std::vector<std::tuple<std::string, uint64_t, std::string>> entries;
};

TEST(DictionaryTest, ParsesFieldsOfEveryLine) {
  // The cases check these rules. A leading plus is accepted. A missing frequency reads as 0. Blank
  // and all-space lines are skipped. Fields after the third are ignored. CRLF line ends are
  // stripped. Tab and U+3000 separate fields. The largest uint64 fits. Repeated words stay as
  // separate entries in order, since merging them is left to the segmenter.
  const ParseCase kCases[] = {
      {"a 5 n\nb +7\nc\n\n   \nd 3 v extra\n",
       {{"a", 5, "n"}, {"b", 7, ""}, {"c", 0, ""}, {"d", 3, "v"}}},
      {"a 1 n\r\nb\t2\u3000x\r\n", {{"a", 1, "n"}, {"b", 2, "x"}}},
      {"last 18446744073709551615", {{"last", 18446744073709551615ull, ""}}},
      {"a 1\na 2\n", {{"a", 1, ""}, {"a", 2, ""}}},
      {"", {}},
  };
  for (const ParseCase& c : kCases) {
    std::vector<DictEntry> entries;
    ASSERT_TRUE(ParseDictText(c.text, &entries).ok()) << c.text;
    ASSERT_EQ(entries.size(), c.entries.size()) << c.text;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].word, std::get<0>(c.entries[i]));
      EXPECT_EQ(entries[i].freq, std::get<1>(c.entries[i]));
      EXPECT_EQ(entries[i].tag, std::get<2>(c.entries[i]));
    }
  }
}

TEST(DictionaryTest, ReportsTheFirstBadLine) {
  // Which error wins depends on position. When "c -1" follows the invalid byte, the UTF-8 message
  // is reported. When it comes on the line before, its frequency error is reported. Line text in
  // messages is shown without its trailing CR.
  const std::pair<std::string, std::string> kCases[] = {
      {"a 1\nb -5 n\n",
       "line 2 `b -5 n` frequency -5 is not a valid integer: "
       "invalid digit found in string"},
      {"a +\n", "line 1 `a +` frequency + is not a valid integer: invalid digit found in string"},
      {"a 12x\n",
       "line 1 `a 12x` frequency 12x is not a valid integer: "
       "invalid digit found in string"},
      {"a 1.5\r\n",
       "line 1 `a 1.5` frequency 1.5 is not a valid integer: "
       "invalid digit found in string"},
      {"a 18446744073709551616",
       "line 1 `a 18446744073709551616` frequency "
       "18446744073709551616 is not a valid integer: "
       "number too large to fit in target type"},
      {"a 1\nb \xFF\nc -1\n", "failed to load jieba dict: stream did not contain valid UTF-8"},
      {"c -1\nb \xFF\n",
       "line 1 `c -1` frequency -1 is not a valid integer: "
       "invalid digit found in string"},
  };
  for (const auto& [text, message] : kCases) {
    std::vector<DictEntry> entries;
    Status status = ParseDictText(text, &entries);
    ASSERT_FALSE(status.ok()) << text;
    // Every failure, the UTF-8 one included, is an invalid-argument error.
    EXPECT_EQ(status.kind(), ErrorKind::kInvalidArgument);
    EXPECT_EQ(status.message(), message);
  }
}

class TempDir {
 public:
  // path_ stays empty if no temporary directory could be made, and the destructor then removes
  // nothing.
  TempDir() : path_(tarn::testing::MakeTempDir("tarn_text_")) {}
  ~TempDir() {
    // Removes the whole tree, with the path wrapped in single quotes for the shell.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  // Writes {path}/{sub}/dict.txt and returns {path}/{sub}.
  std::string WriteDict(const std::string& sub, const std::string& text) const {
    std::string dir = path_ + "/" + sub;
    ::mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/dict.txt", std::ios::binary) << text;
    return dir;
  }

 private:
  std::string path_;
};

TEST(DictionaryTest, ReadsDictTxtOfADirectory) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  std::string contents;
  std::string dir = tmp.WriteDict("d", "a 1\n");
  // A trailing slash on the directory still finds its dict.txt.
  ASSERT_TRUE(ReadDictFile(dir + "/", &contents).ok());
  EXPECT_EQ(contents, "a 1\n");

  // The message names the full dict.txt path together with the OS error text.
  Status missing = ReadDictFile(tmp.path() + "/none", &contents);
  EXPECT_EQ(missing.message(), "cannot open jieba dict at " + tmp.path() +
                                   "/none/dict.txt: No such file or directory (os error 2)");
  // A NUL would cut the path short and open another file.
  tmp.WriteDict("cut", "a 1\n");
  // The NUL is added with std::string(1, '\0') because a literal would end at it. The message
  // keeps the byte, which shows the whole path was seen.
  Status nul = ReadDictFile(tmp.path() + "/cut" + std::string(1, '\0') + "x", &contents);
  EXPECT_EQ(nul.message(), "cannot open jieba dict at " + tmp.path() + "/cut" +
                               std::string(1, '\0') +
                               "x/dict.txt: file name contained an "
                               "unexpected NUL byte");
  ::mkdir((tmp.path() + "/nested").c_str(), 0755);
  ::mkdir((tmp.path() + "/nested/dict.txt").c_str(), 0755);
  // A directory named dict.txt is reported with the load message, not the open one.
  Status is_dir = ReadDictFile(tmp.path() + "/nested", &contents);
  EXPECT_EQ(is_dir.message(), "failed to load jieba dict: Is a directory (os error 21)");
}

// ---- the slot holding the process's segmenter ----

TEST(SegmenterSlotTest, BuildsTheDefaultOnFirstUseOnly) {
  TempDir tmp;
  // Counts calls of the factory, which builds the default segmenter.
  int built = 0;
  auto factory = [&] {
    ++built;
    return FromText(JIA YI " 5\n");
  };
  // Constructing the slot does not call the factory.
  SegmenterSlot lazy(factory);
  EXPECT_EQ(built, 0);
  std::vector<std::string_view> out;
  lazy.Cut(JIA YI, &out);
  lazy.Cut(JIA YI, &out);
  // The second cut reuses the segmenter the first one built.
  EXPECT_EQ(built, 1);
  // out is never cleared, so the two cuts append one after the other.
  EXPECT_EQ(Strings(out.begin(), out.end()), (Strings{JIA YI, JIA YI}));

  // A dictionary loaded before any cut means the default is never built.
  SegmenterSlot replaced(factory);
  ASSERT_TRUE(replaced.LoadDir(tmp.WriteDict("d", YI BING " 5\n")).ok());
  out.clear();
  replaced.Cut(JIA YI BING, &out);
  // Still 1: the loaded dictionary serves the cut, and the factory is not called.
  EXPECT_EQ(built, 1);
  EXPECT_EQ(Strings(out.begin(), out.end()), (Strings{JIA, YI BING}));
}

TEST(SegmenterSlotTest, FailedLoadsChangeNothing) {
  TempDir tmp;
  SegmenterSlot slot([] { return FromText(JIA YI " 5\n"); });
  EXPECT_EQ(slot.dir(), std::nullopt);
  auto cut = [&] {
    std::vector<std::string_view> out;
    slot.Cut(JIA YI BING, &out);
    return Strings(out.begin(), out.end());
  };
  const Strings builtin = {JIA YI, BING};
  const Strings loaded = {JIA, YI BING};

  Status bad = slot.LoadDir(tmp.WriteDict("bad", YI BING " 5\n" JIA " -5\n"));
  EXPECT_EQ(bad.message(), "line 2 `" JIA
                           " -5` frequency -5 is not a valid integer: "
                           "invalid digit found in string");
  EXPECT_FALSE(slot.LoadDir(tmp.path() + "/missing").ok());
  EXPECT_EQ(slot.dir(), std::nullopt);
  // The cut builds the default lazily, untouched by both failed loads.
  EXPECT_EQ(cut(), builtin);

  const std::string good = tmp.WriteDict("good", YI BING " 5\n");
  ASSERT_TRUE(slot.LoadDir(good).ok());
  EXPECT_EQ(slot.dir(), good);
  EXPECT_EQ(cut(), loaded);

  // "bad" still holds the bad dict.txt written above, so this load fails as well and keeps good.
  EXPECT_FALSE(slot.LoadDir(tmp.path() + "/bad").ok());
  EXPECT_EQ(slot.dir(), good);
  EXPECT_EQ(cut(), loaded);
}

TEST(SegmenterSlotTest, CutsWhileTheDictionaryIsReplaced) {
  TempDir tmp;
  const std::string dict_a = tmp.WriteDict("a", JIA YI " 5\n");
  const std::string dict_b = tmp.WriteDict("b", YI BING " 5\n");
  // An empty default dictionary leaves every character alone, giving the builtin expectation
  // below.
  SegmenterSlot slot([] { return FromText(""); });
  const Strings with_a = {JIA YI, BING}, with_b = {JIA, YI BING}, builtin = {JIA, YI, BING};
  std::atomic<bool> stop{false};
  // Counts cuts that match no single dictionary. A reader can also cut before the first load and
  // get the default, which is allowed.
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::vector<std::string_view> out;
        slot.Cut(JIA YI BING, &out);
        Strings got(out.begin(), out.end());
        if (got != with_a && got != with_b && got != builtin) ++odd;
      }
    });
  }
  // 100 loads alternate a then b. The last, i = 99, is odd, which is why the slot ends on dict_b.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(slot.LoadDir(i % 2 == 0 ? dict_a : dict_b).ok());
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(slot.dir(), dict_b);
}

}  // namespace
}  // namespace tarn::text
