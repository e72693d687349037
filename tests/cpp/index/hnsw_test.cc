// The reference below must round every score as the library does.
#pragma GCC optimize("fp-contract=off")

#include "core/index/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fixtures.h"

namespace tarn::vec {
namespace {

using Vectors = std::vector<std::vector<float>>;
using Lists = std::vector<std::vector<uint32_t>>;

using tarn::testing::Spans;

// ---- Reference build: maps of lists, a hash set, full stable sorts ---------

uint32_t ReferenceLevel(uint64_t i, uint32_t m) {
  // Hashes the node index, so each node's level depends only on i and m and never on insertion
  // order. The level is floor(-ln(u) / ln(m)), clamped to 0..64. Worked example for m = 16: ln 16
  // is about 2.77, so u = 0.01 gives 4.61 / 2.77 = 1.66, which is level 1; any u above 1/16 gives
  // level 0.
  uint64_t z = (i + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  z ^= z << 13;
  z ^= z >> 7;
  z ^= z << 17;
  // z >> 11 keeps 53 bits, so u lies in [0, 1). The max with 1e-10 below keeps the logarithm
  // finite when u is exactly 0.
  double u = double(z >> 11) / 9007199254740992.0;
  // For m = 1, log(1) is 0, so the guard makes mult 1e10. Nearly every u then lands on the cap of
  // 64, which the Levels test relies on.
  double mult = 1.0 / std::max(std::log(double(m)), 1e-10);
  double lv = std::floor(-std::log(std::max(u, 1e-10)) * mult);
  if (lv <= 0) return 0;
  return lv >= 64 ? 64 : uint32_t(lv);
}

// A direct HNSW insertion whose layer-0 lists the library build must reproduce exactly. Each layer
// is a map from node to neighbour list, searches use full stable sorts, and duplicates are found
// with a linear scan. Nodes are inserted in index order.
class ReferenceHnsw {
 public:
  // Holds v by reference, so the vectors must outlive the object and any Build call.
  ReferenceHnsw(const Vectors& v, uint32_t m, uint32_t metric) : v_(v), m_(m), metric_(metric) {}

  // Returns one list per node from layer 0 only. Each node is first greedily descended through the
  // layers above its level, then searched, linked and back-linked on each of its own layers, from
  // its level down to 0.
  Lists Build() {
    size_t n = v_.size();
    std::vector<uint32_t> level(n);
    uint32_t top = 0;
    // Levels are computed up front, so the layer count is known before any insertion.
    for (size_t i = 0; i < n; ++i) top = std::max(top, level[i] = ReferenceLevel(i, m_));
    layers_.assign(top + 1, {});
    // The construction breadth is m, but never below 16.
    uint64_t efc = std::max<uint32_t>(m_, 16);
    // Node 0 is entered from itself. Its search finds only itself, so it links to itself on every
    // layer; a single-node build is therefore {{0}}.
    uint32_t entry = 0;
    for (uint32_t p = 0; p < n; ++p) {
      uint32_t g = entry, L = level[p];
      for (uint32_t l = top; l > L; --l) g = Descend(p, g, l);
      // The loop counter is signed so that the loop can end after layer 0.
      for (int64_t l = L; l >= 0; --l) {
        std::vector<uint32_t> w = SearchLayer(p, g, l, efc);
        // Layer 0 allows 2m neighbours, and every other layer allows m. Both are computed in 64
        // bits, so m = 0xFFFFFFFF does not wrap.
        uint64_t mmax = l == 0 ? 2ull * m_ : m_;
        std::vector<uint32_t> sel = Select(w, mmax);
        layers_[l][p] = sel;
        // Back-links: p is appended to each chosen neighbour's list. A list that grows past mmax
        // is stably re-sorted by ascending GraphDistance to p, which keeps list order for equal
        // distances, and is then pruned with Select.
        for (uint32_t e : sel) {
          std::vector<uint32_t>& list = layers_[l][e];
          if (std::find(list.begin(), list.end(), p) != list.end()) continue;
          list.push_back(p);
          if (list.size() <= mmax) continue;
          std::vector<std::pair<float, uint32_t>> byd;
          for (uint32_t x : list) byd.push_back({GraphDistance(v_[p], v_[x], metric_), x});
          std::stable_sort(byd.begin(), byd.end(),
                           [](auto& a, auto& b) { return a.first < b.first; });
          std::vector<uint32_t> sorted;
          for (auto& d : byd) sorted.push_back(d.second);
          list = Select(sorted, mmax);
        }
        // The next layer down starts from this layer's best candidate.
        g = w.front();
      }
      // The entry moves only to a strictly higher level, so among equal levels the earliest node
      // stays the entry.
      if (L > level[entry]) entry = p;
    }
    Lists out(n);
    // Every node has level 0 or more, so each one has a layer-0 entry in the map.
    for (auto& [node, list] : layers_[0]) out[node] = list;
    return out;
  }

 private:
  // A similarity score, where higher is better. Every comparison in the reference uses it, except
  // the pruning re-sort.
  float S(uint32_t p, uint32_t x) const { return SimilarityScore(v_[p], v_[x], metric_); }
  const std::vector<uint32_t>* ListOf(uint32_t node, uint32_t l) const {
    auto it = layers_[l].find(node);
    return it == layers_[l].end() ? nullptr : &it->second;
  }

  // A greedy climb on one layer. The first neighbour with the highest score becomes best, because
  // the strict > keeps earlier ones. The climb stops as soon as best does not strictly beat the
  // current node, so ties and NaN scores both end it.
  uint32_t Descend(uint32_t p, uint32_t g, uint32_t l) const {
    for (;;) {
      const std::vector<uint32_t>* list = ListOf(g, l);
      if (list == nullptr || list->empty()) return g;
      uint32_t best = (*list)[0];
      for (uint32_t x : *list) {
        if (S(p, x) > S(p, best)) best = x;
      }
      if (!(S(p, best) > S(p, g))) return g;
      g = best;
    }
  }

  // A best-first search that pops at most 4b nodes and has no distance cut-off. Heap items hold an
  // index into found, and worse ranks equal scores by later discovery. This way the earliest-found
  // node pops first, and the first b of found come back ordered by score.
  std::vector<uint32_t> SearchLayer(uint32_t p, uint32_t g, uint32_t l, uint64_t b) const {
    using Item = std::pair<float, uint32_t>;  // score, discovery order
    auto worse = [](const Item& a, const Item& c) {
      return a.first < c.first || (a.first == c.first && a.second > c.second);
    };
    std::priority_queue<Item, std::vector<Item>, decltype(worse)> heap(worse);
    std::unordered_set<uint32_t> visited{g};
    std::vector<std::pair<float, uint32_t>> found{{S(p, g), g}};
    heap.push({found[0].first, 0});
    for (uint64_t pops = 0; !heap.empty() && pops < 4 * b; ++pops) {
      uint32_t node = found[heap.top().second].second;
      heap.pop();
      const std::vector<uint32_t>* list = ListOf(node, l);
      // A node with no list on this layer still uses up one of the 4b pops.
      if (list == nullptr) continue;
      for (uint32_t x : *list) {
        if (!visited.insert(x).second) continue;
        found.push_back({S(p, x), x});
        heap.push({found.back().first, uint32_t(found.size() - 1)});
      }
    }
    // The stable sort keeps discovery order among equal scores, and that order decides which nodes
    // make the first b.
    std::stable_sort(found.begin(), found.end(),
                     [](auto& a, auto& c) { return a.first > c.first; });
    std::vector<uint32_t> w;
    for (size_t i = 0; i < found.size() && i < b; ++i) w.push_back(found[i].second);
    return w;
  }

  // Returns c unchanged when it already fits. Otherwise it keeps candidates in order from the
  // first 4m only, dropping any within squared L2 1e-4 of one already kept, and may return fewer
  // than m. Example with m = 2 and candidates a, a', b, where a' is 0.005 from a in one component:
  // 2.5e-5 < 1e-4, so the result is [a, b].
  std::vector<uint32_t> Select(const std::vector<uint32_t>& c, uint64_t m) const {
    if (c.size() <= m) return c;
    std::vector<uint32_t> out;
    for (size_t i = 0; i < c.size() && i < 4 * m; ++i) {
      bool dup = false;
      for (uint32_t s : out) {
        // Vectors of different lengths are compared over their common prefix only.
        size_t n = std::min(v_[c[i]].size(), v_[s].size());
        if (SquaredL2F32(v_[c[i]].data(), v_[s].data(), n) < 1e-4f) dup = true;
      }
      if (dup) continue;
      out.push_back(c[i]);
      if (out.size() == m) break;
    }
    return out;
  }

  const Vectors& v_;
  uint32_t m_, metric_;
  // One map per layer, from node to its neighbour list. A node appears on a layer only once it has
  // been inserted there.
  std::vector<std::map<uint32_t, std::vector<uint32_t>>> layers_;
};

// Turns the offsets and neighbors arrays into one list per node. Node i owns neighbors[offsets[i],
// offsets[i + 1]).
Lists ToLists(const HnswBuild& b) {
  Lists out(b.offsets.size() - 1);
  for (size_t i = 0; i + 1 < b.offsets.size(); ++i) {
    out[i].assign(b.neighbors.begin() + b.offsets[i], b.neighbors.begin() + b.offsets[i + 1]);
  }
  return out;
}

// ---- Data ------------------------------------------------------------------

// Gaussian clusters.
Vectors Clustered(size_t n, size_t dim, size_t clusters, uint32_t seed) {
  // Centres are drawn from N(0, 1), and each point is a randomly chosen centre plus N(0, 0.15)
  // noise. The same seed always gives the same vectors.
  std::mt19937 rng(seed);
  std::normal_distribution<float> wide(0.0f, 1.0f), narrow(0.0f, 0.15f);
  Vectors centres(clusters, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = wide(rng);
  }
  Vectors out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    const auto& c = centres[rng() % clusters];
    for (size_t d = 0; d < dim; ++d) out[i][d] = c[d] + narrow(rng);
  }
  return out;
}

// Small integers: many equal scores and exact duplicates, so tie rules and
// select's duplicate test decide the lists.
Vectors Grid(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  Vectors out(n, std::vector<float>(dim));
  for (auto& v : out) {
    // Each component is -1, 0 or 1.
    for (float& x : v) x = float(int(rng() % 3) - 1);
  }
  return out;
}

// Copies of a few bases, each component perturbed by up to +-0.003 with
// probability 1/2 (only from component 8 on in half of the copies), so
// squared distances straddle 1e-4 while single terms stay below it; some
// vectors are shorter.
Vectors NearCopies(size_t n, uint32_t seed) {
  // Six base vectors of 16 components, uniform in [-1, 1].
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> base(-1.0f, 1.0f), jitter(-0.003f, 0.003f);
  Vectors bases(6, std::vector<float>(16));
  for (auto& b : bases) {
    for (float& x : b) x = base(rng);
  }
  Vectors out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v = bases[rng() % bases.size()];
    // Half the copies are jittered from component 0, and the other half only from component 8.
    for (size_t d = rng() % 2 ? 0 : 8; d < v.size(); ++d) {
      // Two copies can differ by up to 0.006 in a component, which is 3.6e-5 squared, so no single
      // term reaches 1e-4. Over 16 components the sum can reach 5.76e-4, which lands on both sides
      // of Select's threshold.
      if (rng() % 2) v[d] += jitter(rng);
    }
    // About one copy in seven is cut to 12 components, which exercises the common-prefix
    // comparison.
    if (rng() % 7 == 0) v.resize(12);
    out.push_back(v);
  }
  return out;
}

// ---- Build -----------------------------------------------------------------

TEST(HnswKernelTest, FourAtOnceMatchSingleCalls) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  // Lengths 0 to 70 cover the empty vector and every remainder a blocked loop could leave.
  for (size_t n = 0; n <= 70; ++n) {
    std::vector<std::vector<float>> v(5, std::vector<float>(n));
    for (auto& x : v) {
      for (float& f : x) f = u(rng);
    }
    const float* rows[4] = {v[1].data(), v[2].data(), v[3].data(), v[4].data()};
    float l2[4], dot[4];
    SquaredL2F32x4(v[0].data(), rows, n, l2);
    DotF32x4(v[0].data(), rows, n, dot);
    for (int k = 0; k < 4; ++k) {
      // Comparing bit patterns means the four-row kernels must round exactly as the single-row
      // ones, and even a sign difference in a zero counts.
      EXPECT_EQ(std::bit_cast<uint32_t>(l2[k]),
                std::bit_cast<uint32_t>(SquaredL2F32(v[0].data(), rows[k], n)))
          << n;
      EXPECT_EQ(std::bit_cast<uint32_t>(dot[k]),
                std::bit_cast<uint32_t>(DotF32(v[0].data(), rows[k], n)))
          << n;
    }
  }
}

