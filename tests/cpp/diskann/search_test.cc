/*
 * Tests the PQ-guided graph search by checking that Search matches PlainSearch, a direct
 * restatement of the same best-first walk, in visit count, hit nodes and hit values across graphs,
 * metrics, query lengths and parameters. Each test writes an index, opens it with Reader::Open and
 * searches it, sometimes after patching neighbour words in the file. Candidates are ordered by PQ
 * distance from a DistanceTable built once per query, while the hits are rescored with
 * FullDistance on the stored vectors. Further tests cover empty inputs, a complete graph with
 * exact distances, FullDistance on short and long vectors, and concurrent and repeated searches.
 */
#include "core/diskann/search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "diskann_test_util.h"

namespace tarn::diskann {
namespace {

using testing::Contents;
using testing::RandomContents;
using testing::TempDir;

// The search written as plainly as possible: vectors that insert by
// linear scan, a bool per node for visited.
SearchResult PlainSearch(const Reader& r, const std::vector<float>& q, uint32_t kc, uint32_t lq,
                         uint32_t w) {
  SearchResult out;
  const uint32_t n = r.size();
  // kc 0 or an empty index gives no hits and visited 0.
  if (kc == 0 || n == 0) return out;
  // A beam width of 0 behaves as 1.
  w = std::max(w, 1u);
  // The candidate list never holds fewer entries than the results asked for.
  const size_t cap = std::max(lq, kc);
  DistanceTable table;
  BuildTable(r.pq(), q, r.metric(), &table);
  std::vector<std::pair<float, uint32_t>> list, results;
  size_t cursor = 0;
  // Inserts after every equal distance, so ties keep arrival order. A full list rejects d unless
  // it beats the last entry, which is then evicted. An insert before the cursor pulls the cursor
  // back to it. Example: cap 3, list [1, 2, 4], cursor 2, insert 1.5 gives [1, 1.5, 2] with cursor
  // 1.
  auto insert = [&](float d, uint32_t node) {
    size_t pos = 0;
    while (pos < list.size() && list[pos].first <= d) ++pos;
    if (!list.empty() && list.size() == cap) {
      if (!(d < list.back().first)) return;
      list.pop_back();
    }
    list.insert(list.begin() + pos, {d, node});
    if (pos < cursor) cursor = pos;
  };
  std::vector<bool> visited(n, false);
  const uint32_t ep = r.entry_point();
  // An entry point with no code row ends the search with nothing visited.
  if (r.codes(ep).empty()) return out;
  visited[ep] = true;
  out.visited = 1;
  insert(PqDistance(table, r.codes(ep)), ep);
  // Expanded entries stay in the list; cursor marks the first one not yet expanded, and the loop
  // ends when every entry has been taken.
  while (cursor < list.size()) {
    std::vector<uint32_t> taken;
    while (taken.size() < w && cursor < list.size()) taken.push_back(list[cursor++].second);
    for (uint32_t node : taken) {
      std::vector<float> v(r.dim());
      std::memcpy(v.data(), r.record(node), v.size() * 4);
      // Taken nodes are rescored on their full vectors; results keep the kc smallest by
      // overwriting the current worst.
      const float d = FullDistance(q, v, r.dim(), r.metric());
      if (results.size() < kc) {
        results.push_back({d, node});
      } else {
        auto worst = std::max_element(results.begin(), results.end(),
                                      [](auto& a, auto& b) { return a.first < b.first; });
        // Strict less-than keeps an earlier node on a tie.
        if (d < worst->first) *worst = {d, node};
      }
      for (uint32_t k = 0; k < r.neighbor_count(node); ++k) {
        uint32_t nb;
        std::memcpy(&nb, r.neighbor_bytes(node) + 4 * k, 4);
        // Neighbour ids at or past n are skipped, and each node is queued at most once, counted in
        // visited when first seen.
        if (nb >= n || visited[nb]) continue;
        visited[nb] = true;
        ++out.visited;
        insert(PqDistance(table, r.codes(nb)), nb);
      }
    }
  }
  std::stable_sort(results.begin(), results.end(),
                   [](auto& a, auto& b) { return a.first < b.first; });
  for (auto [d, node] : results) {
    // Metrics 2 and 3 yield negated inner products reported as is; the others yield squared
    // distances reported as their root, clamped at 0 so a slightly negative value cannot give NaN.
    const bool inner = r.metric() == 2 || r.metric() == 3;
    out.hits.push_back({node, inner ? d : std::sqrt(std::max(d, 0.0f))});
  }
  return out;
}

// Values are compared with exact equality, not a tolerance.
void ExpectSame(const SearchResult& got, const SearchResult& want) {
  EXPECT_EQ(got.visited, want.visited);
  ASSERT_EQ(got.hits.size(), want.hits.size());
  for (size_t k = 0; k < got.hits.size(); ++k) {
    EXPECT_EQ(got.hits[k].node, want.hits[k].node) << "hit " << k;
    EXPECT_EQ(got.hits[k].value, want.hits[k].value) << "hit " << k;
  }
}

// Four queries per seed, of length dim, dim - 3 (0 when dim <= 3), dim + 2 and 0; with levels > 0
// components are integers in [0, levels).
std::vector<std::vector<float>> Queries(uint32_t seed, uint32_t dim, int levels) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::vector<std::vector<float>> out;
  for (uint32_t len : {dim, dim > 3 ? dim - 3 : 0, dim + 2, 0u}) {
    std::vector<float> q(len);
    for (float& x : q) x = levels > 0 ? static_cast<float>(rng() % levels) : uni(rng);
    out.push_back(std::move(q));
  }
  return out;
}

TEST(DiskannSearchTest, MatchesThePlainAlgorithm) {
  struct Graph {
    uint32_t n, dim, r, chunks;
    int levels;  // > 0: few distinct values, many equal distances
  } graphs[] = {{200, 8, 6, 4, 0}, {300, 13, 12, 3, 0}, {150, 6, 4, 2, 3}, {40, 5, 3, 5, 2}};
  struct Params {
    uint32_t kc, lq, w;
  } params[] = {{1, 1, 1},  {5, 10, 1}, {10, 5, 2},  {40, 300, 2},
                {7, 20, 8}, {3, 3, 0},  {64, 64, 4}, {500, 10, 3}};
  for (const Graph& g : graphs) {
    for (uint32_t metric = 0; metric <= 4; ++metric) {
      TempDir dir;
      // The seed mixes n and metric so each graph and metric gets different contents.
      Contents c = RandomContents(g.n * 7 + metric, g.n, g.dim, g.r, metric, g.chunks, g.levels,
                                  /*ragged=*/true);
      ASSERT_TRUE(WriteFile(dir.File("g.diskann"), c.View()).ok());
      auto opened = Reader::Open(dir.File("g.diskann"));
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      const Reader& r = *opened.value();
      for (const auto& q : Queries(g.n + metric, g.dim, g.levels)) {
        for (const Params& p : params) {
          SCOPED_TRACE(::testing::Message()
                       << "n " << g.n << " metric " << metric << " query " << q.size() << " kc "
                       << p.kc << " lq " << p.lq << " w " << p.w);
          SearchResult got = Search(r, q, p.kc, p.lq, p.w);
          ExpectSame(got, PlainSearch(r, q, p.kc, p.lq, p.w));
          EXPECT_LE(got.hits.size(), p.kc);
          EXPECT_LE(got.visited, g.n);
        }
      }
    }
  }
}

// Out-of-range neighbour indices in a record are skipped, never followed.
TEST(DiskannSearchTest, SkipsNeighbourIndicesPastTheNodes) {
  TempDir dir;
  const std::string path = dir.File("g.diskann");
  // 30 nodes of dim 4 with node 0 as entry linking to 1, 2 and 3.
  Contents c = RandomContents(31, 30, 4, 3, 1, 2);
  c.entry_point = 0;
  c.lists[0] = {1, 2, 3};
  ASSERT_TRUE(WriteFile(path, c.View()).ok());
  std::string b = testing::ReadBytes(path);
  const size_t rec0 = testing::LoadLe(b, 0x5E, 8);  // Z = 32
  // Node 0's count sits 16 bytes in, after its 4 floats, so its first neighbour word at 20 becomes
  // 30, one past the last node, and the second, at 24, becomes 0xFFFFFFFF.
  testing::StoreLe(b, rec0 + 20, 30, 4);
  testing::StoreLe(b, rec0 + 24, 0xFFFFFFFF, 4);
  testing::WriteBytes(path, b);
  auto opened = Reader::Open(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const Reader& r = *opened.value();
  for (const auto& q : Queries(32, 4, 0)) {
    SearchResult got = Search(r, q, 10, 20, 2);
    ExpectSame(got, PlainSearch(r, q, 10, 20, 2));
    for (const SearchHit& h : got.hits) EXPECT_LT(h.node, 30u);
  }
}

TEST(DiskannSearchTest, NothingToSearch) {
  TempDir dir;
  // One index has no nodes; the other is searched with kc 0. Both must return no hits and no
  // visits.
  Contents empty = RandomContents(33, 0, 4, 2, 1, 2), some = RandomContents(34, 10, 4, 2, 1, 2);
  ASSERT_TRUE(WriteFile(dir.File("e.diskann"), empty.View()).ok());
  ASSERT_TRUE(WriteFile(dir.File("s.diskann"), some.View()).ok());
  auto e = Reader::Open(dir.File("e.diskann")), s = Reader::Open(dir.File("s.diskann"));
  ASSERT_TRUE(e.ok() && s.ok());
  const std::vector<float> q = {1, 2, 3, 4};
  SearchResult none = Search(*e.value(), q, 10, 10, 2);
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.visited, 0u);
  none = Search(*s.value(), q, 0, 10, 2);
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.visited, 0u);
}

