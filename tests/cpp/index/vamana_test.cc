// The reference below must round every distance as the library does.
#pragma GCC optimize("fp-contract=off")

#include "core/index/vamana.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/base/numeric.h"
#include "core/index/hnsw.h"
#include "core/json/writer.h"
#include "core/model/json_forms.h"
#include "fixtures.h"

namespace tarn::vec {
namespace {

using Vectors = std::vector<std::vector<float>>;
using Cands = std::vector<std::pair<uint32_t, float>>;
using tarn::testing::Spans;

// ---- Reference build: the Part's steps as written --------------------------

class ReferenceVamana {
 public:
  // Restates the build with plain loops and std containers so BuildVamana can be compared with it
  // graph for graph. An alpha at or below zero becomes 1.2, which AlphaZeroIsAlphaOnePointTwo also
  // expects of the library. It holds the vectors by reference, so they must outlive the object.
  ReferenceVamana(const Vectors& v, const VamanaOptions& o)
      : v_(v), o_(o), alpha_(o.alpha <= 0.0 ? 1.2 : o.alpha) {}

  float Dist(uint32_t a, uint32_t b) const { return GraphDistance(v_[a], v_[b], o_.metric); }

  // A stable sort keeps candidates with equal distance in insertion order, which is ascending node
  // id from Order(). Ties therefore resolve the same way here as in the library; DistanceBefore
  // alone decides where NaN distances fall.
  void StableSort(Cands& c) const {
    std::stable_sort(c.begin(), c.end(),
                     [](const auto& a, const auto& b) { return DistanceBefore(a.second, b.second); });
  }

  // Robust prune over the first 750 entries of c, which must already be sorted by distance from p.
  // occ[i] holds the largest occlusion factor seen so far for candidate i. Each round takes, in
  // order, every candidate whose factor is still at most f, until max_degree are listed.
  std::vector<uint32_t> Prune(uint32_t p, const Cands& c) const {
    std::vector<uint32_t> result;
    if (c.empty()) return result;
    const size_t pool = std::min<size_t>(750, c.size());
    std::vector<double> occ(pool, 0.0);
    // f starts at 1 and is multiplied by 1.2 while it stays within alpha plus a 1e-6 slack, so
    // that rounding cannot lose the last round. Worked: alpha 1.2 runs f = 1.0 and 1.2, since 1.44
    // is over; alpha 1.0 runs a single round.
    for (double f = 1.0; f <= alpha_ + 0.000001 && result.size() < o_.max_degree; f *= 1.2) {
      for (size_t i = 0; i < pool && result.size() < o_.max_degree; ++i) {
        // A NaN factor is passed over like one above f.
        if (occ[i] > f || std::isnan(occ[i])) continue;
        // A taken candidate is marked DBL_MAX so no later round takes it again. p itself is marked
        // too, but it is never listed.
        occ[i] = DBL_MAX;
        if (c[i].first == p) continue;
        result.push_back(c[i].first);
        for (size_t g = i + 1; g < pool; ++g) {
          // Candidates already beyond alpha, which includes taken ones at DBL_MAX, keep their
          // factor unchanged.
          if (!(occ[g] <= alpha_)) continue;
          const float t = Dist(c[i].first, c[g].first);
          // A distance of zero or less cannot be divided by, so g is occluded outright. This is
          // why identical vectors under L2 keep a single neighbour in the edge cases.
          if (t <= 0) {
            occ[g] = DBL_MAX;
          } else {
            // The factor is the ratio of g's distance from p to its distance from the newly taken
            // point; a larger ratio means the taken point covers g better.
            occ[g] = std::max(occ[g], double(c[g].second) / double(t));
          }
        }
      }
    }
    // Saturation fills the remaining slots with pool members in distance order, skipping p and
    // nodes already listed. It runs only when alpha is above 1.
    if (o_.saturate && alpha_ > 1) {
      for (size_t i = 0; i < pool && result.size() < o_.max_degree; ++i) {
        const uint32_t x = c[i].first;
        if (x != p && std::find(result.begin(), result.end(), x) == result.end()) {
          result.push_back(x);
        }
      }
    }
    return result;
  }

  // Only vectors with node 0's length become nodes, in ascending id order. Any other vector gets
  // no list and appears in no candidate list. Callers must check that v_ is not empty first, since
  // v_[0] is read.
  std::vector<uint32_t> Order() const {
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < v_.size(); ++i) {
      if (v_[i].size() == v_[0].size()) order.push_back(i);
    }
    return order;
  }