TEST(HnswBuildTest, MatchesReferenceBuild) {
  struct Data {
    const char* name;
    Vectors v;
  };
  // Two points in one cluster is the smallest non-trivial graph. The 67-component set uses a
  // length that is not a multiple of the kernel block sizes.
  std::vector<Data> data = {
      {"clustered-2", Clustered(2, 8, 1, 1)},
      {"clustered-300", Clustered(300, 8, 5, 2)},
      {"clustered-1500", Clustered(1500, 12, 20, 3)},
      {"grid-400", Grid(400, 4, 4)},
      {"near-copies-300", NearCopies(300, 5)},
      {"clustered-250-d67", Clustered(250, 67, 4, 6)},
  };
  for (const Data& d : data) {
    for (uint32_t metric : {kL2, kIP, kCosine, kMipsL2}) {
      for (uint32_t m : {1u, 2u, 5u, 16u}) {
        // With m = 1 every node sits at level 64, so the reference would walk 65 map layers per
        // insertion.
        if (m == 1 && d.v.size() > 400) continue;  // 65 layers: slow in the reference
        SCOPED_TRACE(std::string(d.name) + " metric " + std::to_string(metric) + " m " +
                     std::to_string(m));
        Result<HnswBuild> b = BuildHnsw(Spans(d.v), m, metric);
        ASSERT_TRUE(b.ok());
        ASSERT_EQ(b.value().offsets.size(), d.v.size() + 1);
        // Exact equality of every list means the library must keep the reference's tie rules, pop
        // budget, pruning and back-link order.
        EXPECT_EQ(ToLists(b.value()), ReferenceHnsw(d.v, m, metric).Build());
        // Entries come from SelectEntries over the vectors, not from the layer structure.
        EXPECT_EQ(b.value().entries, SelectEntries(Spans(d.v)));
      }
    }
  }
}

