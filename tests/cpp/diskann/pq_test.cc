#include "core/diskann/pq.h"

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "core/base/worker_pool.h"
#include "core/simd/kernels.h"
#include "diskann_test_util.h"

namespace tarn::diskann {
namespace {

using Vectors = std::vector<std::vector<float>>;

std::vector<std::span<const float>> Views(const Vectors& v) {
  return std::vector<std::span<const float>>(v.begin(), v.end());
}

PqModel Train(const Vectors& v, uint32_t dim, uint32_t chunks) {
  auto views = Views(v);
  return TrainPq(views, dim, chunks, kMaxChunks);
}

Vectors RandomVectors(uint32_t seed, size_t n, uint32_t dim, bool ragged = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  Vectors out(n);
  for (size_t i = 0; i < n; ++i) {
    size_t len = ragged && i % 4 == 3 ? (i / 4) % (dim + 1) : dim;
    for (size_t d = 0; d < len; ++d) out[i].push_back(g(rng));
  }
  return out;
}

std::vector<float> ChunkPivots(const PqModel& m, uint32_t j) {
  return std::vector<float>(m.pivots.begin() + m.pivot_begin[j],
                            m.pivots.begin() + m.pivot_begin[j + 1]);
}

TEST(PqTest, SplitChunks) {
  struct Case {
    uint32_t dim, requested, cap, chunks, length, last;
  } cases[] = {
      {3, 1, 989, 1, 3, 3},           // dim 3, default request max(1, 3 / 2)
      {1, 1, 989, 1, 1, 1},           // dim 1
      {10, 5, 989, 5, 2, 2},          // dim 10, default request 5
      {10, 3, 989, 3, 3, 4},          // the last chunk takes the rest
      {10, 0, 989, 1, 10, 10},        // 0 means 1
      {5, 9, 989, 5, 1, 1},           // at most one chunk per component
      {0, 4, 989, 1, 0, 0},           // no components
      {5000, 2500, 989, 989, 5, 60},  // capped
      {128, 64, 989, 64, 2, 2},      {7, 7, 0, 1, 7, 7},
  };
  for (const Case& c : cases) {
    PqModel m = SplitChunks(c.dim, c.requested, c.cap);
    SCOPED_TRACE(::testing::Message() << "dim " << c.dim << " requested " << c.requested);
    EXPECT_EQ(m.dim, c.dim);
    EXPECT_EQ(m.chunks, c.chunks);
    EXPECT_EQ(m.chunk_length, c.length);
    EXPECT_EQ(m.last_chunk_length, c.last);
    EXPECT_EQ(m.length(m.chunks - 1), c.last);
    EXPECT_EQ(m.begin(m.chunks - 1) + c.last, c.dim);
  }
}

// Ties in seeding go to the later sub-vector, chosen ones may repeat, and
// the lowest centroid wins an assignment tie.
TEST(PqTest, SeedingAndAssignmentTies) {
  PqModel m = Train({{0}, {10}, {0}, {10}}, 1, 1);
  ASSERT_EQ(m.counts, std::vector<uint32_t>{4});
  EXPECT_EQ(m.pivots, (std::vector<float>{0, 10, 10, 10}));
  uint8_t code = 9;
  Encode(m, std::vector<float>{10}, &code);
  EXPECT_EQ(code, 1);
  Encode(m, std::vector<float>{6}, &code);
  EXPECT_EQ(code, 1);
  Encode(m, std::vector<float>{4}, &code);
  EXPECT_EQ(code, 0);
}

// A short vector's sub-vector is clipped; the centroid it seeds is stored
// at the chunk length, zero-filled, and distances run over the shorter one.
TEST(PqTest, ShortVectorsAreClipped) {
  PqModel m = Train({{1, 2, 3, 4}, {5, 6, 7}}, 4, 2);
  ASSERT_EQ(m.chunks, 2u);
  EXPECT_EQ(ChunkPivots(m, 0), (std::vector<float>{1, 2, 5, 6}));
  EXPECT_EQ(ChunkPivots(m, 1), (std::vector<float>{3, 4, 7, 0}));
  uint8_t codes[2] = {9, 9};
  Encode(m, std::vector<float>{5, 6, 7}, codes);
  EXPECT_EQ(codes[0], 1);
  EXPECT_EQ(codes[1], 1);
  Encode(m, std::vector<float>{1}, codes);  // chunk 1 empty
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 0);
}

// Lloyd rounds move centroids to member means; with more points than 256
// the counts stop at 256, with fewer they equal the point count.
TEST(PqTest, CentroidCountsAndCodes) {
  for (size_t n : {1, 7, 255, 256, 300}) {
    SCOPED_TRACE(n);
    Vectors v = RandomVectors(static_cast<uint32_t>(n), n, 6, true);
    PqModel m = Train(v, 6, 3);
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(n, 256));
    EXPECT_EQ(m.counts, std::vector<uint32_t>(3, k));
    ASSERT_EQ(m.pivot_begin, (std::vector<uint64_t>{0, 2 * k, 4 * k, 6 * k}));
    ASSERT_EQ(m.pivots.size(), 6u * k);
    for (const auto& x : v) {
      uint8_t codes[3];
      Encode(m, x, codes);
      for (uint8_t c : codes) EXPECT_LT(c, k);
    }
  }
}