  // An exhaustive list of every other node, sorted, then cut to max(L, R) entries. Worked: R 6, L
  // 3 and 17 nodes keeps 6 of the 16 candidates.
  Cands FirstPassList(uint32_t p) const {
    Cands c;
    for (uint32_t q : Order()) {
      if (q != p) c.emplace_back(q, Dist(p, q));
    }
    StableSort(c);
    c.resize(std::min<size_t>(std::max(o_.list_size, o_.max_degree), c.size()));
    return c;
  }

  // The first pass prunes each node's full list. The second pass, in node order, adds f as a
  // reverse edge in the list of each of f's neighbours j. When j's list then exceeds R, it is
  // sorted by distance from j and pruned again, using only its current members as the pool.
  std::map<uint32_t, std::vector<uint32_t>> Build() const {
    std::map<uint32_t, std::vector<uint32_t>> adj;
    // Returns before Order() can read v_[0] of an empty set.
    if (v_.empty()) return adj;
    const std::vector<uint32_t> order = Order();
    for (uint32_t p : order) adj[p] = Prune(p, FirstPassList(p));
    for (uint32_t f : order) {
      const std::vector<uint32_t> copy = adj[f];
      for (uint32_t j : copy) {
        std::vector<uint32_t>& lj = adj[j];
        if (std::find(lj.begin(), lj.end(), f) == lj.end()) lj.push_back(f);
        if (lj.size() > o_.max_degree) {
          Cands c;
          for (uint32_t x : lj) c.emplace_back(x, Dist(j, x));
          StableSort(c);
          lj = Prune(j, c);
        }
      }
    }
    return adj;
  }

 private:
  const Vectors& v_;
  VamanaOptions o_;
  double alpha_;
};

// Turns the build's flat layout (offsets with n+1 entries into neighbors) into lists keyed by
// node, for nodes with has_list set. A node without a list must have an empty offset range.
std::map<uint32_t, std::vector<uint32_t>> AsMap(const VamanaBuild& b) {
  std::map<uint32_t, std::vector<uint32_t>> adj;
  for (uint32_t i = 0; i < b.has_list.size(); ++i) {
    if (b.has_list[i]) {
      adj[i] = std::vector<uint32_t>(b.neighbors.begin() + b.offsets[i],
                                     b.neighbors.begin() + b.offsets[i + 1]);
    } else {
      EXPECT_EQ(b.offsets[i], b.offsets[i + 1]);
    }
  }
  return adj;
}

// Bitwise equality of candidate lists (distances compared as bits, so a NaN
// or a signed zero must match too).
bool SameCandidates(const Cands& a, const Cands& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first ||
        std::bit_cast<uint32_t>(a[i].second) != std::bit_cast<uint32_t>(b[i].second)) {
      return false;
    }
  }
  return true;
}

// Checks three things against the reference: the finished graph, the entry points against
// SelectEntries, and each node's first-pass candidate list, bit for bit and in Order() sequence.
// The trace names the data and settings, so a failing combination can be reproduced.
void ExpectMatchesReference(const Vectors& v, const VamanaOptions& o, const std::string& what) {
  SCOPED_TRACE(what + " metric=" + std::to_string(o.metric) + " R=" +
               std::to_string(o.max_degree) + " L=" + std::to_string(o.list_size) +
               " alpha=" + std::to_string(o.alpha) + " sat=" + std::to_string(o.saturate) +
               " n=" + std::to_string(v.size()));
  const std::vector<FloatSpan> nodes = Spans(v);
  Result<VamanaBuild> built = BuildVamana(nodes, o);
  ASSERT_TRUE(built.ok());
  const ReferenceVamana ref(v, o);
  EXPECT_EQ(AsMap(built.value()), ref.Build());
  EXPECT_EQ(built.value().entries, SelectEntries(nodes));
  // The first pass on its own, distances included.
  const auto cands = VamanaCandidates(nodes, o);
  const std::vector<uint32_t> order = ref.Order();
  ASSERT_EQ(cands.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_TRUE(SameCandidates(cands[i], ref.FirstPassList(order[i]))) << "node " << order[i];
  }
}

// ---- Data --------------------------------------------------------------------