TEST(HnswBuildTest, Levels) {
  for (uint32_t m : {1u, 2u, 3u, 16u, 50u}) {
    for (uint64_t i = 0; i < 20000; ++i) ASSERT_EQ(HnswLevel(i, m), ReferenceLevel(i, m));
  }
  // m = 1 would give astronomical levels; they stop at the cap.
  EXPECT_EQ(HnswLevel(0, 1), kMaxHnswLevel);
  uint32_t highest = 0;
  // With m = 2 the level exceeds j with probability 2^-(j+1). Over 200000 nodes the highest level
  // is expected near log2(200000), about 17.6, so the bounds 11 to 33 are wide.
  for (uint64_t i = 0; i < 200000; ++i) highest = std::max(highest, HnswLevel(i, 2));
  EXPECT_LT(highest, 34u);
  EXPECT_GT(highest, 10u);
}

TEST(HnswBuildTest, EdgeCases) {
  // m = 0 is refused even for an empty input, so the m check comes before any node handling.
  Result<HnswBuild> zero = BuildHnsw({}, 0, kL2);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind, ErrorKind::kInvalidArgument);
  EXPECT_EQ(zero.error().message, "hnsw m must be > 0");

  Result<HnswBuild> none = BuildHnsw({}, 16, kL2);
  ASSERT_TRUE(none.ok());
  // No nodes still gives the single leading offset 0.
  EXPECT_EQ(none.value().offsets, std::vector<uint64_t>{0});
  EXPECT_TRUE(none.value().neighbors.empty());
  EXPECT_TRUE(none.value().entries.empty());

  Vectors one = {{1.0f, 2.0f}};
  Result<HnswBuild> single = BuildHnsw(Spans(one), 16, kCosine);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(ToLists(single.value()), Lists{{0}});
  EXPECT_EQ(single.value().entries, std::vector<uint32_t>{0});

  // Parameters far beyond the node count allocate for the nodes only.
  Vectors few = Clustered(40, 4, 2, 9);
  // Lists are still non-empty with m = 0xFFFFFFFF, since every back-link fits and no pruning
  // occurs.
  Result<HnswBuild> huge = BuildHnsw(Spans(few), 0xFFFFFFFFu, kL2);
  ASSERT_TRUE(huge.ok());
  for (const auto& list : ToLists(huge.value())) EXPECT_FALSE(list.empty());
}

TEST(HnswBuildTest, Deterministic) {
  Vectors v = Clustered(800, 16, 8, 11);
  Result<HnswBuild> a = BuildHnsw(Spans(v), 8, kL2);
  Result<HnswBuild> b = BuildHnsw(Spans(v), 8, kL2);
  ASSERT_TRUE(a.ok() && b.ok());
  // Equal offsets, neighbors and entries across two runs mean no part of the build depends on
  // addresses, threads or hash order.
  EXPECT_EQ(a.value().offsets, b.value().offsets);
  EXPECT_EQ(a.value().neighbors, b.value().neighbors);
  EXPECT_EQ(a.value().entries, b.value().entries);
}