// A graph where every node links to every other: the search visits all
// of them, reports each hit with its exact distance, nearest first, and
// the nearest node among them.
TEST(DiskannSearchTest, CompleteGraphReportsExactDistances) {
  TempDir dir;
  // 12 nodes of dim 3 with R 11, exactly enough slots to link each node to all others; metric 1
  // reports Euclidean distances.
  Contents c = RandomContents(35, 12, 3, 11, 1, 1);
  for (uint32_t i = 0; i < 12; ++i) {
    c.lists[i].clear();
    for (uint32_t j = 0; j < 12; ++j) {
      if (j != i) c.lists[i].push_back(j);
    }
  }
  ASSERT_TRUE(WriteFile(dir.File("k.diskann"), c.View()).ok());
  auto opened = Reader::Open(dir.File("k.diskann"));
  ASSERT_TRUE(opened.ok());
  const std::vector<float> q = {0.5f, -0.25f, 0.125f};
  std::vector<double> exact;
  for (uint32_t i = 0; i < 12; ++i) {
    double d = 0;
    for (int k = 0; k < 3; ++k) d += std::pow(double(q[k]) - c.vectors[i][k], 2);
    // Reference distances are computed in double, so hits are compared within 1e-5.
    exact.push_back(std::sqrt(d));
  }
  const uint32_t nearest =
      static_cast<uint32_t>(std::min_element(exact.begin(), exact.end()) - exact.begin());
  for (uint32_t kc : {1u, 4u, 12u}) {
    // lq 12 fits every node, and the complete graph reaches them all from the entry, so all 12 are
    // visited and scored exactly.
    SearchResult got = Search(*opened.value(), q, kc, 12, 1);
    EXPECT_EQ(got.visited, 12u);
    ASSERT_EQ(got.hits.size(), kc);
    EXPECT_EQ(got.hits[0].node, nearest);
    for (size_t k = 0; k < got.hits.size(); ++k) {
      EXPECT_NEAR(got.hits[k].value, exact[got.hits[k].node], 1e-5);
      if (k > 0) {
        EXPECT_LE(got.hits[k - 1].value, got.hits[k].value);
      }
    }
  }
}

