/*
 * Tests the filter language end to end: ParseFilter's exact error texts and accepted syntax, the
 * shape of the tree it builds, EvalFilter and CompiledFilter results on sample documents, the
 * LikeMatch wildcard matcher, byte-level character reading, MatchesEqualityMap and MatchesFilter,
 * and IsBlankFilter. The helpers ParseError and Eval wrap ParseFilter so that each table row is
 * one line of text plus its expected outcome. Tests that build very long or deeply nested input
 * run inside OnSmallStack, on a thread with a reduced stack. The FilterEval fixture builds three
 * documents, and each expression row gives one expected result per document in the order full_,
 * other_, bare_.
 */
#include "core/filter/filter.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <string>
#include <vector>

namespace tarn::query {
namespace {

using json::Value;

// On success this returns the marker "<parsed>" instead of touching error(), so a case that
// wrongly parses fails as a readable string mismatch. Every failure is also checked to be
// kInvalidArgument, whatever its message.
std::string ParseError(std::string_view text) {
  auto r = ParseFilter(text);
  if (r.ok()) return "<parsed>";
  EXPECT_EQ(r.error().kind, ErrorKind::kInvalidArgument) << text;
  return r.error().message;
}

// A parse failure is reported as a test failure and then yields false. A broken case therefore
// cannot pass silently just because it expected false.
bool Eval(std::string_view text, const Doc& doc) {
  auto r = ParseFilter(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() && EvalFilter(*r.value(), doc);
}

TEST(FilterParse, ErrorMessages) {
  // Shared prefix of every "missing operator" message; the rows below add the token description
  // after it.
  const std::string kOp =
      "expected comparison/in/like/is_null/contain_all/has_prefix/has_suffix operator, got ";
  // Four hundred nines lie beyond the double range, so the lexer turns them into an infinite
  // number. The last two rows show this as inf and -inf.
  const std::string big(400, '9');
  const struct {
    std::string text, message;
  } cases[] = {
      // Lexer.
      {"a == 'abc", "unterminated string literal"},
      {"a == 'abc\\'", "unterminated string literal"},
      {"a == \"abc\\", "unterminated string literal"},
      {"a == 'x\"", "unterminated string literal"},
      {"a == 1 & b == 2", "unexpected operator: &"},
      {"a == 1 |", "unexpected operator: |"},
      {"a &| b", "unexpected operator: &"},
      {"a == #", "unexpected character: #"},
      {"a == -x", "unexpected character: -"},
      {"a == - 1", "unexpected character: -"},
      {".a == 1", "unexpected character: ."},
      {"a \u00d7 1", "unexpected character: \u00d7"},
      {"a\u0301 == 1", "unexpected character: \u0301"},
      {"a == 1.2.3", "invalid number: 1.2.3"},
      {"a == -1..", "invalid number: -1.."},
      // The lexer runs first: its error wins over the missing parenthesis.
      {"(a == 1 & b", "unexpected operator: &"},
      // Field names.
      {"", "expected field name, got None"},
      {" \t\u3000", "expected field name, got None"},
      {"a == 1 and", "expected field name, got None"},
      {"5 == a", "expected field name, got Some(Num(5.0))"},
      {"'a' == 1", "expected field name, got Some(Str(\"a\"))"},
      {"not", "expected field name, got None"},
      {"()", "expected field name, got Some(RParen)"},
      {"in == 1", "expected field name, got Some(In)"},
      // Operators.
      {"a", kOp + "None"},
      {"age GT 5", kOp + "Some(Ident(\"GT\"))"},
      {"a not == 1", kOp + "Some(Op(Eq))"},
      {"a not > 1", kOp + "Some(Op(Gt))"},
      {"a and b", kOp + "Some(And)"},
      {"a \u0130n [1]", kOp + "Some(Ident(\"\u0130n\"))"},  // not lowered to "in"
      // Literals and lists.
      {"a == b", "expected literal, got Some(Ident(\"b\"))"},
      {"a ==", "expected literal, got None"},
      {"a > (", "expected literal, got Some(LParen)"},
      {"a in [1,]", "expected literal, got Some(RBracket)"},
      {"a in [,]", "expected literal, got Some(Comma)"},
      {"a in [1, 2", "expected RBracket, got None"},
      {"a in 1", "expected LBracket, got Some(Num(1.0))"},
      {"a not in", "expected LBracket, got None"},
      {"a contain_all ['x' 'y']", "expected RBracket, got Some(Str(\"y\"))"},
      {"a like 5", "like pattern must be a string"},
      {"a not like null", "like pattern must be a string"},
      {"a like b", "expected literal, got Some(Ident(\"b\"))"},
      {"a LI\u212AE 5", "like pattern must be a string"},  // Kelvin sign lowers to k
      {"a has_prefix true", "has_prefix argument must be a string"},
      {"a has_suffix 1", "has_suffix argument must be a string"},
      {"a HAS_SUFFIX", "expected literal, got None"},
      // Structure.
      {"(a == 1", "expected ')'"},
      {"(a == 1 b == 2)", "expected ')'"},
      {"x == 1e5", "unexpected trailing tokens in filter near position 3"},
      {"a == 1 )", "unexpected trailing tokens in filter near position 3"},
      {"a is_null b", "unexpected trailing tokens in filter near position 2"},
      {"a == 1 not b == 2", "unexpected trailing tokens in filter near position 3"},
      // Token display: Rust's {:?} of strings and floats.
      {"'a\"b' == 1", "expected field name, got Some(Str(\"a\\\"b\"))"},
      {"'a\\\\b' == 1", "expected field name, got Some(Str(\"a\\\\b\"))"},
      {"\"it's\" == 1", "expected field name, got Some(Str(\"it's\"))"},
      {"'t\\'\tn\nr\r' == 1", "expected field name, got Some(Str(\"t'\\tn\\nr\\r\"))"},
      {std::string("'\x01\x7f") + '\0' + "' == 1",
       "expected field name, got Some(Str(\"\\u{1}\\u{7f}\\0\"))"},
      {"'\u00e9\u00a0\u200b\u4e2d' == 1",
       "expected field name, got Some(Str(\"\u00e9\\u{a0}\\u{200b}\u4e2d\"))"},
      {"a == 1 and 100 == a", "expected field name, got Some(Num(100.0))"},
      {"0.1 == a", "expected field name, got Some(Num(0.1))"},
      {"1. == a", "expected field name, got Some(Num(1.0))"},
      {"-0 == a", "expected field name, got Some(Num(-0.0))"},
      {"-2.50 == a", "expected field name, got Some(Num(-2.5))"},
      {"123456789.125 == a", "expected field name, got Some(Num(123456789.125))"},
      {"0.0001 == a", "expected field name, got Some(Num(0.0001))"},
      {"0.00001 == a", "expected field name, got Some(Num(1e-5))"},
      {"0.000012345 == a", "expected field name, got Some(Num(1.2345e-5))"},
      {"1000000000000000 == a", "expected field name, got Some(Num(1000000000000000.0))"},
      {"10000000000000000 == a", "expected field name, got Some(Num(1e16))"},
      {"100000000000000000000 == a", "expected field name, got Some(Num(1e20))"},
      {"12345678901234567890123 == a", "expected field name, got Some(Num(1.2345678901234568e22))"},
      {big + " == a", "expected field name, got Some(Num(inf))"},
      {"-" + big + " == a", "expected field name, got Some(Num(-inf))"},
  };
  // Every parse error carries the "invalid filter: " prefix, so the table stores only the part
  // after it.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseError(c.text), "invalid filter: " + c.message) << "text: " << c.text;
  }
}

// Only successful parsing is checked here, not the tree that results.
TEST(FilterParse, AcceptsUnicodeWhitespaceNamesAndKeywordCase) {
  for (const char* text : {
           "a\u00a0==\u30001",  // whitespace from outside ASCII
           "\u0085a\u2028!=\u202F'x'\u205F",
           "gr\u00f6\u00dfe == 2 AND \u540d\u524d.v2 Not In [1, 'x', TRUE, false, NULL]",
           "\u2167x == 1",  // a Roman numeral is a letter
           "x\u0663 == 1",  // an Arabic-Indic digit continues a name
           "a <= 1 && b >= 2 || !(c < 3) OR d > 4 and e = 5 and f != 6",
           "_x.y.z is_null",
           "a in []",
       }) {
    // Each text mixes Unicode spacing, non-ASCII names, symbolic and word operators in mixed case,
    // dotted names, and an empty list.
    auto r = ParseFilter(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  }
  // A digit starts a number, not a name.
  EXPECT_EQ(ParseError("\u0663x == 1"), "invalid filter: unexpected character: \u0663");
}

TEST(FilterParse, ChainOperandsKeepTheirOrder) {
  // Three and-joined comparisons must come back in written order however the parser nests them.
  auto r = ParseFilter("a == 1 and b == 2 and c == 3");
  ASSERT_TRUE(r.ok());
  // In-order traversal of the and-tree gives the terms as written.
  std::vector<std::string> fields;
  // An explicit stack replaces recursion. Descend through left children of kAnd nodes, record the
  // leaf, then continue with the right child of the most recently pushed node. For a tree
  // And(And(a,b),c), both And nodes are pushed and a is recorded; popping the inner node yields b,
  // and popping the outer node yields c.
  std::vector<const FilterExpr*> stack;
  const FilterExpr* node = r.value().get();
  while (node != nullptr || !stack.empty()) {
    while (node != nullptr && node->kind == FilterExpr::Kind::kAnd) {
      stack.push_back(node);
      node = node->left.get();
    }
    if (node != nullptr) {
      // Any leaf that is not a comparison aborts the test, because only kCompare nodes carry a
      // field.
      ASSERT_EQ(node->kind, FilterExpr::Kind::kCompare);
      fields.push_back(node->field);
    }
    // After the last leaf the stack is empty, and reading stack.back() would be undefined, so the
    // loop ends here.
    if (stack.empty()) break;
    node = stack.back()->right.get();
    stack.pop_back();
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"a", "b", "c"}));
}

// AddressSanitizer puts redzones around every local, which makes each frame
// several times larger; the budget grows with it.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kFrameGrowth = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// An ASan build detected through __has_feature gets the same eightfold budget as the
// __SANITIZE_ADDRESS__ case.
constexpr size_t kFrameGrowth = 8;
#else
// Without the sanitizer, frames keep their normal size and the stack stays at its base size.
constexpr size_t kFrameGrowth = 1;
#endif
#else
// Compilers without __has_feature cannot report ASan this way, so they use the base size.
constexpr size_t kFrameGrowth = 1;
#endif

// Runs `fn` on a thread with a small stack, so that recursion proportional
// to the length of the input fails here rather than only in production.
void OnSmallStack(void (*fn)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The base is 512 * 1024 = 524288 bytes. With kFrameGrowth 8 this becomes 4 MiB.
  pthread_attr_setstacksize(&attr, 512 * 1024 * kFrameGrowth);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer that pthread_create expects. The
  // test function arrives through the void* argument and is cast back before the call.
  auto run = [](void* arg) -> void* {
    reinterpret_cast<void (*)()>(arg)();
    return nullptr;
  };
  // ASSERT_EQ is allowed here because the helper returns void; a failed create ends the helper
  // before any join.
  ASSERT_EQ(pthread_create(&thread, &attr, run, reinterpret_cast<void*>(fn)), 0);
  // Joining makes the calling test wait until fn has finished, so its expectations are recorded
  // within that test.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Builds chains of 100000 comparisons, to catch evaluation or tree destruction that recurses once
// per term.
TEST(FilterParse, LongChainsEvaluateAndAreDestroyed) {
  OnSmallStack([] {
    Doc one, two;
    one.fields.Set("a", Value::Integer(1));
    two.fields.Set("a", Value::Integer(2));
    std::string ands = "a == 1", ors = "a == 9";
    // The and-chain is true on `one` because every term holds. It is false on `two` because a is 2
    // there.
    for (int i = 1; i < 100000; ++i) {
      ands += " and a == 1";
      // Only the final or-term, where i is 99999, tests a == 1. Matching `one` therefore requires
      // evaluation to reach the very last of the 100000 terms.
      ors += i == 99999 ? " or a == 1" : " or a == 9";
    }
    {
      auto r = ParseFilter(ands);
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(EvalFilter(*r.value(), one));
      EXPECT_FALSE(EvalFilter(*r.value(), two));
    }
    // Compile takes raw text; Matches is the evaluation path for the or-chain.
    auto compiled = CompiledFilter::Compile(ors);
    EXPECT_TRUE(compiled.Matches(one));
    EXPECT_FALSE(compiled.Matches(two));
  });
}

TEST(FilterParse, NestingIsBounded) {
  OnSmallStack([] {
    // Wraps "a == 1" in n copies of open and n copies of close. For example, nested(2, "(", ")")
    // gives "((a == 1))".
    auto nested = [](int n, const std::string& open, const std::string& close) {
      std::string s;
      for (int i = 0; i < n; ++i) s += open;
      s += "a == 1";
      for (int i = 0; i < n; ++i) s += close;
      return s;
    };
    const std::string kTooDeep = "invalid filter: expression nested too deeply";
    // Exactly kMaxFilterDepth parentheses are accepted, so the limit is inclusive.
    EXPECT_TRUE(ParseFilter(nested(kMaxFilterDepth, "(", ")")).ok());
    // Each "not (" pair adds both a negation and a group, so half as many pairs reach the same
    // depth limit.
    auto deepest = ParseFilter(nested(kMaxFilterDepth / 2, "not (", ")"));
    ASSERT_TRUE(deepest.ok());
    Doc d;
    d.fields.Set("a", Value::Integer(1));
    EXPECT_TRUE(EvalFilter(*deepest.value(), d));  // an even number of nots
    // One level past the limit is rejected, both for parentheses and for bare nots.
    EXPECT_EQ(ParseError(nested(kMaxFilterDepth + 1, "(", ")")), kTooDeep);
    EXPECT_EQ(ParseError(nested(kMaxFilterDepth + 1, "not ", "")), kTooDeep);
    // 100000 levels must produce the depth error rather than exhausting the small stack. The check
    // has to stop the descent before recursion grows with the input.
    EXPECT_EQ(ParseError(nested(100000, "(", ")")), kTooDeep);
    EXPECT_EQ(ParseError(nested(100000, "!", "")), kTooDeep);
    // Depth counts enclosing levels only: siblings at the limit do not add up.
    const std::string wide =
        nested(kMaxFilterDepth, "(", ")") + " or " + nested(kMaxFilterDepth, "(", ")");
    EXPECT_TRUE(ParseFilter(wide).ok());
  });
}

// Provides three documents: full_ holds many value kinds, other_ holds a few names with different
// kinds, and bare_ holds only an id.
class FilterEval : public ::testing::Test {
 protected:
  // full_ covers integer, float, negative, string, null, boolean, array and object values. It also
  // has a name containing a dot, a field literally named "id", an empty string, and non-ASCII
  // names and values.
  void SetUp() override {
    full_.id = "doc1";
    auto& f = full_.fields;
    f.Set("age", Value::Integer(30));
    f.Set("score", Value(4.5));
    f.Set("neg", Value::Integer(-3));
    f.Set("name", Value("abc"));
    f.Set("status", Value::Integer(1));
    // "tag" is present with a null value, which is distinct from a missing field.
    f.Set("tag", Value());
    f.Set("flag", Value(true));
    f.Set("tags", Value(json::Array{Value("a"), Value("b"), Value::Integer(1)}));
    f.Set("obj", Value(json::Object{{"k", Value::Integer(1)}}));
    // "a.b" is a single flat name containing a dot; the row "a.b == 7" finds it directly.
    f.Set("a.b", Value::Integer(7));
    // This field differs from the document id. The expression rows show that `id` in a filter
    // reads full_.id, not this field.
    f.Set("id", Value("field-id"));
    f.Set("empty", Value(""));
    f.Set("gr\u00f6\u00dfe", Value::Integer(2));
    f.Set("uni", Value("\u00e9t\u00e9"));
    other_.id = "doc2";
    other_.fields.Set("name", Value("ac"));
    // "status" is a string here but an integer in full_, so the same comparison splits between the
    // two documents.
    other_.fields.Set("status", Value("a"));
    // The age is stored as the float 5.0, while full_ stores an integer.
    other_.fields.Set("age", Value(5.0));
    other_.fields.Set("q", Value("it's"));
    // bare_ has no fields, so it shows how every operator treats a missing name.
    bare_.id = "doc3";
  }

  Doc full_, other_, bare_;
};

TEST_F(FilterEval, Expressions) {
  // With the infinite bound, "age < inf" holds for both numeric ages and fails only where age is
  // missing.
  const std::string inf(400, '9');
  const struct {
    const std::string text;
    // Index 0 is full_, index 1 is other_, and index 2 is bare_, matching the docs array below.
    std::array<bool, 3> want;  // full_, other_, bare_
  } cases[] = {
      {"age > 5", {true, false, false}},
      {"age >= 5", {true, true, false}},
      {"AGE > 5", {false, false, false}},
      {"age == 5", {false, true, false}},  // 5.0 stored
      {"age == 30.0", {true, false, false}},
      {"age < " + inf, {true, true, false}},
      {"neg < -2.5 and neg <= -3 and neg > -3.5", {true, false, false}},
      {"score > 4.4 and score < 4.6", {true, false, false}},
      {"status != 'a'", {true, false, false}},
      {"status != 1", {false, true, false}},
      {"status = 'a'", {false, true, false}},
      {"name == 'abc'", {true, false, false}},
      {"name > 'ab' and name < 'b'", {true, true, false}},
      {"name >= 'abc' and name <= 'abc'", {true, false, false}},
      {"uni > 'z'", {true, false, false}},  // bytes: UTF-8 lead bytes sort after ASCII
      {"name > 1 or age > 'a' or flag > false or tag >= null", {false, false, false}},
      {"flag == true", {true, false, false}},
      {"flag != false", {true, false, false}},
      {"tag == null", {true, false, false}},
      {"tag != null or name != null", {true, true, false}},
      {"tag is_null", {true, true, true}},
      {"tag not is_null", {false, false, false}},
      {"name not is_null", {true, true, false}},
      {"tag in ['a']", {false, false, false}},
      {"tag not in ['a']", {true, true, true}},
      {"tag in [null, 'x']", {true, false, false}},
      {"age in [30, 'x']", {true, false, false}},
      {"age in [5]", {false, true, false}},
      {"flag in [true]", {true, false, false}},
      {"tags in ['a'] or obj in [1]", {false, false, false}},
      {"tags not in ['a']", {true, true, true}},
      {"name in []", {false, false, false}},
      {"name not in []", {true, true, true}},
      {"tags contain_all ['a', 1]", {true, false, false}},
      {"tags contain_all ['a', 2]", {false, false, false}},
      {"tags contain_all []", {true, false, false}},
      {"name contain_all []", {false, false, false}},
      {"tags not contain_all ['z']", {true, true, true}},
      {"name like 'a_c'", {true, false, false}},
      {"name like '%'", {true, true, false}},
      {"empty like '%'", {true, false, false}},
      {"empty like '_'", {false, false, false}},
      {"uni like '_t_'", {true, false, false}},
      {"title not like 'x%'", {true, true, true}},
      {"age like '%'", {false, false, false}},
      {"age not like '%'", {true, true, true}},
      {"name has_prefix 'ab'", {true, false, false}},
      {"name has_suffix 'c'", {true, true, false}},
      {"name has_suffix 'xabc'", {false, false, false}},
      {"name not has_prefix 'a'", {false, false, true}},
      {"age has_prefix '3' or age has_suffix '0'", {false, false, false}},
      {"age not has_prefix '3'", {true, true, true}},
      {"id == 'doc1'", {true, false, false}},  // the id, never the field "id"
      {"id == 'field-id'", {false, false, false}},
      {"id like 'doc%' and id has_prefix 'doc'", {true, true, true}},
      {"id has_suffix '2'", {false, true, false}},
      {"id is_null", {false, false, false}},
      {"id in ['doc3', 'doc1']", {true, false, true}},
      {"id > 'doc1'", {false, true, true}},
      {"a.b == 7", {true, false, false}},
      {"gr\u00f6\u00dfe == 2", {true, false, false}},
      {"q == 'it\\'s' and q == \"it's\"", {false, true, false}},
      {"obj == 1", {false, false, false}},
      {"obj != 1", {true, false, false}},
      // Precedence: not binds tightest, then and, then or.
      {"not age == 5 and name == 'ac'", {false, false, false}},
      {"not (age == 5 and name == 'ac')", {true, false, true}},
      {"flag == true or name == 'ac' and age == 1", {true, false, false}},
      {"(age > 5 or name == 'ac') and not id == 'doc1'", {false, true, false}},
      {"!(name == 'abc') && age >= 5 || tag is_null && !(tag is_null)", {false, true, false}},
      {"name LIKE 'a%' AND age >= 5", {true, true, false}},
      {"name li\u212Ae 'a%'", {true, true, false}},
  };
  // The rows show these rules. A missing field makes every positive operator false and its negated
  // form true. Comparing different kinds, such as a string with a number, is false. is_null holds
  // for both null and missing values. Keywords ignore case, but field names do not.
  const Doc* docs[] = {&full_, &other_, &bare_};
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      // Eval parses the text again for each document, so a bad row reports a parse failure three
      // times.
      EXPECT_EQ(Eval(c.text, *docs[i]), c.want[i]) << c.text << " on " << docs[i]->id;
    }
  }
}