// The plain algorithm, one chunk: farthest-point seeding, then Lloyd.
std::vector<float> PlainChunk(const std::vector<std::vector<float>>& subs, uint32_t len) {
  const size_t k = std::min<size_t>(subs.size(), 256);
  std::vector<std::vector<float>> cents;
  auto dist = [&](const std::vector<float>& s, const std::vector<float>& c) {
    return simd::SquaredL2F32(s.data(), c.data(), s.size());
  };
  auto padded = [&](const std::vector<float>& s) {
    std::vector<float> c = s;
    c.resize(len, 0.0f);
    return c;
  };
  cents.push_back(padded(subs[0]));
  while (cents.size() < k) {
    size_t best = 0;
    float best_min = 0;
    for (size_t i = 0; i < subs.size(); ++i) {
      float m = std::numeric_limits<float>::infinity();
      for (const auto& c : cents) m = std::min(m, dist(subs[i], c));
      if (i == 0 || !(best_min > m)) best = i, best_min = m;
    }
    cents.push_back(padded(subs[best]));
  }
  for (int round = 0; round < 12; ++round) {
    std::vector<std::vector<float>> sums(k, std::vector<float>(len, 0.0f));
    std::vector<int> count(k, 0);
    for (const auto& s : subs) {
      size_t best = 0;
      for (size_t c = 1; c < k; ++c) {
        if (dist(s, cents[c]) < dist(s, cents[best])) best = c;
      }
      for (size_t d = 0; d < s.size(); ++d) sums[best][d] += s[d];
      ++count[best];
    }
    for (size_t c = 0; c < k; ++c) {
      if (count[c] == 0) continue;
      for (size_t d = 0; d < len; ++d) cents[c][d] = sums[c][d] / static_cast<float>(count[c]);
    }
  }
  std::vector<float> flat;
  for (const auto& c : cents) flat.insert(flat.end(), c.begin(), c.end());
  return flat;
}

TEST(PqTest, TrainingMatchesThePlainAlgorithm) {
  struct Case {
    size_t n;
    uint32_t dim, chunks;
  } cases[] = {{40, 7, 3}, {300, 8, 4}, {260, 5, 1}, {90, 12, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " dim " << c.dim);
    Vectors v = RandomVectors(static_cast<uint32_t>(c.n), c.n, c.dim, true);
    // Coarse values give ties everywhere.
    for (size_t i = 0; i < v.size(); i += 2) {
      for (float& x : v[i]) x = std::round(x);
    }
    PqModel m = Train(v, c.dim, c.chunks);
    for (uint32_t j = 0; j < m.chunks; ++j) {
      std::vector<std::vector<float>> subs;
      for (const auto& x : v) {
        size_t b = std::min<size_t>(m.begin(j), x.size());
        size_t e = std::min<size_t>(m.begin(j) + m.length(j), x.size());
        subs.emplace_back(x.begin() + b, x.begin() + e);
      }
      EXPECT_EQ(ChunkPivots(m, j), PlainChunk(subs, m.length(j))) << "chunk " << j;
    }
  }
}

