// The references below must round every product and sum on its own, like the
// kernels they check.
#pragma GCC optimize("fp-contract=off")

#include "core/index/metrics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

namespace tarn::vec {
namespace {

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// ---- Kernels ---------------------------------------------------------------

using Kernel = float (*)(const float*, const float*, size_t);

// Terms of the two kernels, each rounded to float.
std::vector<float> DotTerms(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> t(a.size());
  for (size_t i = 0; i < a.size(); ++i) t[i] = a[i] * b[i];
  return t;
}
std::vector<float> L2Terms(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> t(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    float d = a[i] - b[i];
    t[i] = d * d;
  }
  return t;
}

float SerialSum(const std::vector<float>& t) {
  float s = 0.0f;
  for (float x : t) s = s + x;
  return s;
}

// Eight running lane sums over the whole blocks, folded as
// ((l0+l4)+(l1+l5))+((l2+l6)+(l3+l7)), then the tail in index order.
float LaneSum(const std::vector<float>& t) {
  float lane[8] = {};
  size_t full = t.size() / 8 * 8;
  for (size_t i = 0; i < full; ++i) lane[i % 8] = lane[i % 8] + t[i];
  float s =
      ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
  for (size_t i = full; i < t.size(); ++i) s = s + t[i];
  return s;
}

// Components spread over many binades, so that a different summation order
// almost always changes the last bits.
std::vector<float> RandomVector(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exp(-8, 8);
  std::vector<float> v(n);
  for (float& x : v) x = std::ldexp(mant(rng), exp(rng));
  return v;
}

// Runs the kernel on copies shifted by one float, so the wide loads are
// unaligned in one of the two runs; both must give the same bits.
float RunAtBothAlignments(Kernel k, const std::vector<float>& a, const std::vector<float>& b) {
  float aligned = k(a.data(), b.data(), a.size());
  std::vector<float> a1(a.size() + 1), b1(b.size() + 1);
  std::copy(a.begin(), a.end(), a1.begin() + 1);
  std::copy(b.begin(), b.end(), b1.begin() + 1);
  float shifted = k(a1.data() + 1, b1.data() + 1, a.size());
  EXPECT_EQ(Bits(aligned), Bits(shifted)) << "n=" << a.size();
  return aligned;
}

struct KernelCase {
  const char* name;
  Kernel scalar;
  Kernel avx2;
  Kernel dispatched;
  std::vector<float> (*terms)(const std::vector<float>&, const std::vector<float>&);
};

void PrintTo(const KernelCase& k, std::ostream* os) { *os << k.name; }

class MetricsKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(MetricsKernel, PathsFollowTheirSummationOrders) {
  const KernelCase& kc = GetParam();
  std::mt19937 rng(1234);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (size_t n : {127, 128, 129, 1000}) lengths.push_back(n);
  bool paths_differ = false;
  for (size_t n : lengths) {
    std::vector<float> a = RandomVector(rng, n), b = RandomVector(rng, n);
    std::vector<float> terms = kc.terms(a, b);
    float abs_sum = 0.0f;
    for (float t : terms) abs_sum += std::fabs(t);

    float scalar = RunAtBothAlignments(kc.scalar, a, b);
    EXPECT_EQ(Bits(scalar), Bits(SerialSum(terms))) << "n=" << n;
    EXPECT_EQ(Bits(kc.dispatched(a.data(), b.data(), n)),
              Bits(HasAvx2() ? kc.avx2(a.data(), b.data(), n) : scalar))
        << "n=" << n;
    if (!HasAvx2()) continue;

    float avx2 = RunAtBothAlignments(kc.avx2, a, b);
    EXPECT_EQ(Bits(avx2), Bits(LaneSum(terms))) << "n=" << n;
    // Each path is within n roundings of the exact sum.
    EXPECT_LE(std::fabs(avx2 - scalar), 2.0f * static_cast<float>(n) * FLT_EPSILON * abs_sum)
        << "n=" << n;
    paths_differ |= Bits(avx2) != Bits(scalar);
  }
  // Otherwise the data would not tell the two orders apart.
  if (HasAvx2()) {
    EXPECT_TRUE(paths_differ);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, MetricsKernel,
    ::testing::Values(KernelCase{"Dot", DotF32Scalar, DotF32Avx2, DotF32, DotTerms},
                      KernelCase{"SquaredL2", SquaredL2F32Scalar, SquaredL2F32Avx2, SquaredL2F32,
                                 L2Terms}),
    [](const ::testing::TestParamInfo<KernelCase>& info) { return info.param.name; });

// Cosines of a block: both paths give the bits of the one-at-a-time formula,
// zero norms (and only they) give 0, and odd lengths take the tail path.
TEST(MetricsKernelCosine, BlockMatchesTheFormulaBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> any(-100.0f, 100.0f);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float special[] = {0.0f, -0.0f, FLT_TRUE_MIN, FLT_MIN, inf, nan, 1.0f, FLT_MAX};
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 64u, 131u}) {
    std::vector<float> dot(n), sqnorm(n);
    for (size_t i = 0; i < n; ++i) {
      dot[i] = i % 5 == 0 ? special[(i / 5) % 8] : any(rng);
      sqnorm[i] = i % 3 == 0 ? special[(i / 3 + 2) % 8] : std::fabs(any(rng));
    }
    const float qnorm = 3.7f;
    std::vector<float> want(n);
    for (size_t i = 0; i < n; ++i) {
      want[i] = sqnorm[i] == 0.0f ? 0.0f : dot[i] / (qnorm * std::sqrt(sqnorm[i]));
    }
    std::vector<float> scalar(n), dispatched = dot;
    simd::CosineFromDotScalar(dot.data(), sqnorm.data(), qnorm, n, scalar.data());
    CosineFromDot(dispatched.data(), sqnorm.data(), qnorm, n, dispatched.data());  // in place
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(Bits(scalar[i]), Bits(want[i])) << "n=" << n << " i=" << i;
      EXPECT_EQ(Bits(dispatched[i]), Bits(want[i])) << "n=" << n << " i=" << i;
    }
    if (HasAvx2()) {
      std::vector<float> avx2(n);
      simd::CosineFromDotAvx2(dot.data(), sqnorm.data(), qnorm, n, avx2.data());
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(Bits(avx2[i]), Bits(want[i])) << "n=" << n;
    }
  }
}