Vectors Gaussian(size_t n, size_t dim, uint32_t seed) {
  // The fixed seed makes each data set the same on every run.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  Vectors v(n, std::vector<float>(dim));
  for (auto& x : v) {
    for (float& c : x) c = g(rng);
  }
  return v;
}

// Few distinct values and many repeats: equal distances everywhere, exact
// duplicates and zero vectors.
Vectors TieHeavy(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grid(-1, 2);
  Vectors v(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    // Zero and duplicate rows are chosen by index, so the repeats do not depend on the generator.
    if (i % 7 == 3) continue;  // zero vector
    if (i % 5 == 4 && i > 0) {
      // The source index i/2 is lower, so it has already been filled or left zero. Worked: i = 4
      // copies v[2], and i = 9 copies v[4], which is itself a copy of v[2].
      v[i] = v[i / 2];  // a duplicate
      continue;
    }
    for (float& c : v[i]) c = static_cast<float>(grid(rng));
  }
  return v;
}

// Node 0's length for most, another length for some; a NaN component in a
// few, so that NaN distances take part in the ordering.
Vectors MixedWithNaN(size_t n, size_t dim, uint32_t seed) {
  Vectors v = Gaussian(n, dim, seed);
  // Every ninth vector from index 1 is one component short and so drops out of the graph. Every
  // thirteenth from index 5 gets a NaN first component.
  for (size_t i = 1; i < n; i += 9) v[i].resize(dim - 1);
  for (size_t i = 5; i < n; i += 13) v[i][0] = std::numeric_limits<float>::quiet_NaN();
  return v;
}

// The metric codes run through by the data-driven tests, code 0 included. The catalogue test shows
// that code 1 maps to kL2 and code 2 to kIP.
constexpr uint32_t kMetrics[] = {1, 2, 3, 4, 0};

// The fields are R, L, alpha, saturate and metric. The rows cover L below R (6, 3), alpha 0
// standing for 1.2, alpha 1 with saturation, a wide alpha of 2.0, and the smallest graph, R = L =
// 1.
std::vector<VamanaOptions> Settings(uint32_t metric) {
  return {
      {8, 12, 1.2, false, metric}, {4, 4, 1.0, true, metric},  {6, 3, 2.0, true, metric},
      {16, 40, 0.0, true, metric}, {3, 50, 1.5, false, metric}, {1, 1, 1.2, false, metric},
  };
}

TEST(VamanaBuild, EqualsTheReferenceOnRandomData) {
  for (uint32_t metric : kMetrics) {
    for (const VamanaOptions& o : Settings(metric)) {
      for (size_t n : {3u, 17u, 70u, 150u}) {
        ExpectMatchesReference(Gaussian(n, 16, 11 + n), o, "gaussian16");
        ExpectMatchesReference(Gaussian(n, 13, 7 + n), o, "gaussian13");
      }
    }
  }
}

TEST(VamanaBuild, EqualsTheReferenceOnTies) {
  for (uint32_t metric : kMetrics) {
    for (const VamanaOptions& o : Settings(metric)) {
      for (size_t n : {2u, 9u, 66u, 140u}) {
        ExpectMatchesReference(TieHeavy(n, 8, 3 + n), o, "ties8");
        ExpectMatchesReference(TieHeavy(n, 3, 5 + n), o, "ties3");
      }
    }
  }
}

TEST(VamanaBuild, EqualsTheReferenceOnMixedLengthsAndNaN) {
  for (uint32_t metric : kMetrics) {
    for (const VamanaOptions& o : Settings(metric)) {
      ExpectMatchesReference(MixedWithNaN(90, 24, 21), o, "mixed24");
    }
  }
}

// Past one chunk of rows (32 KiB of vectors) and one block of query rows
// (64), with 128 components (the wide row kernels) and with 8.
TEST(VamanaBuild, EqualsTheReferenceAcrossBlocks) {
  for (uint32_t metric : {1u, 2u}) {
    ExpectMatchesReference(Gaussian(300, 128, 5), {10, 20, 1.2, false, metric}, "g128");
    ExpectMatchesReference(TieHeavy(1100, 8, 9), {12, 30, 1.2, true, metric}, "ties1100");
  }
  // A list size above the block's heap budget makes blocks of one row.
  ExpectMatchesReference(Gaussian(200, 8, 6), {5, 70000, 1.2, false, 2}, "huge L");
}

