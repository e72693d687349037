/*
 * Checks IVF training, posting, probing and query-time clustering against small reference versions
 * written from the k-means definition. Training must equal the reference bit for bit: seed with
 * the first vector, then repeatedly the one farthest from its nearest seed; assign each vector to
 * its nearest centroid, with the lower index winning ties; move each centroid to its members'
 * mean; n_iters 0 runs three rounds. AssignPostings and TrainAndPostIvf must post exactly what
 * RefPostings posts. Probe tests flatten centroids and id lists into an IvfState with MakeState
 * and run them through FakeLive, which turns the returned slots back into ids.
 */
#include "core/index/ivf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"

namespace tarn::vec {
namespace {

using Lists = std::vector<std::vector<uint32_t>>;

using tarn::testing::Spans;

// Marks every vector as dense f32, so each one can be posted; the spans point into vs, which must
// outlive the result.
std::vector<IvfDocVector> F32Docs(const std::vector<DenseF32>& vs) {
  std::vector<IvfDocVector> out;
  for (const DenseF32& v : vs) out.push_back({FloatSpan(v), true});
  return out;
}

// A failed training both records a test failure and returns an empty set, so the comparison that
// follows fails instead of reading a missing value.
std::vector<DenseF32> Train(const std::vector<DenseF32>& vs, uint32_t n_list, uint32_t n_iters) {
  std::vector<FloatSpan> spans = Spans(vs);
  Result<std::vector<DenseF32>> r = TrainIvf(spans, n_list, n_iters, "emb");
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? r.value() : std::vector<DenseF32>{};
}

// ---- Training ----------------------------------------------------------------

TEST(IvfTrain, Errors) {
  const std::vector<DenseF32> some = {{1, 2}, {3, 4}};
  // Each case must fail as an invalid argument with exactly this message; the first row shows that
  // n_list 0 is reported even when there are also no vectors.
  struct Case {
    std::vector<DenseF32> vectors;
    uint32_t n_list;
    const char* message;
  } cases[] = {
      {{}, 0, "ivf n_list must be > 0"},  // n_list is checked before the vectors
      {some, 0, "ivf n_list must be > 0"},
      {{}, 4, "no dense vectors found for field: emb"},
  };
  for (const Case& c : cases) {
    std::vector<FloatSpan> spans = Spans(c.vectors);
    Result<std::vector<DenseF32>> r = TrainIvf(spans, c.n_list, 3, "emb");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Posting needs at least one centroid, even when every document has a vector.
  Result<Lists> p = AssignPostings(F32Docs(some), {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind, ErrorKind::kInvalidArgument);
  EXPECT_EQ(p.error().message, "ivf centroids must not be empty");
}

TEST(IvfTrain, FewerVectorsThanListsGivesTheVectorsThemselves) {
  // Seeds: the first vector, then the farthest (10,0), then (1,0).
  const std::vector<DenseF32> vs = {{0, 0}, {1, 0}, {10, 0}};
  // With three vectors and ten lists, k = min(3, 10) = 3, so every vector is its own seed and each
  // round's mean leaves it unchanged.
  std::vector<DenseF32> c = Train(vs, 10, 0);
  EXPECT_EQ(c, (std::vector<DenseF32>{{0, 0}, {10, 0}, {1, 0}}));
  Result<Lists> p = AssignPostings(F32Docs(vs), c);
  ASSERT_TRUE(p.ok());
  // Lists hold document positions: (0,0) goes to centroid 0, (10,0) at position 2 to centroid 1,
  // and (1,0) at position 1 to centroid 2.
  EXPECT_EQ(p.value(), (Lists{{0}, {2}, {1}}));
}

TEST(IvfTrain, SeedTieGoesToTheEarliestVector) {
  // (1,0) and (-1,0) are equally far from the first seed; (1,0) comes first.
  // (-1,0) then joins centroid 0, which moves to the mean (-0.5, 0).
  std::vector<DenseF32> c = Train({{0, 0}, {1, 0}, {-1, 0}}, 2, 1);
  // Round one: (0,0) stays with seed 0, (1,0) with seed 1, and (-1,0) is 1 from seed 0 but 4 from
  // seed 1; centroid 0 becomes ((0 + -1) / 2, 0).
  EXPECT_EQ(c, (std::vector<DenseF32>{{-0.5f, 0}, {1, 0}}));
}

TEST(IvfTrain, EachRoundMovesCentroidsToTheMeans) {
  // Seeds 10 and 0. Means per round: (10.25, 0), (12, 2.5), (14.5, 4), and
  // then the assignment is stable.
  const std::vector<DenseF32> vs = {{10}, {0}, {5}, {7}, {19}};
  struct Case {
    uint32_t n_iters;
    std::vector<DenseF32> centroids;
  } cases[] = {
      {1, {{10.25f}, {0}}}, {2, {{12}, {2.5f}}},
      {3, {{14.5f}, {4}}},  {0, {{14.5f}, {4}}},  // 0 means 3 rounds
      {10, {{14.5f}, {4}}},
  };
  // In round one, 5 is equally far from 10 and from 0 and joins centroid 0 as the lower index;
  // that tie is what gives 41 / 4 = 10.25.
  for (const Case& c : cases) {
    EXPECT_EQ(Train(vs, 2, c.n_iters), c.centroids) << "n_iters " << c.n_iters;
  }
}

// ---- Reference k-means, straight from the definition ---------------------------

float Dist(const DenseF32& a, const DenseF32& b) {
  // Measures only the common prefix, so vectors of different lengths can still be compared by the
  // reference.
  return SquaredL2F32(a.data(), b.data(), std::min(a.size(), b.size()));
}

// k must not exceed xs.size(), or no unchosen vector is left and best stays -1; the chosen flags
// let a duplicate at distance zero still become a later seed.
std::vector<DenseF32> RefSeeds(const std::vector<DenseF32>& xs, size_t k) {
  std::vector<DenseF32> c = {xs[0]};
  std::vector<bool> chosen(xs.size(), false);
  chosen[0] = true;
  std::vector<float> min_d;  // to the nearest chosen seed
  for (const DenseF32& x : xs) min_d.push_back(Dist(x, c[0]));
  while (c.size() < k) {
    int best = -1;
    for (size_t j = 0; j < xs.size(); ++j) {
      // Strict > keeps the earliest vector when several are equally far from their nearest seed.
      if (!chosen[j] && (best < 0 || min_d[j] > min_d[best])) best = int(j);
    }
    chosen[best] = true;
    c.push_back(xs[best]);
    // After each pick, every vector's distance to its nearest seed is lowered to include the new
    // seed.
    for (size_t j = 0; j < xs.size(); ++j) min_d[j] = std::min(min_d[j], Dist(xs[j], c.back()));
  }
  return c;
}

// Strict < means a vector equally near two centroids stays with the lower index.
std::vector<size_t> RefAssign(const std::vector<DenseF32>& xs, const std::vector<DenseF32>& c) {
  std::vector<size_t> assign;
  for (const DenseF32& x : xs) {
    size_t best = 0;
    for (size_t i = 1; i < c.size(); ++i) {
      if (Dist(x, c[i]) < Dist(x, c[best])) best = i;
    }
    assign.push_back(best);
  }
  return assign;
}

// Each centroid keeps its own length: longer members add only their first components, and shorter
// ones add nothing to the tail yet still count in the divisor.
void RefUpdate(const std::vector<DenseF32>& xs, const std::vector<size_t>& assign,
               std::vector<DenseF32>* c) {
  for (size_t i = 0; i < c->size(); ++i) {
    DenseF32 sum((*c)[i].size(), 0.0f);
    uint32_t count = 0;
    for (size_t j = 0; j < xs.size(); ++j) {
      if (assign[j] != i) continue;
      for (size_t d = 0; d < std::min(sum.size(), xs[j].size()); ++d) sum[d] += xs[j][d];
      ++count;
    }
    // A centroid with no members keeps its previous position.
    if (count == 0) continue;
    for (float& v : sum) v /= float(count);
    (*c)[i] = sum;
  }
}

// Every round run, no shortcut.
std::vector<DenseF32> ReferenceKMeans(const std::vector<DenseF32>& xs, uint32_t n_list,
                                      uint32_t n_iters) {
  // More lists than vectors gives one seed per vector.
  std::vector<DenseF32> c = RefSeeds(xs, std::min<size_t>(xs.size(), n_list));
  // Every round runs in full, with no early stop once assignments settle; n_iters 0 stands for
  // three rounds.
  for (uint32_t round = 0; round < (n_iters == 0 ? 3 : n_iters); ++round) {
    RefUpdate(xs, RefAssign(xs, c), &c);
  }
  return c;
}

// Data sets of one length, large enough for the bounds-based path.
std::vector<DenseF32> Clustered(size_t n, size_t dim, int clusters, float spread, uint32_t seed) {
  // Picks clusters centres scaled by spread, then puts each vector at a random centre plus unit
  // noise; spread 0 puts every centre at the origin, so the data has no structure.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<DenseF32> centers(clusters, DenseF32(dim));
  for (DenseF32& c : centers) {
    for (float& x : c) x = g(rng) * spread;
  }
  std::vector<DenseF32> out(n, DenseF32(dim));
  for (DenseF32& v : out) {
    const DenseF32& c = centers[rng() % clusters];
    for (size_t d = 0; d < dim; ++d) v[d] = c[d] + g(rng);
  }
  return out;
}

std::vector<DenseF32> Uniform(size_t n, size_t dim, uint32_t seed) {  // slow to settle
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<DenseF32> out(n, DenseF32(dim));
  for (DenseF32& v : out) {
    for (float& x : v) x = u(rng);
  }
  return out;
}

// Two components, each an integer from 0 to 5, so many vectors lie at equal distances and ties are
// frequent.
std::vector<DenseF32> IntegerGrid(size_t n, uint32_t seed) {  // many equal distances
  std::mt19937 rng(seed);
  std::vector<DenseF32> out;
  for (size_t j = 0; j < n; ++j) out.push_back({float(rng() % 6), float(rng() % 6)});
  return out;
}

// At a scale of 1e20, squared differences exceed the float range, so distances become infinite and
// comparisons must still match the reference.
std::vector<DenseF32> Scaled(std::vector<DenseF32> vs, float by) {
  for (DenseF32& v : vs) {
    for (float& x : v) x *= by;
  }
  return vs;
}

TEST(IvfTrain, MatchesTheDefinitionBitForBit) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<DenseF32> mixed;  // mostly 8 components, some shorter or longer
  for (int j = 0; j < 120; ++j) {
    // Most vectors have 8 components, every j with j % 17 == 3 has 5 and every j with j % 23 == 5
    // has 11; the shift spreads them over four groups.
    DenseF32 v(j % 17 == 3 ? 5 : j % 23 == 5 ? 11 : 8);
    const float shift = float(j % 4) * 3.0f;
    for (float& x : v) x = g(rng) + shift;
    mixed.push_back(v);
  }
  std::vector<DenseF32> repeated;  // fewer distinct vectors than lists: zero-distance seeds
  // Only (0,1) and (1,1) occur, so any n_list above 2 must take repeated vectors as seeds.
  for (int j = 0; j < 8; ++j) repeated.push_back({float(j % 2), 1.0f});

  for (const auto* data : {&mixed, &repeated}) {
    // 200 exceeds both sets' sizes, which exercises the clamp of k to the number of vectors.
    for (uint32_t n_list : {1u, 3u, 7u, 200u}) {
      for (uint32_t n_iters : {0u, 1u, 2u, 6u}) {
        EXPECT_EQ(Train(*data, n_list, n_iters), ReferenceKMeans(*data, n_list, n_iters))
            << "n_list " << n_list << " n_iters " << n_iters;
      }
    }
  }
}

// Many vectors per list, one length: training prunes distances by bounds,
// which must never change a result, ties included.
TEST(IvfTrain, ManyVectorsPerListMatchTheDefinitionBitForBit) {
  const struct {
    const char* name;
    std::vector<DenseF32> vectors;
  } sets[] = {
      {"clustered", Clustered(1200, 16, 24, 4.0f, 11)},
      {"grid", IntegerGrid(1000, 12)},
      {"unstructured", Clustered(1000, 32, 1, 0.0f, 13)},
      {"overflowing", Scaled(Clustered(400, 4, 5, 4.0f, 14), 1e20f)},
  };
  for (const auto& set : sets) {
    for (uint32_t n_list : {2u, 9u, 40u, 125u}) {
      for (uint32_t n_iters : {1u, 10u}) {
        EXPECT_EQ(Train(set.vectors, n_list, n_iters),
                  ReferenceKMeans(set.vectors, n_list, n_iters))
            << set.name << " n_list " << n_list << " n_iters " << n_iters;
      }
    }
  }
  // Long runs in few dimensions: boundaries keep moving, so vectors change
  // lists late, where stale bounds would hide it.
  for (size_t dim : {2u, 3u}) {
    // Uniform data in two or three dimensions over forty rounds keeps vectors moving between lists
    // late in the run.
    const std::vector<DenseF32> vs = Uniform(4000, dim, 15);
    for (uint32_t n_list : {12u, 60u}) {
      EXPECT_EQ(Train(vs, n_list, 40), ReferenceKMeans(vs, n_list, 40))
          << "uniform dim " << dim << " n_list " << n_list;
    }
  }
}

// Postings straight from the definition.
Lists RefPostings(const std::vector<IvfDocVector>& docs, const std::vector<DenseF32>& c) {
  // Skips documents that are not dense f32, that have no vector, or whose length differs from
  // centroid 0; every other document's position goes to its nearest centroid's list.
  Lists lists(c.size());
  for (size_t j = 0; j < docs.size(); ++j) {
    const IvfDocVector& d = docs[j];
    if (!d.dense_f32 || !d.vector || d.vector->size() != c[0].size()) continue;
    const DenseF32 x(d.vector->begin(), d.vector->end());
    lists[RefAssign({x}, c)[0]].push_back(uint32_t(j));
  }
  return lists;
}

TEST(IvfBuild, PostsToTheNearestFinalCentroidInOneCall) {
  std::vector<DenseF32> mixed_lengths = Clustered(600, 8, 6, 4.0f, 21);
  // Position 0 is among the shortened ones, so the first training vector, and with it centroid 0,
  // has six components; only the shortened documents are posted in that set.
  for (size_t j = 0; j < mixed_lengths.size(); j += 7) mixed_lengths[j].resize(6);
  const struct {
    const char* name;
    std::vector<DenseF32> vectors;
  } sets[] = {
      {"clustered", Clustered(1500, 16, 30, 4.0f, 22)},
      {"grid", IntegerGrid(900, 23)},
      {"mixed lengths", mixed_lengths},
  };
  for (const auto& set : sets) {
    // Every fifth is quantised (trained on, never posted), every
    // eleventh has no vector.
    std::vector<IvfDocVector> docs;
    std::vector<DenseF32> training;
    for (size_t j = 0; j < set.vectors.size(); ++j) {
      // Positions with j % 11 == 4 have no vector and are left out of training; positions with j %
      // 5 == 2 are trained on but flagged as not dense f32.
      if (j % 11 == 4) {
        docs.push_back({std::nullopt, false});
        continue;
      }
      docs.push_back({FloatSpan(set.vectors[j]), j % 5 != 2});
      training.push_back(set.vectors[j]);
    }
    for (uint32_t n_list : {3u, 60u}) {
      SCOPED_TRACE(std::string(set.name) + " n_list " + std::to_string(n_list));
      const std::vector<DenseF32> centroids = Train(training, n_list, 4);
      ASSERT_EQ(centroids, ReferenceKMeans(training, n_list, 4));
      Result<Lists> posted = AssignPostings(docs, centroids);
      ASSERT_TRUE(posted.ok());
      EXPECT_EQ(posted.value(), RefPostings(docs, centroids));
      // The single call must give the same centroids and lists as training first and posting
      // afterwards.
      Result<IvfBuild> built = TrainAndPostIvf(docs, n_list, 4, "emb");
      ASSERT_TRUE(built.ok());
      EXPECT_EQ(built.value().centroids, centroids);
      EXPECT_EQ(built.value().postings, posted.value());
    }
  }
  // One document and no vectors: with n_list 0 the n_list error comes first, otherwise the
  // missing-vector error.
  const std::vector<IvfDocVector> none = {{std::nullopt, false}};
  for (uint32_t n_list : {0u, 4u}) {
    Result<IvfBuild> r = TrainAndPostIvf(none, n_list, 1, "emb");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              n_list == 0 ? "ivf n_list must be > 0" : "no dense vectors found for field: emb");
  }
}

TEST(IvfAssign, PostsOnlyDenseF32OfTheFirstCentroidsLength) {
  const DenseF32 a = {0, 0}, b = {5, 5}, longer = {5, 5, 5}, near_b = {4, 4};
  const std::vector<IvfDocVector> docs = {
      {FloatSpan(near_b), true},   // 0: posted to centroid 2
      {FloatSpan(longer), true},   // 1: other length
      {FloatSpan(near_b), false},  // 2: quantised
      {std::nullopt, false},       // 3: no vector
      {FloatSpan(a), true},        // 4: centroids 0 and 1 tie; the lower wins
      {FloatSpan(b), true},        // 5
  };
  // Worked: (4,4) is 32 from centroids 0 and 1 and 2 from centroid 2; (0,0) is 0 from both 0 and
  // 1, so it goes to 0; (5,5,5) is skipped because its length is 3, not 2.
  Result<Lists> p = AssignPostings(docs, std::vector<DenseF32>{{0, 0}, {0, 0}, {5, 5}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), (Lists{{4}, {}, {0, 5}}));
}

// ---- Probe -------------------------------------------------------------------

// Live documents (without vectors: the probe ranks nothing) and an
// optional allowed set; a probe attaches its lists to the engine's column.
class FakeLive : public LiveEngine {
 public:
  // Returns nullopt when the parameters do not describe an IVF probe or when ProbeIvf gives no
  // result; otherwise each returned slot is turned into its id, in probe order.
  std::optional<std::vector<std::string>> Probe(const IvfState& s, const json::Value& params,
                                                const DenseF32& q, uint64_t limit) {
    auto state = std::make_shared<BuiltIndex>();
    state->ivf = s;
    Attach(state);
    const LiveDocs live = this->live();
    const std::optional<IvfProbeParams> read = ReadIvfProbeParams(DescribeIndexMap(&params));
    if (!read) return std::nullopt;
    std::optional<std::vector<Slot>> got = ProbeIvf(*state->ivf, *read, q, limit, live);
    if (!got) return std::nullopt;
    std::vector<std::string> ids;
    for (Slot slot : *got) ids.emplace_back(e_.id(slot));
    return ids;
  }
};

// Offsets are running totals that start at 0, so centroid i spans centroid_data from offsets[i] to
// offsets[i+1], and list i spans posting_names in the same way; ids are interned into names.
IvfState MakeState(const std::vector<DenseF32>& centroids,
                   const std::vector<std::vector<std::string>>& postings) {
  IvfState s;
  s.centroid_offsets.push_back(0);
  for (const DenseF32& c : centroids) {
    s.centroid_data.insert(s.centroid_data.end(), c.begin(), c.end());
    s.centroid_offsets.push_back(uint32_t(s.centroid_data.size()));
  }
  s.posting_offsets.push_back(0);
  for (const auto& list : postings) {
    for (const std::string& id : list) s.posting_names.push_back(s.names.Intern(id));
    s.posting_offsets.push_back(uint32_t(s.posting_names.size()));
  }
  return s;
}

// Takes arbitrary JSON values, so tests can pass types and counts of the wrong kind; a parameter
// left out is not set at all.
json::Value Params(json::Value type, std::optional<json::Value> n_list,
                   std::optional<json::Value> nprobe = std::nullopt) {
  json::Value m = json::Object{};
  m.Set("type", std::move(type));
  if (n_list) m.Set("n_list", std::move(*n_list));
  if (nprobe) m.Set("nprobe", std::move(*nprobe));
  return m;
}

// Candidates of clustering are numbered by their slot; their names follow.
std::vector<std::string> Ids(const std::vector<Slot>& slots,
                             const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (Slot s : slots) out.push_back(names[s]);
  return out;
}

// Ten one-dimensional centroids at 0..9, list i holding "d{i}".
class IvfProbeTest : public ::testing::Test {
 protected:
  // Every id is added to the live set, so any probed list yields its document unless a test
  // removes it.
  void SetUp() override {
    std::vector<DenseF32> centroids;
    std::vector<std::vector<std::string>> postings;
    for (int i = 0; i < 10; ++i) {
      centroids.push_back({float(i)});
      postings.push_back({"d" + std::to_string(i)});
      r_.Add("d" + std::to_string(i));
    }
    state_ = MakeState(centroids, postings);
  }
  std::optional<std::vector<std::string>> Probe(const json::Value& params, DenseF32 q = {0.2f},
                                                uint64_t limit = 100) {
    return r_.Probe(state_, params, q, limit);
  }