// Rows one stride apart, as a scan reads a column, and rows at any
// addresses, as index results give them: every row gives the bits of a
// single call. The widths cover each fully unrolled width, the looped
// one, and lengths that are not a multiple of eight; the row counts cross
// the groups of four. Magnitudes spread over six decades, so a sum taken in
// another order shows in the last bits.
TEST(MetricsKernelRows, StridedAndGatheredMatchSingleCallsBitForBit) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exp10(-3, 3);
  for (size_t n : {8u, 13u, 32u, 40u, 64u, 96u, 128u, 130u, 192u, 256u, 264u, 1024u}) {
    for (size_t pad : {0u, 3u}) {
      const size_t stride = n + pad, rows = 9;
      std::vector<float> q(n), m(stride * rows);
      for (float& x : q) x = mant(rng) * std::pow(10.0f, static_cast<float>(exp10(rng)));
      for (float& x : m) x = mant(rng) * std::pow(10.0f, static_cast<float>(exp10(rng)));
      // The gathered form gets the rows out of order, one of them twice.
      std::vector<const float*> gathered;
      for (size_t r = 0; r < rows; ++r) gathered.push_back(m.data() + (r * 5 % rows) * stride);
      gathered[rows - 1] = gathered[0];
      for (size_t count = 1; count <= rows; ++count) {
        std::vector<float> dot(count), l2(count), gdot(count), gl2(count);
        DotF32Rows(q.data(), m.data(), stride, n, count, dot.data());
        SquaredL2F32Rows(q.data(), m.data(), stride, n, count, l2.data());
        DotF32Gather(q.data(), gathered.data(), n, count, gdot.data());
        SquaredL2F32Gather(q.data(), gathered.data(), n, count, gl2.data());
        for (size_t r = 0; r < count; ++r) {
          const float* row = m.data() + r * stride;
          SCOPED_TRACE(::testing::Message()
                       << "n=" << n << " stride=" << stride << " count=" << count << " row=" << r);
          EXPECT_EQ(Bits(dot[r]), Bits(DotF32(q.data(), row, n)));
          EXPECT_EQ(Bits(l2[r]), Bits(SquaredL2F32(q.data(), row, n)));
          EXPECT_EQ(Bits(gdot[r]), Bits(DotF32(q.data(), gathered[r], n)));
          EXPECT_EQ(Bits(gl2[r]), Bits(SquaredL2F32(q.data(), gathered[r], n)));
        }
      }
    }
  }
}