// ---- Entry selection -------------------------------------------------------

std::vector<uint32_t> ReferenceEntries(const Vectors& v) {
  // Requires a non-empty v. Candidates are the nodes with node 0's length, and k = min(n, max(8,
  // ceil(sqrt n))). For n = 100 that is 10, for n = 5 it is 5, and for n = 500 it is 23.
  std::vector<uint32_t> c;
  for (uint32_t i = 0; i < v.size(); ++i) {
    if (v[i].size() == v[0].size()) c.push_back(i);
  }
  size_t n = c.size();
  size_t k = std::min<size_t>(n, std::max<size_t>(8, size_t(std::ceil(std::sqrt(double(n))))));
  auto d2 = [&](uint32_t a, uint32_t b) {
    return SquaredL2F32(v[a].data(), v[b].data(), v[a].size());
  };
  // The medoid has the smallest double-precision sum of squared distances to all candidates. The
  // strict < keeps the earliest when sums are equal.
  uint32_t medoid = c[0];
  double best = 0;
  for (size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (uint32_t j : c) sum += d2(c[i], j);
    if (i == 0 || sum < best) best = sum, medoid = c[i];
  }
  std::vector<uint32_t> out{medoid};
  // Each round adds the unchosen candidate whose nearest chosen entry is farthest, with ties going
  // to the earliest index. Starting far at -1 means a candidate at distance 0 from the chosen set
  // can still be picked.
  while (out.size() < k) {
    uint32_t pick = 0;
    float far = -1;
    for (uint32_t i : c) {
      if (std::find(out.begin(), out.end(), i) != out.end()) continue;
      float mind = INFINITY;
      for (uint32_t e : out) mind = std::min(mind, d2(i, e));
      if (mind > far) far = mind, pick = i;
    }
    out.push_back(pick);
  }
  return out;
}

TEST(HnswEntriesTest, MedoidThenFarthestPoints) {
  EXPECT_TRUE(SelectEntries({}).empty());
  // 100 clustered points give ceil(sqrt 100) = 10 entries. 5 points give all 5, since k is capped
  // at n.
  EXPECT_EQ(SelectEntries(Spans(Clustered(100, 8, 4, 21))).size(), 10u);
  EXPECT_EQ(SelectEntries(Spans(Clustered(5, 8, 2, 22))).size(), 5u);
  for (size_t n : {3, 64, 65, 500}) {
    Vectors v = Clustered(n, 6, 5, uint32_t(n));
    EXPECT_EQ(SelectEntries(Spans(v)), ReferenceEntries(v)) << n;
  }
  // Vectors of another length than node 0's take no part.
  Vectors mixed = Clustered(120, 6, 4, 23);
  // Every third vector from index 1 is cut to 5 components.
  for (size_t i = 1; i < mixed.size(); i += 3) mixed[i].resize(5);
  std::vector<uint32_t> e = SelectEntries(Spans(mixed));
  EXPECT_EQ(e, ReferenceEntries(mixed));
  for (uint32_t i : e) EXPECT_EQ(mixed[i].size(), 6u);
  // Far from the origin the sums must not drown in cancellation: the mean
  // is 100001.125, nearest to 100001.
  Vectors line = {{100000.0f}, {100000.5f}, {100001.0f}, {100003.0f}};
  // Measured from 100000, the sums of squared distances are 10.25, 6.75, 5.25 and 19.25, so point
  // 2 is the medoid.
  EXPECT_EQ(SelectEntries(Spans(line)).front(), 2u);
}

// ---- Search ----------------------------------------------------------------

// An engine with one vector column "v" whose documents the searches see,
// an optional allowed set, and the graph attached to the column.
class TestLive : public LiveEngine {
 public:
  // Wraps the graph in a fresh BuiltIndex and attaches it to the column, replacing any earlier
  // state.
  void SetGraph(GraphState g) {
    auto state = std::make_shared<BuiltIndex>();
    state->graph = std::move(g);
    Attach(std::move(state));
  }
  GraphState& graph() {
    // Gives mutable access to the attached graph. After any edit, Relink must be called before
    // searching again.
    return const_cast<GraphState&>(*e_.schema().vectors[0].index_state->graph);
  }
  // The graph was edited in place: links must follow.
  void Relink() {
    // Copies the current index state and attaches its graph again, so anything derived from the
    // graph is rebuilt for the edited graph.
    auto state = std::make_shared<BuiltIndex>(*e_.schema().vectors[0].index_state);
    SetGraph(std::move(*state->graph));
  }
  std::optional<std::vector<std::pair<std::string, float>>> Search(const json::Value& p,
                                                                   std::vector<float> q,
                                                                   uint32_t metric, uint64_t k,
                                                                   bool* no_vector = nullptr) {
    // The scorer is bound to column "v" and this query. The live set is read once per call, so
    // later Add, Remove or Allow calls affect only later searches.
    SlotScorer scorer(e_, "v", metric);
    scorer.SetQuery(q);
    const LiveDocs live = this->live();
    bool unused = false;
    auto r = SearchGraph(graph(), DescribeIndexMap(&p), scorer, k, live,
                         no_vector ? no_vector : &unused);
    // The search declines, for example on an index type that is not a graph. The caller sees
    // nullopt rather than an empty list.
    if (!r) return std::nullopt;
    std::vector<std::pair<std::string, float>> out;
    for (const auto& [slot, score] : *r) out.emplace_back(e_.id(slot), score);
    return out;
  }
};