  IvfState state_;
  FakeLive r_;
};

TEST_F(IvfProbeTest, ParametersThatRuleTheProbeOut) {
  const json::Value cases[] = {
      Params("hnsw", json::Value(10)),
      Params(json::Value(1), json::Value(10)),
      Params(json::Value(2.0), json::Value(10)),  // a number that is not an integer
      Params(json::Value(int64_t{-2}), json::Value(10)),
      Params("ivf", json::Value(1)),  // one list: nothing to choose between
      Params("ivf", std::nullopt),
      Params("ivf", json::Value(10.0)),
      json::Value(json::Array{}),
  };
  // Each of these parameter sets must give no result at all, not an empty list.
  for (const json::Value& p : cases) EXPECT_FALSE(Probe(p).has_value());
  const json::Value one_list = Params("ivf", json::Value(1));
  // The single-list case is already rejected while reading the parameters, before any probe runs.
  EXPECT_FALSE(ReadIvfProbeParams(DescribeIndexMap(&one_list)));
}

TEST_F(IvfProbeTest, ProbesNearestListsFirst) {
  using V = std::vector<std::string>;
  // Without nprobe (or with 0), ceil(sqrt(10)) = 4 lists.
  EXPECT_EQ(Probe(Params("ivf", json::Value(10))), (V{"d0", "d1", "d2", "d3"}));
  // The integer type 2 is accepted as a probe type, unlike 1, -2 and 2.0 above.
  EXPECT_EQ(Probe(Params(json::Value(2), json::Value(10), json::Value(0))),
            (V{"d0", "d1", "d2", "d3"}));
  // From 7.9, centroid 8 is 0.1 away and centroid 7 is 0.9 away.
  EXPECT_EQ(Probe(Params("ivf", json::Value(10), json::Value(2)), {7.9f}), (V{"d8", "d7"}));
  // Equal distances keep stored order.
  EXPECT_EQ(Probe(Params("ivf", json::Value(10), json::Value(3)), {4.5f}), (V{"d4", "d5", "d3"}));
  // n_list caps the candidate centroids, in stored order, before sorting.
  EXPECT_EQ(Probe(Params("ivf", json::Value(3), json::Value(3)), {9.0f}), (V{"d2", "d1", "d0"}));
  // Huge parameters and limit: all ten, nothing sized from them.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  std::optional<std::vector<std::string>> all = Probe(Params("ivf", json::Value(max)), {0}, max);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 10u);
}

TEST_F(IvfProbeTest, LimitFilterAndDeletedDocuments) {
  using V = std::vector<std::string>;
  const json::Value p = Params("ivf", json::Value(10), json::Value(10));
  // The limit cuts the result after three documents.
  EXPECT_EQ(Probe(p, {0.2f}, 3), (V{"d0", "d1", "d2"}));
  r_.Remove("d1");
  // A removed document is skipped, and the next list fills its place.
  EXPECT_EQ(Probe(p, {0.2f}, 3), (V{"d0", "d2", "d3"}));
  r_.Allow({"d5", "d0"});
  // The result follows list order, not the order of the allowed ids.
  EXPECT_EQ(Probe(p), (V{"d0", "d5"}));
  r_.Allow({});  // excludes everything: an empty result, not a fallback
  EXPECT_EQ(Probe(p), V{});
}

TEST(IvfProbe, CentroidsOfOtherLengthsAndMissingLists) {
  FakeLive r;
  for (const char* id : {"a", "b", "c", "d"}) r.Add(id);
  // Centroid 1 has another length; centroid 3 has no posting list; a list
  // entry that is not an identifier names nothing.
  IvfState s = MakeState({{0, 0}, {0, 0, 0}, {1, 1}, {0.5f, 0.5f}}, {{"a"}, {"b"}, {"c", "d"}});
  // Putting kNoName at index 2 makes list 2, which spans 2 to 5, hold kNoName, c and d; with only
  // four offsets, centroid 3 gets no list.
  s.posting_names.insert(s.posting_names.begin() + 2, kNoName);
  s.posting_offsets = {0, 1, 2, 5};
  const json::Value p = Params("ivf", json::Value(10), json::Value(10));
  std::optional<std::vector<std::string>> got = r.Probe(s, p, DenseF32{0.9f, 0.9f}, 10);
  ASSERT_TRUE(got);
  // From (0.9,0.9): centroid 2 is 0.02 away, centroid 3 is 0.32 but has no list, centroid 0 is
  // 1.62, and centroid 1 has three components and is skipped.
  EXPECT_EQ(*got, (std::vector<std::string>{"c", "d", "a"}));
  // No centroid with the query's length: no result.
  EXPECT_FALSE(r.Probe(s, p, DenseF32{1, 1, 1, 1}, 10));
  // An empty state has no centroids, so it also gives no result.
  EXPECT_FALSE(r.Probe(IvfState{}, p, DenseF32{1, 1}, 10));
}

TEST(IvfProbe, FullProbeReturnsEveryPostedDocumentNearestListFirst) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const size_t n = 600, dim = 16;
  const uint32_t n_list = 20;
  std::vector<DenseF32> vs(n, DenseF32(dim));
  for (size_t j = 0; j < n; ++j) {
    // Five groups of vectors, centred four apart on every component.
    for (size_t d = 0; d < dim; ++d) vs[j][d] = g(rng) + float(j % 5) * 4.0f;
  }
  std::vector<DenseF32> centroids = Train(vs, n_list, 5);
  ASSERT_EQ(centroids.size(), n_list);
  Result<Lists> posted = AssignPostings(F32Docs(vs), centroids);
  ASSERT_TRUE(posted.ok());