// ---- Scores ----------------------------------------------------------------

struct ScoreCase {
  std::vector<float> a, b;
  uint32_t metric;
  float score, distance;
};

TEST(MetricsScore, ScoresAndDistancesPerMetric) {
  const float inv_sqrt2 = 1.0f / std::sqrt(2.0f);
  const ScoreCase cases[] = {
      // Products over the shorter length, cosine norms over each full length.
      {{1, 0}, {1, 0, 1}, kCosine, inv_sqrt2, 1.0f - inv_sqrt2},
      {{1, 2, 3}, {4, 5}, kIP, 14, 1.0f - 14.0f / (std::sqrt(14.0f) * std::sqrt(41.0f))},
      {{1, 2, 3}, {1, 2}, kL2, 0, 0},
      {{1, 2, 3}, {1, 2, 3}, kL2, 0, 0},
      {{1, 2}, {1, 4}, kL2, -4, 4},
      {{1, 2}, {3, 4}, kMipsL2, 11, 8},
      {{1, 2}, {3, 4}, kUndefined, 11, 1.0f - 11.0f / (std::sqrt(5.0f) * 5.0f)},
      {{2, 0}, {3, 0}, kCosine, 1, 0},
      {{1, 0}, {0, 1}, kCosine, 0, 1},
      // A zero norm scores 0 and is at distance 1.
      {{0, 0}, {1, 2}, kCosine, 0, 1},
      {{0, 0}, {1, 2}, kIP, 0, 1},
      {{1, 2}, {0, 0, 0}, kUndefined, 0, 1},
      {{0, 0}, {1, 2}, kL2, -5, 5},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "metric " << c.metric << " a.size " << c.a.size());
    EXPECT_EQ(SimilarityScore(c.a, c.b, c.metric), c.score);
    EXPECT_EQ(GraphDistance(c.a, c.b, c.metric), c.distance);
  }
}

TEST(MetricsScore, EmptyVectorsScoreZero) {
  std::vector<float> empty;
  for (uint32_t m = kUndefined; m <= kMaxMetric; ++m) {
    EXPECT_EQ(SimilarityScore(empty, empty, m), 0.0f) << m;
    bool euclidean = m == kL2 || m == kMipsL2;
    EXPECT_EQ(GraphDistance(empty, empty, m), euclidean ? 0.0f : 1.0f) << m;
  }
}

TEST(MetricsScore, L2RanksEveryOtherPairBelowIdentical) {
  std::mt19937 rng(7);
  std::vector<float> q = RandomVector(rng, 40);
  EXPECT_EQ(SimilarityScore(q, q, kL2), 0.0f);
  for (int i = 0; i < 20; ++i) EXPECT_LT(SimilarityScore(q, RandomVector(rng, 40), kL2), 0.0f);
}

// ---- FP16 ------------------------------------------------------------------

TEST(MetricsFp16, EncodesWithTruncatedSubnormalsAndHalfUpRounding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    uint16_t out;
  } cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},  // rounds past the largest half into infinity
      {-65520.0f, 0xFC00},
      {1e10f, 0x7C00},
      {inf, 0x7C00},
      {-inf, 0xFC00},
      {nan, 0x7C00},
      {-nan, 0xFC00},
      {1.9999f, 0x4000},                       // mantissa carry into the exponent
      {1.0f + std::ldexp(1.0f, -11), 0x3C01},  // a tie rounds up, not to even
      {std::ldexp(1.0f, -14), 0x0400},         // smallest normal half
      {std::ldexp(1.0f, -15), 0x0200},
      {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal half
      {std::ldexp(1.9f, -24), 0x0001},  // subnormals truncate
      {std::ldexp(1.5f, -15), 0x0300},
      {std::ldexp(1.9f, -25), 0x0000},
      {-std::ldexp(1.0f, -25), 0x8000},
      {1e-30f, 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloatToHalf(c.in), c.out) << c.in;
  }
  std::vector<float> v = {65504.0f, 65520.0f, 1.9999f, -0.0f};
  EXPECT_EQ(QuantizeFp16(v).data, (std::vector<uint16_t>{0x7BFF, 0x7C00, 0x4000, 0x8000}));
}