// ---- The Part's edge cases -----------------------------------------------------

struct EdgeCase {
  std::string name;
  Vectors vectors;
  VamanaOptions options;
  std::map<uint32_t, std::vector<uint32_t>> adj;  // expected lists by node
  std::vector<uint32_t> entries;
};

TEST(VamanaBuild, EdgeCases) {
  // Six identical points, so every pairwise L2 distance is zero.
  const Vectors same(6, std::vector<float>{1.0f, 2.0f});
  // Empty options {} give the defaults. In "other length", node 1 has three components, so it has
  // no list and is not an entry. The wide-R case keeps all five reverse edges into node 0, since 5
  // ≤ 64 needs no re-prune.
  const std::vector<EdgeCase> cases = {
      {"one document", {{1, 2}}, {}, {{0, {}}}, {0}},
      {"two documents", {{1, 2}, {3, 4}}, {}, {{0, {1}}, {1, {0}}}, {0, 1}},
      // Every pool member is occluded after the first choice; node 0 then
      // gains the reverse edges, which overflow R = 2 and are pruned back.
      {"identical, L2", same, {2, 10, 1.2, false, kL2},
       {{0, {1}}, {1, {0}}, {2, {0}}, {3, {0}}, {4, {0}}, {5, {0}}}, SelectEntries(Spans(same))},
      {"identical, L2, wide R", same, {64, 10, 1.2, false, kL2},
       {{0, {1, 2, 3, 4, 5}}, {1, {0}}, {2, {0}}, {3, {0}}, {4, {0}}, {5, {0}}},
       SelectEntries(Spans(same))},
      {"identical, L2, saturated", same, {2, 10, 1.2, true, kL2},
       {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}, {3, {0, 1}}, {4, {0, 1}}, {5, {0, 1}}},
       SelectEntries(Spans(same))},
      // Saturation needs alpha > 1.
      {"identical, L2, saturated, alpha 1", same, {2, 10, 1.0, true, kL2},
       {{0, {1}}, {1, {0}}, {2, {0}}, {3, {0}}, {4, {0}}, {5, {0}}}, SelectEntries(Spans(same))},
      {"other length", {{0, 0}, {1, 1, 1}, {1, 0}}, {}, {{0, {2}}, {2, {0}}}, {0, 2}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VamanaBuild> b = BuildVamana(Spans(c.vectors), c.options);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(AsMap(b.value()), c.adj);
    EXPECT_EQ(b.value().entries, c.entries);
    EXPECT_EQ(b.value().has_list.size(), c.vectors.size());
    EXPECT_EQ(b.value().offsets.size(), c.vectors.size() + 1);
  }
}

// R = 0 is rejected as an invalid argument. An empty input is not an error: it gives no lists,
// offsets {0} and no entries.
TEST(VamanaBuild, ZeroDegreeFailsAndNoNodesBuildNothing) {
  const Vectors v = {{1, 2}};
  Result<VamanaBuild> b = BuildVamana(Spans(v), {0, 100, 1.2, false, kIP});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(b.status().message(), "vamana max_degree must be > 0");
  Result<VamanaBuild> none = BuildVamana({}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().has_list.empty());
  EXPECT_EQ(none.value().offsets, std::vector<uint64_t>{0});
  EXPECT_TRUE(none.value().entries.empty());
}

// Zero and negative alpha must give exactly the graph built with 1.2, for every metric and with
// saturation on or off.
TEST(VamanaBuild, AlphaZeroIsAlphaOnePointTwo) {
  const Vectors v = Gaussian(120, 16, 3);
  for (uint32_t metric : kMetrics) {
    for (bool sat : {false, true}) {
      Result<VamanaBuild> zero = BuildVamana(Spans(v), {6, 20, 0.0, sat, metric});
      Result<VamanaBuild> neg = BuildVamana(Spans(v), {6, 20, -3.0, sat, metric});
      Result<VamanaBuild> std = BuildVamana(Spans(v), {6, 20, 1.2, sat, metric});
      ASSERT_TRUE(zero.ok() && neg.ok() && std.ok());
      EXPECT_EQ(AsMap(zero.value()), AsMap(std.value()));
      EXPECT_EQ(AsMap(neg.value()), AsMap(std.value()));
    }
  }
}