  FakeLive r;
  std::vector<std::vector<std::string>> postings;
  std::map<std::string, size_t> list_of;
  for (size_t l = 0; l < posted.value().size(); ++l) {
    postings.emplace_back();
    for (uint32_t pos : posted.value()[l]) {
      const std::string id = "v" + std::to_string(pos);
      postings.back().push_back(id);
      list_of[id] = l;
      r.Add(id);
    }
  }
  // Each of the n vectors was posted exactly once.
  ASSERT_EQ(list_of.size(), n);
  const IvfState s = MakeState(centroids, postings);
  const json::Value p = Params("ivf", json::Value(uint64_t{n_list}), json::Value(uint64_t{n_list}));

  for (int q = 0; q < 5; ++q) {
    DenseF32 query(dim);
    for (float& x : query) x = g(rng) + float(q) * 4.0f;
    // A limit of twice n cannot cut the result, so a full probe must return all n documents with
    // no repeats.
    std::optional<std::vector<std::string>> got = r.Probe(s, p, query, n * 2);
    ASSERT_TRUE(got);
    std::vector<std::string> ids = *got;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), n);
    EXPECT_EQ(ids.size(), n);
    // The nearest centroid that holds documents supplies the first result.
    size_t nearest = centroids.size();
    float nearest_d = 0;
    for (size_t c = 0; c < centroids.size(); ++c) {
      const float d = SquaredL2F32(query.data(), centroids[c].data(), dim);
      // Strict < keeps the earlier centroid on equal distances, and lists with no documents are
      // passed over.
      if (!postings[c].empty() && (nearest == centroids.size() || d < nearest_d)) {
        nearest = c;
        nearest_d = d;
      }
    }
    EXPECT_EQ(list_of[ids.front()], nearest);
  }
}