// Every half pattern decodes to its exact value, and every non-NaN one
// encodes back to itself.
TEST(MetricsFp16, DecodesEveryPatternExactly) {
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << h);
    uint32_t sign = h >> 15, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
    float f = HalfToFloat(static_cast<uint16_t>(h));
    EXPECT_EQ(std::signbit(f), sign == 1);
    if (exp == 31) {
      // Infinity or NaN, the mantissa shifted into place.
      EXPECT_EQ(Bits(f), (sign << 31) | 0x7F800000u | (man << 13));
      continue;
    }
    float magnitude = exp == 0
                          ? std::ldexp(static_cast<float>(man), -24)
                          : std::ldexp(static_cast<float>(1024 + man), static_cast<int>(exp) - 25);
    EXPECT_EQ(std::fabs(f), magnitude);
    EXPECT_EQ(FloatToHalf(f), h);
  }
}

// ---- INT8 / INT4 -----------------------------------------------------------

TEST(MetricsInt8, EncodesWithSymmetricScale) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> in;
    float scale;
    std::vector<int8_t> codes;
  } cases[] = {
      {{1, -2, 0.5}, 2.0f / 127.0f, {64, -127, 32}},  // 63.5 -> 64, 31.75 -> 32
      {{0, 0, 0}, 1.0f, {0, 0, 0}},
      {{}, 1.0f, {}},
      // NaN is skipped by the maximum and encodes as 0; -63.5 rounds away from zero.
      {{nan, 1, -0.5}, 1.0f / 127.0f, {0, 127, -64}},
      {{-3, 3}, 3.0f / 127.0f, {-127, 127}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.in.size());
    DenseInt8 q = QuantizeInt8(c.in);
    EXPECT_EQ(Bits(q.scale), Bits(c.scale));
    EXPECT_EQ(q.codes, c.codes);
  }
}

TEST(MetricsInt4, PacksPairsLowNibbleFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> in;
    float scale;
    std::vector<uint8_t> nibbles;
  } cases[] = {
      {{7, -7}, 1.0f, {0x97}},
      {{1, -2, 3.5}, 0.5f, {0xC2, 0x07}},    // codes 2, -4, 7; odd tail in the low bits
      {{0.5, -0.5, 7}, 1.0f, {0xF1, 0x07}},  // halves away from zero
      {{nan, 7}, 1.0f, {0x70}},
      {{0, 0, 0}, 1.0f, {0x00, 0x00}},
      {{}, 1.0f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.in.size());
    DenseInt4 q = QuantizeInt4(c.in);
    EXPECT_EQ(Bits(q.scale), Bits(c.scale));
    EXPECT_EQ(q.nibbles, c.nibbles);
    EXPECT_EQ(q.dim, c.in.size());
  }
}

TEST(MetricsDecode, DenseViewDecodesEveryDenseForm) {
  const struct {
    StoredVector in;
    DenseF32 out;
  } cases[] = {
      {DenseF32{1.5f, -2.0f}, {1.5f, -2.0f}},
      {DenseInt8{{64, -127, 32}, 0.5f}, {32.0f, -63.5f, 16.0f}},
      {DenseFp16{{0x3C00, 0xC000, 0x0001, 0x7C00}}, {1.0f, -2.0f, std::ldexp(1.0f, -24), INFINITY}},
      {DenseInt4{{0x97}, 1.0f, 2}, {7.0f, -7.0f}},
      {DenseInt4{{0xC2, 0x07}, 0.5f, 3}, {1.0f, -2.0f, 3.5f}},  // stops at dim
      {DenseInt4{{0x8F}, 2.0f, 2}, {-2.0f, -16.0f}},            // -1 and -8 sign-extend
      {DenseInt4{{0x97}, 1.0f, 5}, {7.0f, -7.0f}},              // bytes run out first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "variant " << c.in.index());
    std::optional<DenseF32> v = DenseView(c.in);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.out);
    DenseF32 scratch;
    std::optional<FloatSpan> s = DenseSpan(c.in, &scratch);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(DenseF32(s->begin(), s->end()), c.out);
  }
  EXPECT_FALSE(DenseView(SparseVector{}).has_value());
  DenseF32 scratch;
  EXPECT_FALSE(DenseSpan(SparseVector{}, &scratch).has_value());
}

