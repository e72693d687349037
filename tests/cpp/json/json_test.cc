/*
 * Tests the JSON layer's number formatting, writer, whole-text parser, pull Reader and Value type.
 * Numbers must be written in their shortest round-trip digits: plain text with ".0" for integral
 * values, leading "0." for small ones, otherwise an exponent, and null for non-finite values.
 * std::to_chars and std::from_chars serve as references over hundreds of thousands of random bit
 * patterns and decimal texts. Parse errors are expected to name a line and column, and a depth
 * limit applies both to Parse and to the Reader's Skip and pull calls. The pull tests drive the
 * Reader as a record decoder would: the first error sticks, and later calls fail without replacing
 * it.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace tarn::json {
namespace {

// A failed parse is recorded as a test failure with the parser's message instead of aborting, and
// whatever v holds is returned.
Value MustParse(std::string_view text) {
  Value v;
  std::string error;
  EXPECT_TRUE(Parse(text, &v, &error)) << text << ": " << error;
  return v;
}

// Expects the parse to fail and returns its message for comparison.
std::string ParseError(std::string_view text) {
  Value v;
  std::string error;
  EXPECT_FALSE(Parse(text, &v, &error)) << text;
  return error;
}

// Formats one double through AppendDouble into an empty string.
std::string FormatDouble(double d) {
  std::string s;
  AppendDouble(&s, d);
  return s;
}

std::string FormatFloat(float f) {
  std::string s;
  AppendFloat(&s, f);
  return s;
}

// Doubles stay in plain form up to 16 integer digits (1e15 prints as digits, 1e16 with an
// exponent) and down to 1e-5. Exponents have no "+" and no leading zeros. Both signs of infinity
// and NaN write null.
TEST(JsonNumberFormat, Doubles) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {12.34, "12.34"},
      {100.0, "100.0"},
      {1234000.0, "1234000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1.234e33, "1.234e33"},
      {1e30, "1e30"},
      {0.001234, "0.001234"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e300, "-1.5e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.value), c.text) << c.text;
}

// Floats switch to an exponent sooner: 1e12 is still plain, 1e13 is not. Their digits are the
// float's shortest, so 0.1f gives "0.1" and not its double expansion.
TEST(JsonNumberFormat, Floats) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {-1.5f, "-1.5"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-7f, "1e-7"},
      {0.0001f, "0.0001"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text) << c.text;
}

// Whatever the bits, the written text reads back to the same value.
TEST(JsonNumberFormat, ShortestFormsReadBackExactly) {
  // Random bit patterns; each float is taken from the high 32 bits of the same draw. Non-finite
  // values are skipped because they write null. A float's text is read as a double and narrowed,
  // so its shortest digits must round back to the same float.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    float f;
    const uint32_t fbits = static_cast<uint32_t>(bits >> 32);
    std::memcpy(&f, &fbits, sizeof f);
    if (std::isfinite(d)) {
      const std::string text = FormatDouble(d);
      Reader r(text);
      double back = 0;
      ASSERT_TRUE(r.ReadDouble(&back) && r.Finish()) << text << ": " << r.error();
      EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    }
    if (std::isfinite(f)) {
      const std::string text = FormatFloat(f);
      Reader r(text);
      double back = 0;
      ASSERT_TRUE(r.ReadDouble(&back) && r.Finish()) << text << ": " << r.error();
      const float narrowed = static_cast<float>(back);
      EXPECT_EQ(std::memcmp(&narrowed, &f, sizeof f), 0) << text;
    }
  }
}

TEST(JsonWriter, EscapesLikeTheReaderExpects) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/caf\xc3\xa9 \xf0\x9f\x98\x80", "\"\x7f/caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    const std::string text = ToCompact(Value(c.in));
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(MustParse(text), Value(c.in));
  }
}

// The extremes of both integer widths are written exactly. The lowest int64 is spelled as -max-1
// because the positive literal does not fit in int64.
TEST(JsonWriter, CompactHasNoWhitespace) {
  std::string out;
  Writer w(&out);
  w.BeginObject();
  w.Key("id");
  w.String("a b");
  w.Key("n");
  w.BeginArray();
  w.UInt(18446744073709551615u);
  w.Int(-9223372036854775807 - 1);
  w.Double(2.0);
  w.Float(0.1f);
  w.Null();
  w.Bool(true);
  w.EndArray();
  w.Key("e");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out, R"({"id":"a b","n":[18446744073709551615,-9223372036854775808,2.0,0.1,null,true],)"
                 R"("e":{}})");
}

// Two-space indent and ": " after keys. Empty containers stay as [] or {} on one line, and a lone
// scalar or empty array gets no newline.
TEST(JsonWriter, PrettyLayout) {
  const Value v(Object{
      {"name", "c"},
      {"empty_list", Array{}},
      {"empty_map", Object{}},
      {"list", Array{1, Array{}, Object{{"k", nullptr}}, Array{Value(Array{false})}}},
      {"nested", Object{{"x", -1.5}}},
  });
  EXPECT_EQ(ToPretty(v),
            "{\n"
            "  \"name\": \"c\",\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {\n"
            "      \"k\": null\n"
            "    },\n"
            "    [\n"
            "      [\n"
            "        false\n"
            "      ]\n"
            "    ]\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"x\": -1.5\n"
            "  }\n"
            "}");
  EXPECT_EQ(ToPretty(Value(Array{})), "[]");
  EXPECT_EQ(ToPretty(Value(7)), "7");
  EXPECT_EQ(MustParse(ToPretty(v)), v);
}

TEST(JsonRoundTrip, CompactTextIsReproduced) {
  const char* texts[] = {
      R"({"id":"doc-1","score":null,"vectors":{"v":[0.5,-1.0,1e-7,3.4028234663852886e38]},)"
      R"("fields":{"a":[true,false,{}],"b":"\u0001\n","c":-3,"d":18446744073709551615}})",
      R"([[],[[]],{"":{"":[]}},"",0,-0.0,1.5e300])",
  };
  for (const char* text : texts) EXPECT_EQ(ToCompact(MustParse(text)), text);
}

// Non-negative integers read as unsigned up to 2^64-1, negative ones as signed down to the int64
// minimum, and anything beyond either range as a double. Any point or exponent gives a double.
// Underflow (1e-400) reads as 0.0, while overflow (1e400) is an error in the syntax test.
TEST(JsonReader, NumberKinds) {
  const struct {
    const char* text;
    Value value;
  } cases[] = {
      {"0", Value(uint64_t{0})},
      {"42", Value(uint64_t{42})},
      {"18446744073709551615", Value(uint64_t{18446744073709551615u})},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value(int64_t{-1})},
      {"-9223372036854775808", Value(int64_t{-9223372036854775807 - 1})},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"1E+2", Value(100.0)},
      {"-2.5e-3", Value(-0.0025)},
      {"1e-400", Value(0.0)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
  };
  for (const auto& c : cases) {
    const Value v = MustParse(c.text);
    EXPECT_EQ(v.type(), c.value.type()) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  // A negative zero has no integer form.
  const Value negative_zero = MustParse("-0");
  ASSERT_TRUE(negative_zero.type() == Value::Type::kDouble);
  EXPECT_TRUE(std::signbit(negative_zero.as_double()));
  // The integer 1 and the double 1.0 are unequal Values, though number() converts either kind.
  EXPECT_NE(MustParse("1"), MustParse("1.0"));
  EXPECT_EQ(MustParse("-3").number(), -3.0);
}

TEST(JsonReader, Strings) {
  const struct {
    const char* text;
    std::string value;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustParse(c.text), Value(c.value)) << c.text;
}

TEST(JsonReader, SyntaxErrorsNameLineAndColumn) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,2\n", "EOF while parsing a list at line 2 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,\n}", "trailing comma at line 2 column 1"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"NaN", "expected value at line 1 column 1"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+]", "invalid number at line 1 column 4"},
      {"--1", "invalid number at line 1 column 2"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1.5e999999999999999999", "number out of range at line 1 column 23"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\n\n  }", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.error) << c.text;
}

TEST(JsonReader, DepthLimit) {
  // n opening brackets followed by n closing ones, that is n levels deep.
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  MustParse(nested(128));
  // The default limit is 128 levels; the bracket that opens level 129 is reported, at column 129.
  EXPECT_EQ(ParseError(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(ParseError(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
  // A run of '{' fails on its second byte, which is not a key, before any depth is reached.
  EXPECT_EQ(ParseError(std::string(100000, '{')), "key must be a string at line 1 column 2");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  // Each level "{"a": takes 5 bytes, so level 129 opens at 128·5+1 = column 641.
  EXPECT_EQ(ParseError(objects), "recursion limit exceeded at line 1 column 641");

  Value v;
  std::string error;
  // The fourth argument sets the limit: 4 allows four levels and rejects five.
  EXPECT_FALSE(Parse(nested(5), &v, &error, 4));
  EXPECT_TRUE(Parse(nested(4), &v, &error, 4));

  // Skip() and the pull calls count the same levels.
  const std::string deep = "[" + std::string(100000, '[');
  Reader skipping(deep);
  ASSERT_TRUE(skipping.BeginArray());
  ASSERT_TRUE(skipping.NextElement());
  // Skip, starting one level in, still stops at the same column 129 as Parse does.
  EXPECT_FALSE(skipping.Skip());
  EXPECT_EQ(skipping.error(), "recursion limit exceeded at line 1 column 129");
  const std::string brackets(200, '[');
  // With a limit of 2, the third BeginArray fails at the third byte.
  Reader pulling(brackets, 2);
  EXPECT_TRUE(pulling.BeginArray());
  EXPECT_TRUE(pulling.NextElement() && pulling.BeginArray());
  EXPECT_TRUE(pulling.NextElement());
  EXPECT_FALSE(pulling.BeginArray());
  EXPECT_EQ(pulling.error(), "recursion limit exceeded at line 1 column 3");
}

// The reader keeps every duplicate, giving five members for seven keys at the top level. Find
// returns the last occurrence, while the first stays in place. Canonicalize keeps the last value
// of each key and sorts keys by byte, at every nesting level.
TEST(JsonValue, DuplicateKeysKeptByReaderResolvedByCanonicalize) {
  Value v = MustParse(R"({"b":1,"a":{"z":1,"y":2,"z":3},"b":2,"B":[{"k":1,"k":2}],"é":0})");
  ASSERT_EQ(v.as_object().size(), 5u);
  EXPECT_EQ(*v.Find("b"), Value(2));  // the last one
  EXPECT_EQ(v.as_object()[0].second, Value(1));
  Canonicalize(v);
  // Byte order: upper case before lower case before non-ASCII.
  EXPECT_EQ(ToCompact(v), R"({"B":[{"k":2}],"a":{"y":2,"z":3},"b":2,"é":0})");
}

// Set keeps members in key order (c, m, x, whatever the order of the calls) and replaces the value
// of an existing key. Find and Erase on a value that is not an object give nullptr and false.
TEST(JsonValue, FindSetErase) {
  Value v(Object{});
  v.Set("m", 1);
  v.Set("c", "x");
  v.Set("x", nullptr);
  v.Set("m", 2);
  EXPECT_EQ(ToCompact(v), R"({"c":"x","m":2,"x":null})");
  ASSERT_NE(v.Find("m"), nullptr);
  EXPECT_EQ(*v.Find("m"), Value(2));
  EXPECT_EQ(v.Find("q"), nullptr);
  *v.Find("c") = Value(true);
  EXPECT_TRUE(v.Erase("m"));
  EXPECT_FALSE(v.Erase("m"));
  EXPECT_EQ(ToCompact(v), R"({"c":true,"x":null})");
  EXPECT_EQ(Value(Array{}).Find("c"), nullptr);
  EXPECT_FALSE(Value(3).Erase("c"));
  EXPECT_EQ(Value(uint64_t{3}).number(), 3.0);
  EXPECT_EQ(Value(-0.5).number(), -0.5);
}

// The way record decoders use the reader: walk the keys, read known members
// in their typed form, skip the rest, and report missing or repeated keys.
struct Rec {
  std::string id;
  uint64_t n = 0;
  std::vector<float> v;
};

// The reader's first error stops NextKey, so the loop ends on error as well as at '}'. Unknown
// keys are skipped whole, nested values included.
bool ReadRec(Reader& r, Rec* out) {
  bool has_id = false;
  std::string key;
  // On a non-object this records "invalid type: ..., expected a map" at the value's position.
  if (!r.BeginObject()) return false;
  while (r.NextKey(&key)) {
    if (key == "id") {
      if (has_id) {
        r.Fail("duplicate field `id`");
        return false;
      }
      // has_id stays false if the string read fails; that failure's error is then the one
      // reported.
      has_id = r.ReadString(&out->id);
    } else if (key == "n") {
      // The result is ignored on purpose: a failed read sets the sticky error, and the loop
      // condition ends on it.
      r.ReadUInt64(&out->n);
    } else if (key == "v") {
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        double d;
        // Elements are read as doubles and narrowed to float.
        if (r.ReadDouble(&d)) out->v.push_back(static_cast<float>(d));
      }
    } else {
      r.Skip();
    }
  }
  // Reported only when nothing failed earlier, so the first error is the one kept. Its position is
  // just past the closing brace: column 7 for {"a": 1}.
  if (r.ok() && !has_id) r.Fail("missing field `id`");
  return r.ok();
}

TEST(JsonReader, PullDecoding) {
  // Keys come in any order, with spaces around the colons, and a nested value under an unknown key
  // "x" that must be skipped.
  Reader r(R"( [ {"v": [1, 0.5, -2e-3], "x": {"deep": [null, "s"]}, "id" : "a", "n": 7},
                 {"id": "b", "v": []} ] )");
  std::vector<Rec> recs;
  ASSERT_TRUE(r.BeginArray());
  while (r.NextElement()) {
    Rec rec;
    if (ReadRec(r, &rec)) recs.push_back(rec);
  }
  ASSERT_TRUE(r.Finish()) << r.error();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].id, "a");
  EXPECT_EQ(recs[0].n, 7u);
  EXPECT_EQ(recs[0].v, (std::vector<float>{1.0f, 0.5f, -0.002f}));
  EXPECT_EQ(recs[1].id, "b");
  EXPECT_TRUE(recs[1].v.empty());
}

TEST(JsonReader, DecoderErrors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id": "x", "id": "y"})", "duplicate field `id` at line 1 column 16"},
      {R"({"a": 1})", "missing field `id` at line 1 column 7"},
      {"{\"a\": 1\n}", "missing field `id` at line 2 column 0"},
      {R"({"id": 5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"id": "a", "n": -5})", "invalid value: integer `-5`, expected u64 at line 1 column 19"},
      {R"({"id": "a", "n": 1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {R"({"id": "a", "n": "7\n"})",
       R"(invalid type: string "7\n", expected u64 at line 1 column 22)"},
      {R"({"id": "a", "v": {}})", "invalid type: map, expected a sequence at line 1 column 17"},
      {R"({"id": "a", "v": [true]})",
       "invalid type: boolean `true`, expected f64 at line 1 column 22"},
      {R"({"id": "a", "v": [1,]})", "trailing comma at line 1 column 21"},
      {R"({"id": "a", "x": [1, {]})", "key must be a string at line 1 column 23"},
      {R"({"id": "a" "n": 1})", "expected `,` or `}` at line 1 column 12"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id": "a")", "EOF while parsing an object at line 1 column 10"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    Rec rec;
    EXPECT_FALSE(ReadRec(r, &rec) && r.Finish()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// A failed ReadDouble zeroes its output. After that the later Fail and FailAt, NextElement, Peek
// and Finish all keep the first message.
TEST(JsonReader, FirstErrorSticks) {
  Reader r(R"([1, "x", 2])");
  ASSERT_TRUE(r.BeginArray());
  ASSERT_TRUE(r.NextElement());
  uint64_t u = 9;
  EXPECT_TRUE(r.ReadUInt64(&u));
  EXPECT_EQ(u, 1u);
  ASSERT_TRUE(r.NextElement());
  double d = 9;
  EXPECT_FALSE(r.ReadDouble(&d));
  EXPECT_EQ(d, 0.0);
  const std::string first = r.error();
  EXPECT_EQ(first, R"(invalid type: string "x", expected f64 at line 1 column 7)");
  r.Fail("later");
  r.FailAt("later", 0);
  EXPECT_FALSE(r.NextElement());
  EXPECT_EQ(r.Peek(), Reader::Token::kInvalid);
  EXPECT_FALSE(r.Finish());
  EXPECT_EQ(r.error(), first);

  Reader fresh("[\n  1]");
  fresh.FailAt("bad element", 4);
  EXPECT_EQ(fresh.error(), "bad element at line 2 column 3");
}

// Peek classifies the next value from its first byte without consuming it. For an unknown byte
// ("x") it gives kInvalid without setting an error, and for whitespace alone it gives kEnd.
TEST(JsonReader, PeekReportsTheNextValue) {
  Reader r(R"({"a": [null, true, -1, "s", {}], "b": x})");
  using T = Reader::Token;
  EXPECT_EQ(r.Peek(), T::kObject);
  std::string key;
  ASSERT_TRUE(r.BeginObject() && r.NextKey(&key));
  EXPECT_EQ(r.Peek(), T::kArray);
  ASSERT_TRUE(r.BeginArray());
  std::vector<T> seen;
  while (r.NextElement()) {
    seen.push_back(r.Peek());
    r.Skip();
  }
  EXPECT_EQ(seen, (std::vector<T>{T::kNull, T::kBool, T::kNumber, T::kString, T::kObject}));
  ASSERT_TRUE(r.NextKey(&key));
  EXPECT_EQ(key, "b");
  EXPECT_EQ(r.Peek(), T::kInvalid);
  EXPECT_TRUE(r.ok());

  Reader end("  ");
  EXPECT_EQ(end.Peek(), T::kEnd);
}

}  // namespace
}  // namespace tarn::json

namespace {

// Significant digits of a number's text, without sign, point, exponent and
// leading zeros: what "shortest round trip" fixes.
std::string SignificantDigits(std::string_view text) {
  std::string d;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9' && !(d.empty() && c == '0')) d.push_back(c);
  }
  while (!d.empty() && d.back() == '0') d.pop_back();
  return d;
}

// std::to_chars without a precision writes the shortest round-trip digits, so only the digit
// strings are compared, never the layout. Zero is skipped because it leaves no digits.
TEST(ShortestNumbers, SameDigitsAsStdToChars) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    float f;
    uint32_t fbits = static_cast<uint32_t>(bits >> 32);
    std::memcpy(&f, &fbits, sizeof f);
    char ref[64];
    if (std::isfinite(d) && d != 0) {
      std::string ours;
      tarn::json::AppendDouble(&ours, d);
      auto end = std::to_chars(ref, ref + sizeof ref, d, std::chars_format::scientific).ptr;
      ASSERT_EQ(SignificantDigits(ours), SignificantDigits({ref, size_t(end - ref)})) << ours;
    }
    if (std::isfinite(f) && f != 0) {
      std::string ours;
      tarn::json::AppendFloat(&ours, f);
      auto end = std::to_chars(ref, ref + sizeof ref, f, std::chars_format::scientific).ptr;
      ASSERT_EQ(SignificantDigits(ours), SignificantDigits({ref, size_t(end - ref)})) << ours;
    }
  }
}

}  // namespace

namespace {

// FloatArray must write exactly the text that per-element Float calls write, compact and pretty,
// for n = 0 as well. The writer must also be left so that the following key still gets its
// separator.
TEST(WriterFloatArray, SameTextAsElementWise) {
  const std::vector<float> values = {0.1f, -2.5f, 1e-7f, 3e20f, 0.0f, -0.0f, 16777216.0f};
  for (bool pretty : {false, true}) {
    for (size_t n : {size_t{0}, size_t{1}, values.size()}) {
      std::string a, b;
      tarn::json::Writer wa(&a, pretty), wb(&b, pretty);
      for (auto* w : {&wa, &wb}) {
        w->BeginObject();
        w->Key("v");
      }
      wa.FloatArray(values.data(), n);
      wb.BeginArray();
      for (size_t i = 0; i < n; ++i) wb.Float(values[i]);
      wb.EndArray();
      for (auto* w : {&wa, &wb}) {
        w->Key("after");
        w->Null();
        w->EndObject();
      }
      EXPECT_EQ(a, b) << pretty << " " << n;
    }
  }
}

}  // namespace

namespace tarn::json {
namespace {

// Decimal texts of every shape a writer or a user may give read to the
// double std::from_chars (correctly rounded) gives: short fractions, long
// ones past the exact mantissa, exponents, integers beyond 2^64.
TEST(JsonReader, NumbersReadAsFromChars) {
  std::mt19937_64 rng(11);
  // With lead_nonzero, the first digit is 1 to 9, so no integer part starts with a 0 that the
  // reader would reject.
  auto digits = [&](int n, bool lead_nonzero) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      s.push_back(static_cast<char>('0' + (i == 0 && lead_nonzero ? 1 + rng() % 9 : rng() % 10)));
    }
    return s;
  };
  // Each text has an optional sign and usually 0 to 2 integer digits (up to 24 for one in four).
  // Seven in eight get a fraction of 1 to 24 digits and one in four an exponent from -40 to 39. An
  // integer part with no digits is written as "0".
  for (int i = 0; i < 50000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    const int int_digits = static_cast<int>(rng() % 4 == 0 ? rng() % 25 : rng() % 3);
    text += int_digits == 0 ? "0" : digits(int_digits, true);
    if (rng() % 8 != 0) text += "." + digits(1 + static_cast<int>(rng() % 24), false);
    if (rng() % 4 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
    double want = 0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), want).ec, std::errc())
        << text;
    Reader r(text);
    double got = 1;
    ASSERT_TRUE(r.ReadDouble(&got) && r.Finish()) << text << ": " << r.error();
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text;
    // The same text as the element of an array read in one go.
    const std::string array = "[" + text + " ,\n        " + text + "]";
    Reader a(array);
    std::vector<double> both;
    ASSERT_TRUE(a.TryReadNumberArray(&both) && a.Finish()) << text << ": " << a.error();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(std::memcmp(&both[1], &want, sizeof want), 0) << text;
  }
}

// The one-go read of a number array leaves the reader exactly where the
// element-wise read does, and on anything else takes nothing, so the
// element-wise read that follows gives the usual values and errors.
TEST(JsonReader, NumberArrayInOneGoMatchesElementWise) {
  // When TryReadNumberArray declines, the element-wise read resumes from the same place, which
  // works only if nothing was consumed. The closing Fail("stop") records where the reader stands
  // when no earlier error came, so the pair compares values, error text and position.
  auto read = [](const std::string& array, bool one_go) {
    const std::string text = R"({"v": )" + array + R"(, "n": 1})";
    Reader r(text);
    std::vector<double> v;
    std::string key;
    bool read_ok = r.BeginObject() && r.NextKey(&key);
    bool fast = false;
    if (read_ok && one_go) {
      fast = r.TryReadNumberArray(&v);
      EXPECT_TRUE(r.ok()) << array;
    }
    if (read_ok && !fast) {
      v.clear();
      if (r.BeginArray()) {
        while (r.NextElement()) {
          double d;
          if (!r.ReadDouble(&d)) break;
          v.push_back(d);
        }
      }
    }
    while (r.NextKey(&key)) r.Skip();
    r.Fail("stop");  // where the reader stands after the object, if no error came first
    return std::make_pair(v, r.error());
  };
  // Well-formed arrays with varied whitespace and long digit runs, plus malformed and non-numeric
  // ones that the one-go read must decline without leaving a trace.
  for (const std::string array :
       {"[]", "[ ]", "[1]", "[-0.5, 2e3, 0.000123456789012345678, 123456789012345678901234]",
        "[\n  1,\n        2\t,3\r\n]", "[1, \"x\"]", "[1,]", "[1, -]", "[1, 01]", "[1 2]", "[1, 2",
        "[1, [2]]", "[null]", "[1.]", "[1e]", "[1, {}]"}) {
    EXPECT_EQ(read(array, true), read(array, false)) << array;
  }
}

}  // namespace
}  // namespace tarn::json

namespace tarn::json {
namespace {

// Strings up to 14 bytes live inside the value, longer ones behind a
// pointer: copies, moves, assignments across the two forms and equality
// must keep every byte (embedded NULs included).
TEST(JsonValue, StringsInlineAndOnTheHeap) {
  // Lengths 0 to 40 cross the 14-byte inline limit, with a NUL byte at every index where i % 7 ==
  // 3. A moved-from value is null afterwards. Each assignment puts a string over one of the other
  // form: a 30-byte heap string under a short one, a 3-byte inline one under a long one.
  for (size_t n = 0; n <= 40; ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(i % 7 == 3 ? '\0' : 'a' + i));
    Value v(text);
    ASSERT_EQ(v.as_string(), text) << n;
    Value copy(v);
    EXPECT_EQ(copy.as_string(), text);
    EXPECT_EQ(copy, v);
    Value moved(std::move(copy));
    EXPECT_EQ(moved.as_string(), text);
    EXPECT_TRUE(copy.is_null());
    // Over a value of the other form, then back.
    Value other(std::string(n < 20 ? 30 : 3, 'z'));
    other = v;
    EXPECT_EQ(other.as_string(), text);
    other = Value(std::string(n < 20 ? 30 : 3, 'z'));
    EXPECT_NE(other, v);
    other = std::move(moved);
    EXPECT_EQ(other.as_string(), text);
    EXPECT_EQ(ToCompact(Value(Array{v, Value(1)})), ToCompact(Value(Array{other, Value(1)})));
  }
}

// The text a float must be written as, built from std::to_chars' shortest
// scientific form ("d.ddde+x") with plain string operations: the digits
// with ".0" when integral below 10^13, with a point inside or after "0."
// and up to four zeros down to 10^-5, else with an exponent.
std::string ExpectedFloatText(float f) {
  // kk is the decimal exponent plus one. Worked: 1234.5f is "1.2345e+03" to to_chars, so digits is
  // "12345", n is 5 and kk is 4, giving "1234.5". 0.0001f gives digits "1" and kk -3, which makes
  // "0.0001".
  if (!std::isfinite(f)) return "null";
  std::string out = std::signbit(f) ? "-" : "";
  if (f == 0) return out + "0.0";
  char buf[64];
  const char* end =
      std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific).ptr;
  const std::string sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  const int n = static_cast<int>(digits.size());
  const int kk = std::stoi(sci.substr(e + 1)) + 1;  // 10^(kk-1) <= |f| < 10^kk
  // kk ≥ n means there are no fractional digits; 16777216 has n = kk = 8 and gives "16777216.0".
  if (kk >= n && kk <= 13) return out + digits + std::string(kk - n, '0') + ".0";
  if (kk > 0 && kk <= 13) return out + digits.substr(0, kk) + "." + digits.substr(kk);
  if (kk > -5 && kk <= 0) return out + "0." + std::string(-kk, '0') + digits;
  out += digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(kk - 1);
}

// Floats near every boundary between layouts and digit counts, and random
// bit patterns; each through AppendFloat and inside a FloatArray (whose
// elements are written back to back over scratch bytes).
TEST(FloatText, MatchesShortestDigitsInEveryLayout) {
  std::vector<float> values;
  // Forty neighbours on each side of every power of ten from 1e-46 to 1e39, so each change of
  // layout and of digit count is crossed. The extreme powers, where pow gives zero or infinity,
  // also add zero and infinity to the list.
  for (int p = -46; p <= 39; ++p) {
    const float edge = std::pow(10.0f, static_cast<float>(p));
    float down = edge, up = edge;
    for (int i = 0; i < 40; ++i) {
      values.push_back(up);
      values.push_back(down);
      up = std::nextafter(up, std::numeric_limits<float>::infinity());
      down = std::nextafter(down, 0.0f);
    }
  }
  for (int p = -8; p <= 15; ++p) {  // short significands: 1..999 times 10^p
    for (int i = 1; i < 1000; ++i) values.push_back(static_cast<float>(i * std::pow(10.0, p)));
  }
  // Fixed bit patterns at the edges of the format, added beside the random ones.
  for (uint32_t bits : {0x00000001u, 0x007fffffu, 0x00800000u, 0x7f7fffffu, 0x7f800000u,
                        0x7fc00000u, 0x80000000u, 0x3f800000u, 0x4b800000u}) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    values.push_back(f);
  }
  std::mt19937 rng(2024);
  for (int i = 0; i < 300000; ++i) {
    const uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    values.push_back(f);
  }
  const size_t signed_count = values.size();
  // Every seventh value is repeated with its sign flipped, so negative texts are covered too.
  for (size_t i = 0; i < signed_count; i += 7) values.push_back(-values[i]);

  std::string expected_array = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string want = ExpectedFloatText(values[i]);
    std::string got;
    AppendFloat(&got, values[i]);
    uint32_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    ASSERT_EQ(got, want) << "bits " << bits;
    if (i > 0) expected_array += ',';
    expected_array += want;
  }
  std::string array;
  // Writing the whole list with one FloatArray must give the per-value texts joined by commas.
  Writer(&array).FloatArray(values.data(), values.size());
  EXPECT_EQ(array, expected_array + "]");
}

}  // namespace
}  // namespace tarn::json