// Metrics 0, 1 and 4 give squared Euclidean distance, 2 and 3 the negated inner product; query
// components past its length count as 0 and any past dim are ignored, so {1, 1, 1, 1, 5} against
// {1, 2, 3, 4} gives 0 + 1 + 4 + 9 = 14.
TEST(DiskannSearchTest, FullDistanceTreatsMissingComponentsAsZero) {
  const std::vector<float> v = {1, 2, 3, 4};
  struct Case {
    std::vector<float> q;
    uint32_t dim, metric;
    float expect;
  } cases[] = {
      {{1, 1, 1, 1}, 4, 1, 0 + 1 + 4 + 9},
      {{1, 1}, 4, 1, 0 + 1 + 9 + 16},
      {{1, 1, 1, 1, 5}, 4, 1, 14},
      {{1, 1, 1, 1}, 2, 1, 1},
      {{2, 0, 0, 1}, 4, 2, -6},
      {{2, 0, 0, 1, 9}, 4, 3, -6},
      {{2, 1}, 4, 3, -4},
      {{}, 4, 0, 30},
      {{}, 4, 4, 30},
      {{1, 1, 1}, 4, 4, 0 + 1 + 4 + 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FullDistance(c.q, v, c.dim, c.metric), c.expect)
        << "query " << c.q.size() << " dim " << c.dim << " metric " << c.metric;
  }
  // A stored vector shorter than dim: its missing components are 0.
  EXPECT_EQ(FullDistance(std::vector<float>{1, 1, 1}, std::vector<float>{1}, 3, 1), 2.0f);
}

// Searches share nothing between threads, and the visited stamps stay
// right after their counter wraps.
TEST(DiskannSearchTest, ThreadsAndManySearches) {
  TempDir dir;
  Contents c = RandomContents(36, 120, 8, 6, 1, 4);
  ASSERT_TRUE(WriteFile(dir.File("g.diskann"), c.View()).ok());
  auto opened = Reader::Open(dir.File("g.diskann"));
  ASSERT_TRUE(opened.ok());
  const Reader& r = *opened.value();
  auto queries = Queries(37, 8, 0);
  std::vector<SearchResult> want;
  // Reference results are computed once on this thread; workers compare only visit counts and hit
  // nodes.
  for (const auto& q : queries) want.push_back(PlainSearch(r, q, 10, 30, 2));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 300; ++round) {
        // Each thread starts at a different offset into the queries, so threads run different
        // queries at the same time.
        size_t k = (round + t) % queries.size();
        SearchResult got = Search(r, queries[k], 10, 30, 2);
        bool same = got.visited == want[k].visited && got.hits.size() == want[k].hits.size();
        for (size_t h = 0; same && h < got.hits.size(); ++h) {
          same = got.hits[h].node == want[k].hits[h].node;
        }
        // Each thread writes only its own counter, so no synchronisation is needed.
        mismatches[t] += same ? 0 : 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));

  const SearchResult once = PlainSearch(r, queries[0], 3, 3, 1);
  // One query is searched 70000 times on this thread; its visit count must never drift from the
  // plain result.
  for (int round = 0; round < 70000; ++round) {
    ASSERT_EQ(Search(r, queries[0], 3, 3, 1).visited, once.visited) << round;
  }
}

}  // namespace
}  // namespace tarn::diskann