TEST(MetricsDecode, DenseSpanViewsF32InPlaceAndReusesScratch) {
  StoredVector dense = DenseF32{1, 2, 3};
  DenseF32 scratch;
  std::optional<FloatSpan> s = DenseSpan(dense, &scratch);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->data(), std::get<DenseF32>(dense).data());
  EXPECT_EQ(s->size(), 3u);
  EXPECT_TRUE(scratch.empty());

  StoredVector long_fp16 = DenseFp16{{0x3C00, 0x3C00, 0x3C00, 0x3C00}};
  StoredVector short_int8 = DenseInt8{{1, 2}, 1.0f};
  ASSERT_TRUE(DenseSpan(long_fp16, &scratch).has_value());
  const float* buffer = scratch.data();
  s = DenseSpan(short_int8, &scratch);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->data(), buffer);
  EXPECT_EQ(DenseF32(s->begin(), s->end()), (DenseF32{1.0f, 2.0f}));
}

TEST(MetricsDecode, EncodingsRoundTripWithinHalfAStep) {
  std::mt19937 rng(99);
  for (size_t n : {1, 2, 3, 17, 128}) {
    std::vector<float> v = RandomVector(rng, n);
    float maxabs = 0;
    for (float x : v) maxabs = std::max(maxabs, std::fabs(x));

    DenseF32 i8 = *DenseView(QuantizeInt8(v));
    DenseF32 i4 = *DenseView(QuantizeInt4(v));
    DenseF32 f16 = *DenseView(QuantizeFp16(v));
    ASSERT_EQ(i8.size(), n);
    ASSERT_EQ(i4.size(), n);
    ASSERT_EQ(f16.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_LE(std::fabs(i8[i] - v[i]), maxabs / 127.0f * 0.5001f) << i;
      EXPECT_LE(std::fabs(i4[i] - v[i]), maxabs / 7.0f * 0.5001f) << i;
      // 11 significant bits, or the subnormal step when tiny.
      EXPECT_LE(std::fabs(f16[i] - v[i]),
                std::max(std::fabs(v[i]) * std::ldexp(1.0f, -11), std::ldexp(1.0f, -24)))
          << i;
    }
  }
}

// ---- Sparse ----------------------------------------------------------------

SparseVector Sparse(std::initializer_list<std::pair<const char*, double>> entries) {
  SparseVector v;
  for (const auto& [k, w] : entries) v.Set(k, w);
  return v;
}

TEST(MetricsSparse, SumsProductsOfCommonKeys) {
  EXPECT_EQ(SparseDot(Sparse({{"a", 1.5}, {"b", 2}}), Sparse({{"b", 3}, {"c", 4}})), 6.0);
  EXPECT_EQ(SparseDot(Sparse({{"a", 0.5}, {"b", -2}, {"c", 1}}),
                      Sparse({{"c", 0.25}, {"a", 4}, {"b", 1}})),
            0.25);
  // Keys compare as exact bytes.
  EXPECT_EQ(SparseDot(Sparse({{"a", 1}, {"b ", 1}}), Sparse({{"A", 1}, {"b", 1}})), 0.0);
  EXPECT_EQ(SparseDot(Sparse({}), Sparse({{"a", 1}})), 0.0);
  EXPECT_EQ(SparseDot(Sparse({{"a", 1}}), Sparse({})), 0.0);
}

}  // namespace
}  // namespace tarn::vec