// Builds a GraphState from named adjacency. Names are interned, adj_offsets starts at 0 and gains
// one end offset per row, and entry_id is the first entry. row_of_name maps each name to its row,
// or to -1 for names seen only as targets or entries. With a repeated key the later row wins.
GraphState MakeGraph(const std::vector<std::pair<std::string, std::vector<std::string>>>& adj,
                     const std::vector<std::string>& entry_ids) {
  GraphState g;
  g.adj_offsets.push_back(0);
  for (const auto& [key, targets] : adj) {
    g.adj_keys.push_back(g.names.Intern(key));
    for (const std::string& t : targets) g.adj_targets.push_back(g.names.Intern(t));
    g.adj_offsets.push_back(uint32_t(g.adj_targets.size()));
  }
  for (const std::string& e : entry_ids) g.entry_ids.push_back(g.names.Intern(e));
  if (!entry_ids.empty()) {
    g.has_entry_id = true;
    g.entry_id = g.entry_ids[0];
  }
  g.row_of_name.assign(g.names.size(), -1);
  for (size_t i = 0; i < g.adj_keys.size(); ++i) g.row_of_name[g.adj_keys[i]] = int32_t(i);
  return g;
}

// Names node i "d<i>", matching the ids the tests give the documents.
GraphState FromBuild(const HnswBuild& b) {
  std::vector<std::pair<std::string, std::vector<std::string>>> adj;
  for (size_t i = 0; i + 1 < b.offsets.size(); ++i) {
    std::vector<std::string> t;
    for (uint64_t j = b.offsets[i]; j < b.offsets[i + 1]; ++j) {
      t.push_back("d" + std::to_string(b.neighbors[j]));
    }
    adj.push_back({"d" + std::to_string(i), t});
  }
  std::vector<std::string> entries;
  for (uint32_t e : b.entries) entries.push_back("d" + std::to_string(e));
  return MakeGraph(adj, entries);
}

// Adds "type": "hnsw" to the given keys and canonicalizes the value.
json::Value Params(json::Object extra) {
  extra.push_back({"type", json::Value("hnsw")});
  json::Value v(std::move(extra));
  json::Canonicalize(v);
  return v;
}

// Dereferences r, so it must only be given a search that returned a value.
std::vector<std::string> Ids(const std::optional<std::vector<std::pair<std::string, float>>>& r) {
  std::vector<std::string> out;
  for (const auto& [id, score] : *r) out.push_back(id);
  return out;
}

// A chain c0 - c1 - ... - c199 on a line, entered at c0: each expansion
// reaches one new node, so a breadth b stops at c(4b) (4b expansions).
class ChainTest : public ::testing::Test {
 protected:
  // Node ci holds the vector {i} and links only to its chain neighbours. With query 1000 every
  // step right scores higher, so the search always walks right from c0.
  void SetUp() override {
    std::vector<std::pair<std::string, std::vector<std::string>>> adj;
    for (int i = 0; i < 200; ++i) {
      std::vector<std::string> t;
      if (i > 0) t.push_back(Name(i - 1));
      if (i < 199) t.push_back(Name(i + 1));
      adj.push_back({Name(i), t});
      r_.Add(Name(i), {float(i)});
    }
    r_.SetGraph(MakeGraph(adj, {"c0"}));
  }
  static std::string Name(int i) { return "c" + std::to_string(i); }
  std::optional<std::vector<std::pair<std::string, float>>> Search(const json::Value& p,
                                                                   uint64_t k) {
    // The L2 score is the negated squared difference: c12 scores -(988 * 988).
    return r_.Search(p, {1000.0f}, kL2, k);
  }

  TestLive r_;
};

TEST_F(ChainTest, BreadthComesFromTheFirstPresentKey) {
  struct Case {
    json::Object params;
    uint64_t k;
    int reached;
  };
  // Keys are read in the order ef, ef_construction, search_list_size, list_size. The first one
  // present decides even when its value is unusable (2.5, -3, "x"), and the breadth then falls
  // back to k. For example, ef 2 with list_size 20 reaches c8, while ef 1000 stops at the chain's
  // end, c199.
  std::vector<Case> cases = {
      {{}, 1, 4},
      {{}, 3, 12},
      {{{"ef", json::Value(3)}}, 1, 12},
      {{{"ef", json::Value(0)}}, 1, 4},
      {{{"ef", json::Value(2.5)}, {"ef_construction", json::Value(10)}}, 1, 4},
      {{{"ef", json::Value(int64_t{-3})}}, 2, 8},
      {{{"ef_construction", json::Value(5)}}, 1, 20},
      {{{"ef_construction", json::Value("x")}, {"search_list_size", json::Value(9)}}, 1, 4},
      {{{"search_list_size", json::Value(6)}, {"list_size", json::Value(1)}}, 1, 24},
      {{{"list_size", json::Value(7)}}, 1, 28},
      {{{"ef", json::Value(2)}, {"list_size", json::Value(20)}}, 1, 8},
      {{{"ef", json::Value(1000)}}, 1, 199},
  };
  for (const Case& c : cases) {
    auto r = Search(Params(c.params), c.k);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->empty());
    EXPECT_EQ((*r)[0].first, Name(c.reached)) << c.params.size() << " k " << c.k;
    EXPECT_EQ((*r)[0].second, -(1000.0f - c.reached) * (1000.0f - c.reached));
  }
}

TEST_F(ChainTest, ResultsBestFirstAndAtLeastOne) {
  auto r = Search(Params({{"ef", json::Value(3)}}), 5);
  // ef 3 reaches c12. The next four hits are the best-scoring nodes visited on the way.
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"c12", "c11", "c10", "c9", "c8"}));
  auto zero = Search(Params({{"ef", json::Value(3)}}), 0);
  // k = 0 still returns one hit.
  EXPECT_EQ(Ids(zero), std::vector<std::string>{"c12"});
  // A deleted node is stepped over: the chain breaks there.
  r_.Remove("c10");
  EXPECT_EQ(Ids(Search(Params({{"ef", json::Value(3)}}), 3)),
            (std::vector<std::string>{"c9", "c8", "c7"}));
}