// The cases show that % and * both match any run of characters, including none. _ matches exactly
// one character, counted by code point rather than byte. Matching is case-sensitive, and a
// backslash is an ordinary character, not an escape.
TEST(FilterLike, Matcher) {
  const struct {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"a_c", "abc", true},
      {"a_c", "ac", false},
      {"a_c", "abbc", false},
      {"%", "", true},
      {"%", "abc", true},
      {"*", "x", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"ab", "AB", false},
      {"a%c", "abxc", true},
      {"a%c", "abxcd", false},
      {"%b%", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a%%*", "a", true},
      {"%a", "bba", true},
      {"%ab", "aab", true},
      {"a%b%c", "abcbc", true},
      {"%x%y", "axbxcy", true},
      {"%x%y", "axbxc", false},
      {"_%", "x", true},
      {"%_", "", false},
      {"__", "\u00e9", false},
      {"_", "\u00e9", true},
      {"\u00e9_", "\u00e9a", true},
      {"%\u4e2d", "a\u4e2d", true},
      {"_\u4e2d_", "x\u4e2d\u00e9", true},
      {"a\\%", "a\\x", true},
      {"a\\%", "a%", false},
      {"a\\_", "a_", false},
  };
  // LikeMatch takes the pattern first and the text second.
  for (const auto& c : cases) {
    EXPECT_EQ(LikeMatch(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
}

// Text from a C++ caller need not be valid UTF-8: the lexer, blank-text
// detection and LIKE matching (which share one character reader) each take
// a stray byte as one character of its own, U+FFFD.
TEST(FilterChars, StrayBytesAreOneCharacterEach) {
  // A lone invalid byte counts as one character, so a single _ consumes it.
  EXPECT_TRUE(LikeMatch("_", "\xff"));
  EXPECT_TRUE(LikeMatch("a_b", std::string("a\xff") + "b"));
  // Two bytes that start a sequence but do not finish it become two separate characters. A single
  // _ therefore falls one short.
  EXPECT_FALSE(LikeMatch("_", "\xe4\xb8"));  // a truncated sequence: two stray bytes
  EXPECT_TRUE(LikeMatch("__", "\xe4\xb8"));
  // The pattern's own stray byte reads as the same replacement character as the text's stray byte,
  // so the two compare equal.
  EXPECT_TRUE(LikeMatch("%\xb8", "\xe4\xb8"));
  // The three-byte text is one valid character. The same first two bytes as a pattern read as two
  // stray characters, so the counts differ.
  EXPECT_FALSE(LikeMatch("\xe4\xb8", "\xe4\xb8\x80"));
  // The replacement character is not whitespace, so a stray byte makes the text non-blank.
  EXPECT_FALSE(IsBlankFilter(" \xff "));
  // The error names the replacement character instead of echoing the raw byte.
  EXPECT_EQ(ParseError("a == 1 \xff"), "invalid filter: unexpected character: \ufffd");
  EXPECT_EQ(ParseError("\xe4\xb8 == 1"), "invalid filter: unexpected character: \ufffd");
}

// MatchesEqualityMap compares kind as well as value. A float 5.0 does not equal an integer 5,
// arrays must match in order, and objects must match key for key with equal kinds.
TEST(FilterEquality, NumberKindsAndStructure) {
  Doc d;
  d.id = "doc1";
  d.fields.Set("n", Value(5.0));
  d.fields.Set("u", Value::Integer(5));
  d.fields.Set("i", Value::Integer(-5));
  d.fields.Set("arr", Value(json::Array{Value("a"), Value("b")}));
  d.fields.Set("obj", Value(json::Object{{"x", Value::Integer(1)}, {"y", Value(true)}}));
  // Builds a NameMap from the listed pairs and runs the document against it. Every entry must
  // match for the result to be true.
  auto matches = [&d](std::vector<std::pair<std::string, Value>> pairs) {
    NameMap<Value> eq;
    for (auto& [k, v] : pairs) eq.Set(k, std::move(v));
    return MatchesEqualityMap(d, eq);
  };
  // The field holds the float 5.0, so an integer 5 is a different value here. The expression below
  // treats the same pair as equal.
  EXPECT_FALSE(matches({{"n", Value::Integer(5)}}));
  EXPECT_TRUE(matches({{"n", Value(5.0)}}));
  EXPECT_TRUE(matches({{"u", Value::Integer(5)}}));
  EXPECT_FALSE(matches({{"u", Value(5.0)}}));
  EXPECT_FALSE(matches({{"u", Value(int64_t{5})}}));  // signed and unsigned kinds differ
  EXPECT_TRUE(matches({{"i", Value::Integer(-5)}}));
  EXPECT_TRUE(matches({{"u", Value::Integer(5)}, {"i", Value::Integer(-5)}}));
  EXPECT_FALSE(matches({{"u", Value::Integer(5)}, {"i", Value::Integer(5)}}));
  EXPECT_FALSE(matches({{"u", Value("5")}}));
  // An expected null does not match an absent field; null and missing stay distinct.
  EXPECT_FALSE(matches({{"missing", Value()}}));
  EXPECT_FALSE(matches({{"id", Value("doc1")}}));  // "id" is an ordinary name here
  EXPECT_TRUE(matches({{"arr", Value(json::Array{Value("a"), Value("b")})}}));
  // The same elements in a different order do not match.
  EXPECT_FALSE(matches({{"arr", Value(json::Array{Value("b"), Value("a")})}}));
  EXPECT_TRUE(
      matches({{"obj", Value(json::Object{{"x", Value::Integer(1)}, {"y", Value(true)}})}}));
  // A float 1.0 inside the object fails against a stored integer 1, so the kind check reaches
  // nested values.
  EXPECT_FALSE(matches({{"obj", Value(json::Object{{"x", Value(1.0)}, {"y", Value(true)}})}}));
  // Missing one key fails, so objects must have the same set of keys.
  EXPECT_FALSE(matches({{"obj", Value(json::Object{{"x", Value::Integer(1)}})}}));
  // An empty map has no condition to fail, so it matches.
  EXPECT_TRUE(matches({}));
  // The expression reads every number as a float.
  EXPECT_TRUE(Eval("n == 5 and u == 5.0 and i == -5", d));

  Doc bare;
  NameMap<Value> null_eq;
  null_eq.Set("x", Value());
  // Even on a document with no fields, a null expectation is not satisfied by absence.
  EXPECT_FALSE(MatchesEqualityMap(bare, null_eq));
  EXPECT_TRUE(MatchesEqualityMap(bare, NameMap<Value>()));
}

// MatchesFilter passes only if both parts pass: the optional equality map and the compiled
// expression. A null map pointer skips the map check, and a none filter skips the expression
// check.
TEST(FilterEquality, MatchesFilterAppliesMapThenExpression) {
  Doc d;
  d.id = "x";
  d.fields.Set("n", Value::Integer(5));
  NameMap<Value> hit, miss;
  hit.Set("n", Value::Integer(5));
  miss.Set("n", Value::Integer(6));
  // Compiling no text gives a none filter, which accepts everything.
  const auto none = CompiledFilter::Compile(std::nullopt);
  // Unparsable text still compiles, but not to none: the result rejects the document instead of
  // accepting it.
  const auto invalid = CompiledFilter::Compile("n ==");
  const auto yes = CompiledFilter::Compile("n > 4");
  const auto no = CompiledFilter::Compile("n > 5");
  EXPECT_TRUE(none.is_none());
  EXPECT_FALSE(invalid.is_none());
  EXPECT_TRUE(MatchesFilter(d, nullptr, none));
  EXPECT_FALSE(MatchesFilter(d, nullptr, invalid));
  EXPECT_TRUE(MatchesFilter(d, nullptr, yes));
  EXPECT_FALSE(MatchesFilter(d, nullptr, no));
  EXPECT_TRUE(MatchesFilter(d, &hit, yes));
  EXPECT_FALSE(MatchesFilter(d, &hit, no));
  // A map mismatch fails the match even when there is no expression to apply.
  EXPECT_FALSE(MatchesFilter(d, &miss, none));
  EXPECT_FALSE(MatchesFilter(d, &miss, yes));
  NameMap<Value> empty;
  // An empty map imposes nothing, so the result depends only on the expression.
  EXPECT_TRUE(MatchesFilter(d, &empty, yes));
}

// ASCII control spaces and the Unicode separators in the first list are blank. The invisible
// format characters in the second list are not.
TEST(FilterBlank, OnlyUnicodeWhitespaceIsBlank) {
  for (const char* text : {"", " ", "\t\n\v\f\r", "\u0085\u00a0\u1680\u2000\u200a",
                           "\u2028\u2029\u202f\u205f\u3000"}) {
    // The empty string also counts as blank.
    EXPECT_TRUE(IsBlankFilter(text)) << text;
  }
  for (const char* text : {"a", "  x  ", "\u200b", "\u180e", "\ufeff"}) {
    // A visible character anywhere, even with spaces around it, makes the text non-blank.
    EXPECT_FALSE(IsBlankFilter(text)) << text;
  }
}

}  // namespace
}  // namespace tarn::query
