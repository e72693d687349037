// UTF-8 decoding against ICU's reference decoder, the JSON reader's
// sequence check, and encoding round trips.
#include "core/base/utf8.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::json {
namespace {

// ICU's decoder over the first sequence of `text`: scalar (or kInvalidScalar)
// and the bytes consumed.
std::pair<char32_t, size_t> IcuNext(const std::string& text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
  return {c < 0 ? kInvalidScalar : static_cast<char32_t>(c), static_cast<size_t>(i)};
}

// Every lead byte with every second byte, then with a few third and fourth
// bytes that sit on the edges of the continuation ranges; also cut short.
TEST(Utf8, DecodeAgreesWithIcuOnEveryShortSequence) {
  const unsigned char tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  size_t checked = 0;
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      std::vector<std::string> texts = {std::string{char(b0)}, std::string{char(b0), char(b1)}};
      for (unsigned char b2 : tails) {
        texts.push_back(std::string{char(b0), char(b1), char(b2)});
        for (unsigned char b3 : tails)
          texts.push_back(std::string{char(b0), char(b1), char(b2), char(b3)});
      }
      for (const std::string& t : texts) {
        size_t pos = 0;
        const char32_t c = DecodeUtf8(t, &pos);
        const auto [want, consumed] = IcuNext(t);
        ASSERT_EQ(c, want) << std::hex << b0 << " " << b1 << " len " << t.size();
        ASSERT_EQ(pos, consumed) << std::hex << b0 << " " << b1 << " len " << t.size();
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000000u);
}

TEST(Utf8, ScanTellsMalformedFromTruncated) {
  struct Case {
    std::string text;
    size_t len;
    bool truncated;
  } cases[] = {
      {"a", 1, false},
      {"\xC3\xA9", 2, false},
      {"\xE2\x82\xAC", 3, false},
      {"\xF0\x9F\x98\x80", 4, false},
      {"\xC3", 0, true},  // ends inside a good start
      {"\xF0\x9F\x98", 0, true},
      {"\xC0\x80", 0, false},          // overlong
      {"\xED\xA0\x80", 0, false},      // surrogate
      {"\xF4\x90\x80\x80", 0, false},  // above U+10FFFF
      {"\xF5", 0, false},              // never a lead byte, even at the end
      {"\x80", 0, false},
      {"\xE2\x28\xA1", 0, false},
  };
  for (const Case& c : cases) {
    size_t subpart;
    bool truncated;
    EXPECT_EQ(ScanUtf8(c.text, 0, &subpart, &truncated), c.len) << c.text;
    EXPECT_EQ(truncated, c.truncated) << c.text;
  }
}

TEST(Utf8, EncodingRoundTrips) {
  for (char32_t c : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u,
                     0x10FFFFu}) {
    std::string s;
    AppendUtf8(&s, c);
    size_t pos = 0;
    EXPECT_EQ(DecodeUtf8(s, &pos), c);
    EXPECT_EQ(pos, s.size());
  }
}

}  // namespace
}  // namespace tarn::json
