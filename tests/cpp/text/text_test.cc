// Tokenizers and the Unicode facts under them. Expected tokens follow the
// Unicode Character Database; the exhaustive comparison over every scalar
// value lives in tests/python/test_text.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/tokenizer.h"
#include "core/text/unicode.h"

namespace tarn::text {
namespace {

using Tokens = std::vector<std::string>;

struct Case {
  const char* tokenizer;
  std::string text;
  Tokens tokens;
};

TEST(TokenizerTest, TokensByName) {
  const Case kCases[] = {
      {"standard", "Hello, Wörld! x2", {"hello", "wörld", "x2"}},
      {"whitespace", "Hello, Wörld! x2", {"Hello,", "Wörld!", "x2"}},
      // Punctuation such as _ - . separates.
      {"standard", "snake_case-word.ext", {"snake", "case", "word", "ext"}},
      {"standard", "", {}},
      {"standard", " \t\n,.;", {}},
      {"whitespace", " \t\n ", {}},
      // Unknown names, and names that differ only by case, mean "standard".
      {"Standard", "A-B", {"a", "b"}},
      {"", "A-B", {"a", "b"}},
      {"WHITESPACE", "A-B C", {"a", "b", "c"}},
      // Full lower-casing: one-to-many mappings and the final sigma.
      {"standard", "\u0130stanbul", {"i\u0307stanbul"}},
      {"standard",
       "\u03A3\u0391\u03A3 \u0391\u03A3\u0391",
       {"\u03C3\u03B1\u03C2", "\u03B1\u03C3\u03B1"}},
      {"standard", "\u01C5 \uFF21\uFF22", {"\u01C6", "\uFF41\uFF42"}},
      // Numeric characters of every kind: Nd, Nl (with a lower-case form) and No.
      {"standard", "\u0663\u0661 \u216B x\u00B2", {"\u0663\u0661", "\u217B", "x\u00B2"}},
      // Alphabetic marks stay in a token (U+0345 has Other_Alphabetic), other
      // combining marks separate (U+0301).
      {"standard", "\u03B1\u0345 e\u0301t", {"\u03B1\u0345", "e", "t"}},
      {"standard", "\u4E2D\u6587\u3001\u5B57 a\U0001F600b", {"\u4E2D\u6587", "\u5B57", "a", "b"}},
      // Unicode white space separates only in the whitespace tokenizer;
      // U+200B is not white space.
      {"whitespace", "a\u3000b\u00A0c\u0085d\u200Be", {"a", "b", "c", "d\u200Be"}},
      {"standard", "a\u3000b\u200Bc", {"a", "b", "c"}},
      // Ill-formed UTF-8 separates standard tokens and is kept by whitespace.
      {"standard",
       "ab\xFF"
       "cd\xE4\xB8",
       {"ab", "cd"}},
      {"whitespace", "ab\xFF cd", {"ab\xFF", "cd"}},
      // Tokens repeat in text order.
      {"standard", "b a b", {"b", "a", "b"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Tokenize(c.tokenizer, c.text), c.tokens) << c.tokenizer << ": " << c.text;
  }
}

TEST(TokenizerTest, SegmentsDropBlanksAndLowerCase) {
  const std::vector<std::string_view> segments = {"Hello", " ",      "\r\n",   "\u3000",
                                                  "",      "\u03A9", "\u3002", "\u0130"};
  EXPECT_EQ(TokenizeSegments(segments), (Tokens{"hello", "\u03C9", "\u3002", "i\u0307"}));
}

TEST(TokenizerTest, JiebaNamesUseTheBuiltInDictionary) {
  // The accurate-mode example of jieba's documentation.
  const Tokens expected = {"\u6211", "\u6765\u5230", "\u5317\u4EAC",
                           "\u6E05\u534E\u5927\u5B66"};  // 我 来到 北京 清华大学
  const std::string text = "\u6211\u6765\u5230\u5317\u4EAC\u6E05\u534E\u5927\u5B66";
  EXPECT_EQ(Tokenize("jieba", text), expected);
  EXPECT_EQ(Tokenize("jieba_accurate", text), expected);
  EXPECT_EQ(Tokenize("jieba", "Hello World\r\n" + text + "\u3002"),
            (Tokens{"hello", "world", "\u6211", "\u6765\u5230", "\u5317\u4EAC",
                    "\u6E05\u534E\u5927\u5B66", "\u3002"}));
  // Other spellings are the standard tokenizer.
  EXPECT_EQ(Tokenize("Jieba", "\u6211\u6765 x"), (Tokens{"\u6211\u6765", "x"}));
}

TEST(UnicodeTest, LowerKeepsIllFormedBytesAndAscii) {
  EXPECT_EQ(ToLower("ABC xyz 09"), "abc xyz 09");
  EXPECT_EQ(ToLower("\xC3\x84\xFF"), "\xC3\xA4\xFF");
  EXPECT_EQ(ToLower(""), "");
  // Growth by half: every U+0130 becomes three bytes.
  std::string dotted;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    dotted += "\u0130";
    expected += "i\u0307";
  }
  EXPECT_EQ(ToLower(dotted), expected);
}

TEST(UnicodeTest, DecodeStepsOverIllFormedSequences) {
  const std::string text = "a\xC3\xA4\xE4\xB8\xFF\xF0\x9F\x98\x80";
  std::vector<char32_t> got;
  for (size_t pos = 0; pos < text.size();) got.push_back(DecodeUtf8(text, &pos));
  // A truncated sequence counts once, then decoding resumes.
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xE4, kInvalidScalar, kInvalidScalar, 0x1F600}));
}

}  // namespace
}  // namespace tarn::text