TEST_F(ChainTest, NotAGraphType) {
  // Integer 1 is a graph type but floating 1.0 is not, so the type value is matched by its JSON
  // kind as well as its value.
  for (json::Value type : {json::Value(3), json::Value("ivf"), json::Value(1.0), json::Value()}) {
    json::Value p(json::Object{{"type", type}});
    EXPECT_FALSE(Search(p, 1).has_value());
  }
  for (json::Value type : {json::Value(1), json::Value(4), json::Value(14), json::Value("vamana"),
                           json::Value("hnsw_rabitq"), json::Value("diskann")}) {
    json::Value p(json::Object{{"type", type}});
    EXPECT_TRUE(Search(p, 1).has_value());
  }
  // An object without "type" is also declined.
  EXPECT_FALSE(Search(json::Value(json::Object{}), 1).has_value());
}

TEST_F(ChainTest, FilterRejectsWithoutBlockingEntries) {
  // The entry is rejected but still expanded; a rejected node reached from
  // it is visited but not expanded, so nothing behind it is found.
  r_.Allow({"c1", "c2"});
  // The entry c0 is rejected by the filter, yet it is expanded. c1 and c2 pass and keep the walk
  // going, c3 is rejected and not expanded, so c4 and beyond are never found.
  EXPECT_EQ(Ids(Search(Params({{"ef", json::Value(4)}}), 10)),
            (std::vector<std::string>{"c2", "c1"}));
  r_.Allow({"c2", "c3"});
  // c1 is rejected and so not expanded, which means c2 and c3 are never reached.
  EXPECT_TRUE(Ids(Search(Params({{"ef", json::Value(4)}}), 10)).empty());
  r_.Allow({});
  auto none = Search(Params({}), 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ChainTest, DeletedNodesAreSteppedOverOrStartedAround) {
  // A deleted neighbour is neither returned nor expanded.
  r_.Remove("c3");
  EXPECT_EQ(Ids(Search(Params({{"ef", json::Value(5)}}), 10)),
            (std::vector<std::string>{"c2", "c1", "c0"}));
  // With its entry gone the search starts from the first live document
  // with a vector, c1, whose neighbours c0 and c3 are gone.
  r_.Remove("c0");
  auto from_elsewhere = Search(Params({{"ef", json::Value(1)}}), 1);
  ASSERT_TRUE(from_elsewhere.has_value());
  EXPECT_EQ(Ids(from_elsewhere), std::vector<std::string>{"c2"});
}

TEST(HnswSearchTest, StartsFromADocumentUnknownToTheGraph) {
  TestLive r;
  r.Add("late", {1000.0f});
  r.Add("a", {1.0f});
  r.Add("b", {2.0f});
  r.SetGraph(MakeGraph({{"a", {"b"}}}, {"gone"}));
  // "gone" is neither in the graph nor a document, so the search starts from "late", the first
  // live document with a vector. "late" has no list, so k = 3 still returns one hit.
  EXPECT_EQ(Ids(r.Search(Params({}), {1000.0f}, kL2, 3)), std::vector<std::string>{"late"});
  // No document with a vector: no result, the caller falls back.
  TestLive empty;
  empty.SetGraph(MakeGraph({{"a", {"b"}}}, {"a"}));
  bool no_vector = false;
  EXPECT_FALSE(empty.Search(Params({}), {1.0f}, kL2, 3, &no_vector).has_value());
  EXPECT_TRUE(no_vector);
}

TEST(HnswSearchTest, EntriesFallBackInOrder) {
  TestLive r;
  for (std::string id : {"y", "b", "x", "a"}) r.Add(id, {1.0f});
  // The documents are added in the order y, b, x, a, so y is the first live document with a
  // vector.
  r.SetGraph(MakeGraph({{"a", {"x"}}, {"b", {"y"}}}, {"gone", "b", "a"}));
  // "gone" is skipped; b and a both start.
  EXPECT_EQ(Ids(r.Search(Params({}), {1.0f}, kIP, 10)).size(), 4u);
  // Only entry_id left.
  GraphState& g = r.graph();
  // Only "gone" remains among the entries, so the search must fall back to entry_id "a", whose
  // list reaches x.
  g.entry_ids = {g.names.Find("gone")};
  g.entry_id = g.names.Find("a");
  r.Relink();
  std::vector<std::string> ids = Ids(r.Search(Params({}), {1.0f}, kIP, 10));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "x"}));
  // entry_id not a string: falls through to the first live document with a
  // vector, y, whose list is empty.
  r.graph().entry_id = kNoName;
  r.Relink();
  ids = Ids(r.Search(Params({}), {1.0f}, kIP, 10));
  EXPECT_EQ(ids, std::vector<std::string>{"y"});
}

TEST(HnswSearchTest, EqualScoresPopGreaterIdentifierFirst) {
  // Entries p and q score alike; with breadth 1 the visit budget is 8, and
  // six of the seven neighbours of whichever pops first use it up.
  TestLive r;
  std::vector<std::pair<std::string, std::vector<std::string>>> adj = {{"p", {}}, {"q", {}}};
  for (const char* side : {"p", "q"}) {
    r.Add(side, {1.0f, 0.0f});
    for (int i = 0; i < 7; ++i) {
      std::string id = std::string(side) + std::to_string(i);
      r.Add(id, {0.0f, 1.0f});
      adj[side[0] == 'p' ? 0 : 1].second.push_back(id);
    }
  }
  r.SetGraph(MakeGraph(adj, {"p", "q"}));
  std::vector<std::string> ids =
      Ids(r.Search(Params({{"ef", json::Value(1)}}), {1.0f, 0.0f}, kIP, 20));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"p", "q", "q0", "q1", "q2", "q3", "q4", "q5"}));
}