// Two builds from the same input must be identical in layout, not just in the sets of neighbours.
TEST(VamanaBuild, RebuildingGivesTheSameGraph) {
  const Vectors v = Gaussian(400, 32, 8);
  Result<VamanaBuild> a = BuildVamana(Spans(v), {12, 30, 1.2, false, kIP});
  Result<VamanaBuild> b = BuildVamana(Spans(v), {12, 30, 1.2, false, kIP});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().offsets, b.value().offsets);
  EXPECT_EQ(a.value().neighbors, b.value().neighbors);
}

// ---- Robust prune on its own -----------------------------------------------------

TEST(VamanaPrune, FollowsThePart) {
  const Vectors same(5, std::vector<float>{1.0f, 1.0f});
  // Every distance in the pool is zero, so after the first pick every other member is occluded.
  const Cands pool = {{1, 0.0f}, {2, 0.0f}, {3, 0.0f}, {4, 0.0f}};
  // Identical vectors: after the first choice every other member is occluded.
  EXPECT_EQ(RobustPrune(Spans(same), 0, pool, {3, 10, 1.2, false, kL2}),
            (std::vector<uint32_t>{1}));
  EXPECT_EQ(RobustPrune(Spans(same), 0, pool, {3, 10, 1.2, true, kL2}),
            (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(RobustPrune(Spans(same), 0, {}, {}).empty());
  // p among its own candidates is taken but not listed, nor by saturation.
  const Cands with_self = {{0, 0.0f}, {1, 0.0f}, {2, 0.0f}};
  EXPECT_EQ(RobustPrune(Spans(same), 0, with_self, {3, 10, 1.2, true, kL2}),
            (std::vector<uint32_t>{1, 2}));
  // Only the first 750 candidates form the pool.
  Vectors line(802);
  Cands far;
  for (uint32_t i = 0; i < line.size(); ++i) line[i] = {static_cast<float>(i) * 100.0f};
  for (uint32_t i = 1; i < line.size(); ++i) far.emplace_back(i, GraphDistance(line[0], line[i], kL2));
  const std::vector<uint32_t> saturated = RobustPrune(Spans(line), 0, far, {1000, 10, 1.2, true, kL2});
  EXPECT_EQ(saturated.size(), 750u);
  EXPECT_EQ(saturated.front(), 1u);
  // On a line every farther point is occluded by the nearest one at factor
  // 1 (its factor is g^2 / (g - 1)^2 > 1), and alpha 1 tries no other.
  EXPECT_EQ(RobustPrune(Spans(line), 0, far, {1000, 10, 1.0, false, kL2}),
            (std::vector<uint32_t>{1}));
}

// ---- Through the catalogue ---------------------------------------------------------

Doc VecDoc(const std::string& id, DenseF32 v) {
  Doc d;
  d.id = id;
  d.vectors.Set("v", std::move(v));
  return d;
}

// A single fp32 column "v" with no index_param.
CollectionSchema OneColumn() {
  CollectionSchema s;
  s.name = "c";
  s.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, 0, std::nullopt});
  return s;
}

// The column's `graph` member as compact JSON, or "" when the map has none.
std::string GraphJson(const CollectionEngine& e) {
  const json::Value map = IndexParamJson(*e.schema().FindVector("v"));
  const json::Value* g = map.Find("graph");
  return g ? json::ToCompact(*g) : "";
}

// The `graph` a map gives, as JSON, from the builder's lists by hand.
std::string ExpectedGraph(const Vectors& v, const std::vector<std::string>& ids,
                          const VamanaOptions& o) {
  // Builds the same graph with the library and rewrites node numbers as document ids. The bare
  // adj[ids[node]] makes a node with an empty list still appear as a key with []. Ids are ordered
  // as std::string keys, so "d10" comes before "d2".
  Result<VamanaBuild> b = BuildVamana(Spans(v), o);
  EXPECT_TRUE(b.ok());
  std::map<std::string, std::vector<std::string>> adj;
  for (const auto& [node, list] : AsMap(b.value())) {
    for (uint32_t x : list) adj[ids[node]].push_back(ids[x]);
    adj[ids[node]];
  }
  std::string out = "{\"adj\":{";
  for (const auto& [id, list] : adj) {
    if (out.back() != '{') out += ",";
    out += "\"" + id + "\":[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? ",\"" : "\"") + list[i] + "\"";
    out += "]";
  }
  out += "},\"entry_id\":\"" + ids[b.value().entries[0]] + "\",\"entry_ids\":[";
  for (size_t i = 0; i < b.value().entries.size(); ++i) {
    out += (i ? ",\"" : "\"") + ids[b.value().entries[i]] + "\"";
  }
  return out + "]}";
}

