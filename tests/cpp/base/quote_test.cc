// Quoting for error messages under both escape policies.
#include "core/base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

TEST(Quote, EscapesWhatEachPolicyNames) {
  struct Case {
    std::string in;
    std::string control;       // QuoteEscapes::kControl
    std::string non_printing;  // QuoteEscapes::kNonPrinting
  };
  const Case cases[] = {
      {"", "\"\"", "\"\""},
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\"", "\"\\t\\r\\n\""},
      {std::string("\0x", 2), "\"\\0x\"", "\"\\0x\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\"", "\"\\u{1}\\u{1f}\\u{7f}\""},
      // No-break space and a zero-width joiner: shown only by kControl.
      {"a\u00a0b\u200dc", "\"a\u00a0b\u200dc\"", "\"a\\u{a0}b\\u{200d}c\""},
      // Printable non-ASCII text stays as it is.
      {"\u00e9\u4e2d", "\"\u00e9\u4e2d\"", "\"\u00e9\u4e2d\""},
      // Plane 15 private use: four hex digits and more.
      {"\U000F0001", "\"\U000F0001\"", "\"\\u{f0001}\""},
      // Bytes that are not UTF-8 are copied under both policies.
      {"\xff\xc3", "\"\xff\xc3\"", "\"\xff\xc3\""},
  };
  for (const Case& c : cases) {
    std::string control, non_printing;
    AppendQuoted(&control, c.in, QuoteEscapes::kControl);
    AppendQuoted(&non_printing, c.in, QuoteEscapes::kNonPrinting);
    EXPECT_EQ(control, c.control) << c.in;
    EXPECT_EQ(non_printing, c.non_printing) << c.in;
  }
}

TEST(Quote, AppendsAfterWhatIsThere) {
  std::string out = "found ";
  AppendQuoted(&out, "x", QuoteEscapes::kControl);
  EXPECT_EQ(out, "found \"x\"");
}

}  // namespace
}  // namespace tarn