TEST(HnswSearchTest, RecallOverABuiltGraph) {
  const size_t n = 2000, dim = 24;
  Vectors all = Clustered(n + 100, dim, 30, 77);
  Vectors base(all.begin(), all.begin() + n), queries(all.begin() + n, all.end());
  for (uint32_t metric : {kL2, kCosine, kIP}) {
    Result<HnswBuild> b = BuildHnsw(Spans(base), 16, metric);
    ASSERT_TRUE(b.ok());
    TestLive r;
    for (size_t i = 0; i < n; ++i) r.Add("d" + std::to_string(i), base[i]);
    r.SetGraph(FromBuild(b.value()));
    size_t hits = 0, total = 0;
    for (const auto& q : queries) {
      // ef 64 and k 10 over 2000 clustered points should find more than 90% of the exact top ten.
      auto res = r.Search(Params({{"ef", json::Value(64)}}), q, metric, 10);
      ASSERT_TRUE(res.has_value());
      ASSERT_EQ(res->size(), 10u);
      std::vector<std::pair<float, size_t>> exact;
      for (size_t i = 0; i < n; ++i) exact.push_back({SimilarityScore(q, base[i], metric), i});
      std::partial_sort(exact.begin(), exact.begin() + 10, exact.end(),
                        [](auto& a, auto& c) { return a.first > c.first; });
      std::set<std::string> truth;
      for (int i = 0; i < 10; ++i) truth.insert("d" + std::to_string(exact[i].second));
      for (size_t i = 0; i < res->size(); ++i) {
        const auto& [id, score] = (*res)[i];
        size_t idx = std::stoul(id.substr(1));
        // Scores must equal the directly computed similarity bit for bit, which is why the file
        // turns off fused multiply-add contraction.
        EXPECT_EQ(score, SimilarityScore(q, base[idx], metric));
        if (i > 0) {
          EXPECT_GE((*res)[i - 1].second, score);
        }
        hits += truth.count(id);
        ++total;
      }
    }
    EXPECT_GT(double(hits) / double(total), 0.9) << "metric " << metric;
  }
}