// Centroids of the query's length come in runs between others; the probe
// measures a run several rows at a time, and must rank exactly as distances
// taken one at a time and sorted stably would, within the n_list budget.
TEST(IvfProbe, RanksCentroidsAsOneAtATime) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (size_t dim : {16, 12}) {  // whole blocks of eight, and a remainder
    SCOPED_TRACE(dim);
    std::vector<DenseF32> centroids;
    std::vector<std::vector<std::string>> postings;
    FakeLive r;
    for (size_t i = 0; i < 220; ++i) {
      // A long run first, then runs broken by centroids of another length.
      const bool other = i >= 100 && rng() % 4 == 0;
      DenseF32 c(other ? dim + 1 : dim);
      for (float& x : c) x = std::round(g(rng) * 4.0f) / 4.0f;  // ties happen
      // i % 37 == 5 implies i >= 5, so the centroid five places back always exists.
      if (i % 37 == 5) c = centroids[i - 5];                    // and exact repeats
      centroids.push_back(c);
      postings.push_back({"c" + std::to_string(i)});
      r.Add(postings.back()[0]);
    }
    const IvfState s = MakeState(centroids, postings);
    for (int trial = 0; trial < 40; ++trial) {
      DenseF32 q(dim);
      for (float& x : q) x = std::round(g(rng) * 4.0f) / 4.0f;
      // n_list ranges over 2 to 231 and nprobe over 1 to 30, so the budget sometimes cuts
      // candidates and sometimes exceeds them.
      const uint64_t n_list = 2 + rng() % 230, nprobe = 1 + rng() % 30;
      std::vector<std::pair<float, size_t>> want;
      // The budget counts only centroids of the query's length; skipped ones do not use it up.
      for (size_t i = 0; i < centroids.size() && want.size() < n_list; ++i) {
        if (centroids[i].size() != dim) continue;
        want.emplace_back(SquaredL2F32(q.data(), centroids[i].data(), dim), i);
      }
      // The stable sort leaves equal distances in stored order, which the probe must reproduce.
      std::stable_sort(want.begin(), want.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::string> ids;
      for (size_t v = 0; v < std::min<size_t>(nprobe, want.size()); ++v) {
        ids.push_back(postings[want[v].second][0]);
      }
      const json::Value p = Params("ivf", json::Value(n_list), json::Value(nprobe));
      EXPECT_EQ(r.Probe(s, p, q, 1000), ids) << "n_list " << n_list << " nprobe " << nprobe;
    }
  }
}

