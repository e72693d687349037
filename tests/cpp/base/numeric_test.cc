// Saturating arithmetic, integer ceil(sqrt), the reading of numeric index
// parameters and the total orders on scores and distances.
#include "core/base/numeric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tarn {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(Numeric, SaturatingArithmetic) {
  EXPECT_EQ(SaturatingAdd(2, 3), 5u);
  EXPECT_EQ(SaturatingAdd(kMax - 1, 1), kMax);
  EXPECT_EQ(SaturatingAdd(kMax - 1, 2), kMax);
  EXPECT_EQ(SaturatingAdd(kMax, kMax), kMax);
  EXPECT_EQ(SaturatingMul(0, kMax), 0u);
  EXPECT_EQ(SaturatingMul(kMax, 1), kMax);
  EXPECT_EQ(SaturatingMul(uint64_t{1} << 32, uint64_t{1} << 31), uint64_t{1} << 63);
  EXPECT_EQ(SaturatingMul(uint64_t{1} << 32, uint64_t{1} << 32), kMax);
  EXPECT_EQ(SaturatingMul(8, kMax / 8 + 1), kMax);
  EXPECT_EQ(Saturate32(7), 7u);
  EXPECT_EQ(Saturate32(0xFFFFFFFFull), 0xFFFFFFFFu);
  EXPECT_EQ(Saturate32(0x100000000ull), 0xFFFFFFFFu);
}

TEST(Numeric, CeilSqrtIsExactOverTheWholeRange) {
  for (uint64_t n = 0; n < 5000; ++n) {
    uint64_t r = 0;
    while (r * r < n) ++r;
    ASSERT_EQ(CeilSqrt(n), r) << n;
  }
  // Near the top a double square root rounds; the integer answer must not.
  const uint64_t r = 0xFFFFFFFFull;  // r * r = 2^64 - 2^33 + 1
  EXPECT_EQ(CeilSqrt(r * r), r);
  EXPECT_EQ(CeilSqrt(r * r - 1), r);
  EXPECT_EQ(CeilSqrt(r * r + 1), r + 1);
  EXPECT_EQ(CeilSqrt(kMax), r + 1);
}

TEST(Numeric, ScoreAndDistanceOrdersPutNanLast) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> scores = {1.0, nan, -inf, 3.0, nan, inf, 2.0};
  std::stable_sort(scores.begin(), scores.end(), ScoreBefore<double>);
  EXPECT_EQ(scores[0], inf);
  EXPECT_EQ(scores[1], 3.0);
  EXPECT_EQ(scores[4], -inf);
  EXPECT_TRUE(std::isnan(scores[5]) && std::isnan(scores[6]));

  std::vector<float> distances = {1.0f, std::nanf(""), 0.5f, float(inf)};
  std::stable_sort(distances.begin(), distances.end(), DistanceBefore<float>);
  EXPECT_EQ(distances[0], 0.5f);
  EXPECT_EQ(distances[2], float(inf));
  EXPECT_TRUE(std::isnan(distances[3]));

  // NaNs tie with each other; a NaN never ranks before a number.
  EXPECT_FALSE(ScoreBefore(nan, nan));
  EXPECT_FALSE(ScoreBefore(nan, -inf));
  EXPECT_TRUE(ScoreBefore(-inf, nan));
  EXPECT_FALSE(DistanceBefore(nan, inf));
  EXPECT_TRUE(DistanceBefore(inf, nan));
  EXPECT_FALSE(ScoreBefore(0.0, -0.0));
  EXPECT_FALSE(ScoreBefore(-0.0, 0.0));
}

}  // namespace
}  // namespace tarn
