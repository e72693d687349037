// Farthest-point sampling: order of choice, ties, early stop and the two
// readings of points whose distances are all NaN.
#include "core/index/farthest_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tarn::vec {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Distances from a table: d[from][to].
auto FromTable(const std::vector<std::vector<float>>& d, size_t* calls = nullptr) {
  return [&d, calls](size_t from, const uint32_t* points, size_t count, float* out) {
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, 4u);
    for (size_t g = 0; g < count; ++g) out[g] = d[from][points[g]];
    if (calls != nullptr) *calls += count;
  };
}

// Points on a line at these positions; distance is the squared difference.
std::vector<std::vector<float>> Line(const std::vector<float>& xs) {
  std::vector<std::vector<float>> d(xs.size(), std::vector<float>(xs.size()));
  for (size_t i = 0; i < xs.size(); ++i) {
    for (size_t j = 0; j < xs.size(); ++j) d[i][j] = (xs[i] - xs[j]) * (xs[i] - xs[j]);
  }
  return d;
}

TEST(FarthestPoints, ChoosesTheFarthestFromAllChosen) {
  const auto d = Line({0, 10, 1, 6, 3, 9, 4});
  using V = std::vector<uint32_t>;
  // From 0, 10 is farthest; then the points at 6 and 4 are both 4 away from
  // the nearer chosen one, and the earlier (point 3) wins.
  EXPECT_EQ(FarthestPoints(7, 0, 3, kInf, FromTable(d)), (V{0, 1, 3}));
  EXPECT_EQ(FarthestPoints(7, 0, 1, kInf, FromTable(d)), (V{0}));
  EXPECT_EQ(FarthestPoints(7, 2, 2, kInf, FromTable(d)), (V{2, 1}));
  // k beyond n stops when every point is chosen.
  EXPECT_EQ(FarthestPoints(7, 0, 100, kInf, FromTable(d)).size(), 7u);
}

TEST(FarthestPoints, EqualLeastDistancesGoToTheEarliest) {
  const auto d = Line({0, 5, -5, 5});
  EXPECT_EQ(FarthestPoints(4, 0, 2, kInf, FromTable(d)), (std::vector<uint32_t>{0, 1}));
}

TEST(FarthestPoints, ComputesOneDistancePerUnchosenPointAndRound) {
  const auto d = Line({0, 1, 2, 3, 4, 5, 6, 7, 8});
  size_t calls = 0;
  FarthestPoints(9, 0, 3, kInf, FromTable(d, &calls));
  EXPECT_EQ(calls, 8u + 7u);  // the last choice needs no further distances
}

TEST(FarthestPoints, NanDistancesNeverLowerTheLeastDistance) {
  // Point 1's distances are all NaN; point 2 is infinitely far from 0.
  std::vector<std::vector<float>> d = {
      {0, kNaN, kInf, 1},
      {kNaN, 0, kNaN, kNaN},
      {kInf, kNaN, 0, 1},
      {1, kNaN, 1, 0},
  };
  using V = std::vector<uint32_t>;
  // Starting at +inf, point 1 keeps +inf and ties with point 2: the earliest.
  EXPECT_EQ(FarthestPoints(4, 0, 2, kInf, FromTable(d)), (V{0, 1}));
  d[0][2] = d[2][0] = 50;
  EXPECT_EQ(FarthestPoints(4, 0, 2, kInf, FromTable(d)), (V{0, 1}));
  // Starting at NaN, point 1 keeps NaN, which ranks above every number.
  d[0][2] = d[2][0] = kInf;
  EXPECT_EQ(FarthestPoints(4, 3, 2, kNaN, FromTable(d)), (V{3, 1}));
  // A later real distance replaces a NaN start.
  EXPECT_EQ(FarthestPoints(4, 0, 3, kNaN, FromTable(d)), (V{0, 1, 2}));
}

}  // namespace
}  // namespace tarn::vec