// ---- Clustering at query time -----------------------------------------------

TEST(IvfOnTheFly, ClustersCandidatesAndProbesByMeans) {
  // Seeds 0 and 10; the 4s join 0, whose mean becomes 3. A query at 6.4 is
  // nearer the mean 3 than 10, though nearer the seed 10 than the seed 0.
  const std::vector<DenseF32> vs = {{0}, {4}, {10}, {4}, {4}};
  std::vector<std::string> names(vs.size());
  std::vector<IvfCandidate> cands;
  for (size_t j = 0; j < vs.size(); ++j) {
    names[j] = "c" + std::to_string(j);
    cands.push_back({Slot(j), vs[j]});
  }
  using V = std::vector<std::string>;
  // The braces give n_list and then nprobe; the candidates' slots index names.
  auto run = [&](uint64_t n_list, uint64_t nprobe, float q, uint64_t limit) {
    return Ids(ClusterOnTheFly({n_list, nprobe}, cands, DenseF32{q}, limit), names);
  };
  // Mean 3 is 3.4 from 6.4 and 10 is 3.6 away, so only the first cluster is probed: c0, c1, c3, c4
  // in slot order.
  EXPECT_EQ(run(2, 1, 6.4f, 10), (V{"c0", "c1", "c3", "c4"}));
  // From 6.8, 10 is 3.2 away and the mean 3 is 3.8, so only c2's cluster is read.
  EXPECT_EQ(run(2, 1, 6.8f, 10), (V{"c2"}));
  EXPECT_EQ(run(2, 2, 6.8f, 10), (V{"c2", "c0", "c1", "c3", "c4"}));
  // The limit stops partway through the second cluster.
  EXPECT_EQ(run(2, 2, 6.8f, 3), (V{"c2", "c0", "c1"}));
  // k = min(n_list, candidates) = 5 seeds; the three 4s all join the
  // earliest of the equal seeds, leaving two clusters empty.
  EXPECT_EQ(run(100, 2, 9.0f, 10), (V{"c2", "c1", "c3", "c4"}));
  // With no candidates the result is empty.
  EXPECT_EQ(ClusterOnTheFly({2, 1}, {}, DenseF32{1}, 10).size(), 0u);
}