TEST(HnswSearchTest, ConcurrentQueriesAgree) {
  Vectors base = Clustered(1500, 16, 10, 31);
  Result<HnswBuild> b = BuildHnsw(Spans(base), 8, kL2);
  ASSERT_TRUE(b.ok());
  TestLive r;
  for (size_t i = 0; i < base.size(); ++i) r.Add("d" + std::to_string(i), base[i]);
  r.SetGraph(FromBuild(b.value()));
  Vectors queries = Clustered(64, 16, 10, 32);
  json::Value p = Params({{"ef", json::Value(32)}});
  std::vector<std::vector<std::string>> expect;
  for (const auto& q : queries) expect.push_back(Ids(r.Search(p, q, kL2, 10)));
  // Each thread counts only in its own slot, so the counters need no synchronisation.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < queries.size(); ++i) {
          // All four threads share one TestLive and one parameter value. The results must match
          // the single-threaded ones computed before the threads started.
          if (Ids(r.Search(p, queries[i], kL2, 10)) != expect[i]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tarn::vec

// ---- Search against a plain reference ----------------------------------------

namespace tarn::vec {
namespace {

struct NamedGraph {
  std::vector<std::pair<std::string, std::vector<std::string>>> adj;
  std::vector<std::string> entries;
};

// Renders a build as named adjacency using the same "d<i>" names as FromBuild, so ReferenceSearch
// and SearchGraph see the same graph.
NamedGraph Named(const HnswBuild& b) {
  NamedGraph g;
  for (size_t i = 0; i + 1 < b.offsets.size(); ++i) {
    std::vector<std::string> list;
    for (uint64_t j = b.offsets[i]; j < b.offsets[i + 1]; ++j) {
      list.push_back("d" + std::to_string(b.neighbors[j]));
    }
    g.adj.push_back({"d" + std::to_string(i), list});
  }
  for (uint32_t e : b.entries) g.entries.push_back("d" + std::to_string(e));
  return g;
}

// Equality covers both the ranked hits and the number of identifiers scored, so a search that
// finds the same hits by visiting a different number of nodes still fails.
struct Found {
  std::vector<std::pair<std::string, float>> hits;
  uint64_t visits = 0;  // identifiers scored
  bool operator==(const Found&) const = default;
};

// The search as plainly stated, over identifiers: a priority queue by score
// then greater identifier, a visited set, the two budgets; results by score
// with ties in visit order. `vectors` maps every live identifier that has a
// vector to it. REQUIRES: some entry has a vector.
Found ReferenceSearch(const NamedGraph& g, const std::map<std::string, std::vector<float>>& vectors,
                      const std::set<std::string>* allowed, const std::vector<float>& q,
                      uint32_t metric, uint64_t ef, uint64_t k) {
  std::map<std::string, const std::vector<std::string>*> lists;
  for (const auto& [id, list] : g.adj) lists[id] = &list;
  auto passes = [&](const std::string& id) { return allowed == nullptr || allowed->count(id); };
  using Candidate = std::pair<float, std::string>;
  // std::pair orders by score and then by identifier, so the top of the heap is the best score,
  // with the greater identifier winning ties.
  std::priority_queue<Candidate> heap;  // pair order: score, then identifier
  std::set<std::string> visited;
  std::vector<std::pair<std::string, float>> found;
  // Each identifier is scored, marked visited and recorded once. found keeps visit order, which
  // later breaks result ties.
  auto visit = [&](const std::string& id) {
    const float s = SimilarityScore(q, vectors.at(id), metric);
    visited.insert(id);
    found.push_back({id, s});
    return s;
  };
  uint64_t e = 0;
  // Entries without a vector are skipped. e counts every entry with a vector, repeats included. A
  // repeated entry is pushed again but not recorded again.
  for (const std::string& id : g.entries) {
    if (!vectors.count(id)) continue;
    ++e;
    const float s = visited.count(id) ? SimilarityScore(q, vectors.at(id), metric) : visit(id);
    heap.push({s, id});
  }
  const uint64_t b = std::max<uint64_t>(ef, 1);
  // Budgets grow with the entry count. For ef = 4 and three entries, expansions are capped at
  // max(16, 3) = 16 and visits at max(32, 12) = 32.
  const uint64_t max_exp = std::max(4 * b, e), max_visit = std::max(8 * b, 4 * e);
  for (uint64_t expanded = 0; !heap.empty() && expanded < max_exp && visited.size() < max_visit;
       ++expanded) {
    const std::string id = heap.top().second;
    heap.pop();
    // A popped identifier with no list still uses up one expansion.
    if (!lists.count(id)) continue;
    for (const std::string& t : *lists[id]) {
      // Targets without a vector are skipped and cost no visit.
      if (visited.count(t) || !vectors.count(t)) continue;
      const float s = visit(t);
      // A target the filter rejects is scored and counted but not queued, so it is never expanded.
      // Entries are queued whatever the filter says.
      if (passes(t)) heap.push({s, t});
      // The visit budget is checked after each visit, so expansion can stop partway through a
      // list.
      if (visited.size() >= max_visit) break;
    }
  }
  Found out;
  out.visits = visited.size();
  for (const auto& hit : found) {
    if (passes(hit.first)) out.hits.push_back(hit);
  }
  std::stable_sort(out.hits.begin(), out.hits.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  // At least one hit is kept even when k is 0.
  out.hits.resize(std::min<size_t>(std::max<uint64_t>(k, 1), out.hits.size()));
  return out;
}

Found Searched(TestLive& r, const std::vector<float>& q, uint32_t metric, uint64_t ef, uint64_t k) {
  // The counter is per thread, so the difference counts only this search's visits.
  const uint64_t before = GraphVisitsOnThisThread();
  auto hits = r.Search(Params({{"ef", json::Value(ef)}}), q, metric, k);
  Found out;
  if (hits) out.hits = *hits;
  out.visits = GraphVisitsOnThisThread() - before;
  return out;
}

// Same visits, same order, same scores as the plain search, on data with
// many equal scores (Grid) and without, before and after writes that
// delete, re-add, repeat and lengthen vectors of graph names (the links
// keep each name's list through them), and under a filter.
TEST(HnswSearchTest, MatchesThePlainSearchThroughWrites) {
  struct Data {
    Vectors base, queries;
  };
  const std::vector<Data> sets = {{Clustered(400, 10, 8, 51), Clustered(5, 10, 8, 52)},
                                  {Grid(300, 5, 53), Grid(5, 5, 54)}};
  for (const Data& d : sets) {
    for (uint32_t metric : {kL2, kIP, kCosine}) {
      Result<HnswBuild> b = BuildHnsw(Spans(d.base), 6, metric);
      ASSERT_TRUE(b.ok());
      const NamedGraph g = Named(b.value());
      TestLive r;
      std::map<std::string, std::vector<float>> vectors;
      for (size_t i = 0; i < d.base.size(); ++i) {
        r.Add("d" + std::to_string(i), d.base[i]);
        vectors["d" + std::to_string(i)] = d.base[i];
      }
      r.SetGraph(MakeGraph(g.adj, g.entries));
      const std::set<std::string>* allowed = nullptr;
      auto check = [&](const char* stage) {
        for (const auto& q : d.queries) {
          for (uint64_t ef : {1, 4, 30}) {
            for (uint64_t k : {1, 7}) {
              EXPECT_EQ(Searched(r, q, metric, ef, k),
                        ReferenceSearch(g, vectors, allowed, q, metric, ef, k))
                  << stage << " metric " << metric << " ef " << ef << " k " << k;
            }
          }
        }
      };
      check("fresh");
      // Every fifth document from d1 is removed, except the first entry. Those with an index
      // divisible by 3 come back with the previous base vector.
      for (size_t i = 1; i < d.base.size(); i += 5) {
        const std::string id = "d" + std::to_string(i);
        if (id == g.entries[0]) continue;
        r.Remove(id);
        vectors.erase(id);
        if (i % 3 == 0) {  // back, with another vector
          r.Add(id, d.base[i - 1]);
          vectors[id] = d.base[i - 1];
        }
      }
      for (size_t i = 2; i < d.base.size(); i += 9) {
        const std::string id = "d" + std::to_string(i);
        if (!vectors.count(id)) continue;
        // A repeat Add without a vector leaves the document's vector unchanged.
        r.Add(id);         // a repeat without a vector changes nothing
        if (i % 2 == 0) {  // a later holder's vector wins, kept beside the record
          std::vector<float> longer = d.base[i];
          longer.push_back(0.5f);
          // A vector one component longer replaces the old one in the reference map.
          r.Add(id, longer);
          vectors[id] = longer;
        }
      }
      check("after writes");
      std::set<std::string> subset;
      for (const auto& [id, v] : vectors) {
        // Names of even length are d0 to d9 and d100 to d399. The rest of the subset is the
        // two-digit names ending in 3, such as d13.
        if (id.size() % 2 == 0 || id.back() == '3') subset.insert(id);
      }
      r.Allow(subset);
      allowed = &subset;
      check("filtered");
    }
  }
}

// Names index the links and the links' lists index the graph's targets, so
// a graph other than the one the links were made for is not searched.
class ForeignGraphLive : public TestLive {
 public:
  // Searches g using the links made for the attached graph, and reports only whether a result came
  // back.
  bool Searches(const GraphState& g) {
    SlotScorer scorer(e_, "v", kL2);
    const std::vector<float> q = {1.0f};
    scorer.SetQuery(q);
    bool no_vector = false;
    json::Value p = Params({});
    return SearchGraph(g, DescribeIndexMap(&p), scorer, 3, live(), &no_vector).has_value();
  }
};

TEST(HnswSearchTest, OnlyTheLinkedGraphIsSearched) {
  ForeignGraphLive r;
  r.Add("a", {1.0f});
  r.Add("b", {2.0f});
  r.SetGraph(MakeGraph({{"a", {"b"}}}, {"a"}));
  EXPECT_TRUE(r.Searches(r.graph()));
  // This graph has a different row layout from the attached one, so the search declines it.
  EXPECT_FALSE(r.Searches(MakeGraph({{"a", {"b", "c", "d"}}, {"d", {"a"}}}, {"d"})));
}

}  // namespace
}  // namespace tarn::vec
