// The string interner: dense numbers, reuse of released ones, copies that
// do not point into the original.
#include "core/base/interner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarn {
namespace {

TEST(Interner, NumbersNamesDenselyAndFindsThem) {
  Interner in;
  EXPECT_EQ(in.Intern("a"), 0u);
  EXPECT_EQ(in.Intern("b"), 1u);
  EXPECT_EQ(in.Intern("a"), 0u);
  EXPECT_EQ(in.Intern(""), 2u);
  EXPECT_EQ(in.Find("b"), 1u);
  EXPECT_EQ(in.Find(""), 2u);
  EXPECT_EQ(in.Find("c"), Interner::kNone);
  EXPECT_EQ(in.name(1), "b");
  EXPECT_EQ(in.size(), 3u);
  EXPECT_EQ(in.live(), 3u);
}

TEST(Interner, ReleasedNumbersAreGivenOutAgainLastFirst) {
  Interner in;
  for (const char* s : {"a", "b", "c", "d"}) in.Intern(s);
  in.Release(1);
  in.Release(3);
  EXPECT_EQ(in.Find("b"), Interner::kNone);
  EXPECT_EQ(in.live(), 2u);
  EXPECT_EQ(in.size(), 4u);
  EXPECT_EQ(in.Intern("x"), 3u);
  EXPECT_EQ(in.Intern("y"), 1u);
  EXPECT_EQ(in.Intern("z"), 4u);
  EXPECT_EQ(in.name(3), "x");
  EXPECT_EQ(in.Find("y"), 1u);
  // A released name interned again gets a number like any new one.
  in.Release(0);
  EXPECT_EQ(in.Intern("a"), 0u);
}

TEST(Interner, CopyLooksUpInItsOwnStrings) {
  auto original = std::make_unique<Interner>();
  // Long names live outside the string object, short ones inside it.
  const std::string long_name(100, 'q');
  original->Intern("short");
  original->Intern(long_name);
  original->Intern("gone");
  original->Release(2);
  Interner copy(*original);
  Interner assigned;
  assigned = *original;
  original.reset();
  for (const Interner* in : {&copy, &assigned}) {
    EXPECT_EQ(in->Find("short"), 0u);
    EXPECT_EQ(in->Find(long_name), 1u);
    EXPECT_EQ(in->Find("gone"), Interner::kNone);
    EXPECT_EQ(in->live(), 2u);
  }
  EXPECT_EQ(copy.Intern("new"), 2u);
}

}  // namespace
}  // namespace tarn