TEST(IvfOnTheFly, MatchesTheDefinitionOnManyCandidates) {
  const std::vector<DenseF32> vs = Clustered(1200, 16, 20, 4.0f, 31);
  std::vector<std::string> names(vs.size());
  std::vector<IvfCandidate> cands;
  for (size_t j = 0; j < vs.size(); ++j) {
    names[j] = std::to_string(j);
    cands.push_back({Slot(j), vs[j]});
  }
  // The query is itself one of the candidates.
  const DenseF32 query = vs[5];
  for (uint64_t n_list : {4u, 30u, 140u}) {
    // One assignment from the seeds, then the means.
    std::vector<DenseF32> c = RefSeeds(vs, n_list);
    const std::vector<size_t> assign = RefAssign(vs, c);
    RefUpdate(vs, assign, &c);
    std::vector<size_t> order(c.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return Dist(query, c[a]) < Dist(query, c[b]); });
    for (uint64_t limit : {40u, 5000u}) {
      std::vector<std::string> want;
      // Three lists nearest first, each read in slot order, until the limit is reached.
      for (size_t v = 0; v < 3 && want.size() < limit; ++v) {
        for (size_t j = 0; j < vs.size() && want.size() < limit; ++j) {
          if (assign[j] == order[v]) want.push_back(std::to_string(j));
        }
      }
      EXPECT_EQ(Ids(ClusterOnTheFly({n_list, 3}, cands, query, limit), names), want)
          << "n_list " << n_list << " limit " << limit;
    }
  }
}

}  // namespace
}  // namespace tarn::vec