TEST(VamanaCatalogue, WritesTheGraphOfTheListedNodes) {
  Vectors v = Gaussian(40, 6, 12);
  v[7].resize(4);  // another length: no `adj` member, in no list
  std::vector<Doc> docs;
  std::vector<std::string> ids;
  for (size_t i = 0; i < v.size(); ++i) {
    ids.push_back("d" + std::to_string(i));
    docs.push_back(VecDoc(ids.back(), v[i]));
  }
  Doc fp16 = VecDoc("q", {});  // not dense f32: not a node
  fp16.vectors.Set("v", QuantizeFp16(DenseF32{1, 2, 3, 4, 5, 6}));
  docs.push_back(fp16);
  CollectionEngine e(OneColumn(), docs);

  tarn::testing::BuildIndex(e, "v", R"({"type":"vamana"})");
  const std::string defaults = GraphJson(e);
  // The defaults expected for a bare {"type":"vamana"}: R 64, L 100, alpha 1.2, no saturation,
  // inner product.
  EXPECT_EQ(defaults, ExpectedGraph(v, ids, {64, 100, 1.2, false, kIP}));
  EXPECT_EQ(defaults.find("\"d7\""), std::string::npos);
  EXPECT_EQ(defaults.find("\"q\""), std::string::npos);
  // The Python class's defaults, and alpha 0 standing for 1.2.
  tarn::testing::BuildIndex(e, "v",
                            R"({"type":6,"max_degree":64,"search_list_size":100,"alpha":0,)"
                            R"("saturate_graph":false,"metric_type":2})");
  EXPECT_EQ(GraphJson(e), defaults);
  // Every parameter is read.
  tarn::testing::BuildIndex(e, "v",
                            R"({"type":"vamana","max_degree":3,"search_list_size":5,)"
                            R"("alpha":1.5,"saturate_graph":true,"metric_type":1})");
  EXPECT_EQ(GraphJson(e), ExpectedGraph(v, ids, {3, 5, 1.5, true, kL2}));
  // Parameters that are left out keep their defaults: L 100, no saturation, inner product.
  tarn::testing::BuildIndex(e, "v", R"({"type":"vamana","max_degree":3,"alpha":2})");
  EXPECT_EQ(GraphJson(e), ExpectedGraph(v, ids, {3, 100, 2.0, false, kIP}));
  // Queries go through the graph; a breadth above the node count finds the
  // best inner product among the listed nodes.
  std::string best;
  // A brute-force search over every vector except v[7] gives the expected top hit.
  float best_score = -INFINITY;
  for (size_t i = 0; i < v.size(); ++i) {
    const float score = SimilarityScore(v[3], v[i], kIP);
    if (i != 7 && score > best_score) best = ids[i], best_score = score;
  }
  // The graph query counter must rise by exactly one, which shows the query went through the
  // graph.
  const uint64_t before = e.stats->graph_query_count.load();
  EXPECT_EQ(tarn::testing::Ids(query::RunQuery(
                e, tarn::testing::Dense(v[3], tarn::testing::J(R"({"ef":40})")), 1, kIP)),
            std::vector<std::string>{best});
  EXPECT_EQ(e.stats->graph_query_count.load(), before + 1);

  // R = 0 fails and leaves the map as it was.
  const std::string map = json::ToCompact(IndexParamJson(*e.schema().FindVector("v")));
  Status s = CreateIndex(e, "v", tarn::testing::J(R"({"type":"vamana","max_degree":0})"), 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(s.message(), "vamana max_degree must be > 0");
  EXPECT_EQ(json::ToCompact(IndexParamJson(*e.schema().FindVector("v"))), map);
}

// A column with no dense vectors still writes a graph: empty adj, empty entry_id and no entry_ids.
TEST(VamanaCatalogue, ColumnWithoutDenseVectorsBuildsAnEmptyGraph) {
  CollectionEngine e(OneColumn(), {});
  tarn::testing::BuildIndex(e, "v", R"({"type":"vamana"})");
  EXPECT_EQ(GraphJson(e), R"({"adj":{},"entry_id":"","entry_ids":[]})");
}

}  // namespace
}  // namespace tarn::vec