// Chunks train as separate tasks on the pool: training one chunk's
// components alone, or training from two threads at once, gives the same
// model bit for bit.
TEST(PqTest, TrainingDoesNotDependOnThreads) {
  WorkerPool::Configure(3);
  Vectors v = RandomVectors(11, 400, 24);
  PqModel m = Train(v, 24, 8);
  for (uint32_t j = 0; j < m.chunks; ++j) {
    Vectors sub;
    for (const auto& x : v) sub.emplace_back(x.begin() + m.begin(j), x.begin() + m.begin(j) + 3);
    PqModel alone = Train(sub, 3, 1);
    EXPECT_EQ(alone.pivots, ChunkPivots(m, j)) << "chunk " << j;
  }
  PqModel a, b;
  std::thread ta([&] { a = Train(v, 24, 8); }), tb([&] { b = Train(v, 24, 8); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.pivots, m.pivots);
  EXPECT_EQ(b.pivots, m.pivots);
}

// Above 200000 vectors every floor(n / 200000)-th one is used, from the
// first: the odd vectors here are far away and must not pull a centroid.
TEST(PqTest, LargeInputsAreSampled) {
  const size_t n = 400002;
  Vectors all(n), even;
  for (size_t i = 0; i < n; ++i) {
    all[i] = {i % 2 == 1 ? 1e6f : static_cast<float>(i % 1000)};
    if (i % 2 == 0) even.push_back(all[i]);
  }
  PqModel sampled = Train(all, 1, 1), direct = Train(even, 1, 1);
  EXPECT_EQ(sampled.pivots, direct.pivots);
  for (float c : sampled.pivots) EXPECT_LT(c, 1000.0f);
}

TEST(PqTest, DistanceTableForEveryMetric) {
  Vectors v = RandomVectors(12, 50, 9);
  PqModel m = Train(v, 9, 4);  // chunk lengths 2, 2, 2, 3
  std::vector<float> queries[] = {RandomVectors(13, 1, 9)[0], RandomVectors(14, 1, 5)[0],
                                  RandomVectors(15, 1, 12)[0]};
  for (uint32_t metric = 0; metric <= 4; ++metric) {
    for (const auto& q : queries) {
      SCOPED_TRACE(::testing::Message() << "metric " << metric << " query " << q.size());
      DistanceTable t;
      BuildTable(m, q, metric, &t);
      ASSERT_EQ(t.counts, m.counts);
      for (uint32_t j = 0; j < m.chunks; ++j) {
        ASSERT_EQ(t.begin[j + 1] - t.begin[j], m.counts[j]);
        const size_t len =
            q.size() > m.begin(j) ? std::min<size_t>(m.length(j), q.size() - m.begin(j)) : 0;
        for (uint32_t k = 0; k < m.counts[j]; ++k) {
          double expect = 0;
          for (size_t d = 0; d < len; ++d) {
            double a = q[m.begin(j) + d], b = m.centroid(j, k)[d];
            expect += metric == 2 || metric == 3 ? -a * b : (a - b) * (a - b);
          }
          EXPECT_NEAR(t.values[t.begin[j] + k], expect, 1e-5 * (1 + std::fabs(expect)))
              << j << " " << k;
        }
      }
      // The PQ distance is the sum of the entries of the codes, in order.
      uint8_t codes[4];
      Encode(m, v[7], codes);
      float sum = 0;
      for (uint32_t j = 0; j < 4; ++j) sum += t.values[t.begin[j] + codes[j]];
      EXPECT_EQ(PqDistance(t, codes), sum);
    }
  }
}

TEST(PqTest, PqDistanceEdgeRows) {
  DistanceTable t;
  t.values = {1, 2, 10, 20, 30};
  t.begin = {0, 2, 5};
  t.counts = {2, 3};
  const float max = std::numeric_limits<float>::max();
  struct Case {
    std::vector<uint8_t> codes;
    float expect;
  } cases[] = {
      {{}, 0}, {{1, 2}, 32}, {{0}, 1}, {{2, 0}, max + 10}, {{1, 3}, 2 + max}, {{1, 2, 200, 7}, 32},
  };
  for (const Case& c : cases) EXPECT_EQ(PqDistance(t, c.codes), c.expect) << c.codes.size();
}

// Rows of short chunks computed across centroids are the kernels' bits.
TEST(PqTest, ColumnTablesEqualKernelTables) {
  Vectors v = RandomVectors(31, 300, 29);
  for (uint32_t chunks : {1u, 4u, 10u, 14u}) {  // chunk lengths 29, 7, 2, 2 (last 3)
    PqModel plain = Train(v, 29, chunks);
    PqModel indexed = plain;
    IndexColumns(&indexed);
    for (uint32_t metric = 0; metric <= 4; ++metric) {
      for (size_t qlen : {29u, 12u, 3u, 0u}) {
        std::vector<float> q = RandomVectors(32 + qlen, 1, qlen)[0];
        DistanceTable a, b;
        BuildTable(plain, q, metric, &a);
        BuildTable(indexed, q, metric, &b);
        EXPECT_EQ(a.values, b.values) << chunks << " " << metric << " " << qlen;
        EXPECT_EQ(a.wide, b.wide);
      }
    }
  }
}

// Past eight chunks the sum runs in eight lanes; the widened rows and the
// checked ones give the same bits, out-of-range codes included.
TEST(PqTest, PqDistanceInLanes) {
  Vectors v = RandomVectors(21, 40, 38);
  PqModel m = Train(v, 38, 19);  // 19 chunks of 2 (the last 2), 40 centroids each
  DistanceTable t;
  BuildTable(m, RandomVectors(22, 1, 38)[0], 1, &t);
  DistanceTable checked = t;
  checked.wide.clear();
  std::mt19937 rng(3);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<uint8_t> codes(19);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(rng() % (trial % 2 ? 256 : 40));
    auto entry = [&](size_t j) {
      return codes[j] < t.counts[j] ? t.values[t.begin[j] + codes[j]]
                                    : std::numeric_limits<float>::max();
    };
    float l[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t j = 0; j < 16; ++j) l[j % 8] += entry(j);
    float want = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
    for (size_t j = 16; j < 19; ++j) want += entry(j);
    EXPECT_EQ(PqDistance(t, codes), want) << trial;
    EXPECT_EQ(PqDistance(checked, codes), want) << trial;
  }
}

}  // namespace
}  // namespace tarn::diskann
