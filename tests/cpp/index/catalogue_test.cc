// The index catalogue: create_index / drop_index / the metadata rebuild, the
// typed build results and their JSON form on disk, the search-stage
// dispatch of run_query and the resolution of identifiers against the live
// documents.
#include "core/index/catalogue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/base/file_util.h"
#include "core/index/metrics.h"
#include "core/index/slot_scorer.h"
#include "core/index/state/index_state.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/model/json_forms.h"
#include "core/query/run_query.h"
#include "core/query/stats.h"
#include "core/storage/lifecycle.h"
#include "core/storage/snapshot.h"
#include "fixtures.h"

namespace tarn::vec {
namespace {

using tarn::testing::BuildIndex;
using tarn::testing::Dense;
using tarn::testing::Ids;
using tarn::testing::J;
using tarn::testing::StageCounts;
using tarn::testing::Stages;

// The column's whole index map as IndexParamJson renders it, in compact JSON, so tests compare
// build results, recorded options and key order as one string.
std::string MapOf(const CollectionEngine& e, const std::string& column) {
  return json::ToCompact(IndexParamJson(*e.schema().FindVector(column)));
}

// Needs a column whose rendered map has a "graph" member, because the lookup's result is
// dereferenced as it comes back.
std::string GraphOf(const CollectionEngine& e, const std::string& column) {
  return json::ToCompact(*IndexParamJson(*e.schema().FindVector(column)).Find("graph"));
}

// Two vector columns of dimension 0 beside an indexed string field "tag". The optional maps let a
// test start from a schema that already carries an index map, as the rebuild and query-time IVF
// cases do.
CollectionSchema Schema(std::optional<json::Value> v_param = std::nullopt,
                        std::optional<json::Value> w_param = std::nullopt) {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back(FieldSchema{"tag", DataType::kString, true, std::nullopt});
  s.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, 0, std::move(v_param)});
  s.vectors.push_back(VectorSchema{"w", DataType::kVectorFp32, 0, std::move(w_param)});
  return s;
}

// Sets only column "v"; callers add "w" or other columns themselves. An empty tag leaves the
// fields empty, so D(id, v) has no "tag" at all.
Doc D(const std::string& id, DenseF32 v, const std::string& tag = "") {
  Doc d;
  d.id = id;
  d.vectors.Set("v", std::move(v));
  if (!tag.empty()) d.fields.Set("tag", json::Value(tag));
  return d;
}

// n points in 4 well separated clusters of 8 dimensions, fixed seed.
std::vector<Doc> Clustered(size_t n, uint32_t seed = 7) {
  // The fixed seed gives the same documents on every run, which the determinism and round-trip
  // checks rely on.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<Doc> docs;
  for (size_t i = 0; i < n; ++i) {
    DenseF32 v(8);
    // Point i belongs to cluster i % 4 and gets about 5 on every coordinate j with j % 4 equal to
    // that cluster, and about 0 elsewhere. For i = 6, coordinates 2 and 6 are near 5. The noise
    // has a standard deviation of 0.3, so the clusters never touch.
    for (size_t j = 0; j < 8; ++j) v[j] = float((i % 4) == (j % 4) ? 5 : 0) + noise(rng);
    docs.push_back(D("d" + std::to_string(i), std::move(v)));
  }
  return docs;
}

// Result ids of RunQuery in rank order. The metric defaults to kL2, so the closest document comes
// first.
std::vector<std::string> Top(const CollectionEngine& e, const query::Query& q, uint64_t topk,
                             uint32_t metric = kL2) {
  return Ids(query::RunQuery(e, q, topk, metric));
}

// ---- create_index ----------------------------------------------------------------

TEST(CatalogueCreate, RecordsTheMapAndQuantisesTheColumn) {
  // Two f32 documents, then a third whose "v" is replaced by an fp16 encoding. This lets the test
  // check which stored forms a quantising build re-encodes.
  CollectionEngine e(Schema(), {D("a", {1, 2}), D("b", {0.5f, -3})});
  Doc fp16 = D("c", {});
  fp16.vectors.Set("v", QuantizeFp16(DenseF32{4, 4}));
  e.Insert({fp16});

  // With no map, the build only records "built" and the concurrency. The vectors stay f32, and
  // searches still go to the exhaustive stage.
  BuildIndex(e, "v", nullptr);
  EXPECT_EQ(MapOf(e, "v"), R"({"built":true,"concurrency":0})");
  EXPECT_TRUE(std::holds_alternative<DenseF32>(*e.DocAt(0).vectors.Find("v")));
  Top(e, Dense({1, 0}), 1);
  EXPECT_EQ(Stages(e), (StageCounts{0, 0, 1}));

  // quantize_type 2 re-encodes every dense f32 vector of the column to int8 and keeps the whole
  // map as given.
  BuildIndex(e, "v", R"({"type":3,"metric_type":2,"quantize_type":2})");
  EXPECT_EQ(MapOf(e, "v"),
            R"({"built":true,"concurrency":0,"metric_type":2,"quantize_type":2,"type":3})");
  EXPECT_EQ(*e.DocAt(0).vectors.Find("v"), StoredVector(QuantizeInt8(DenseF32{1, 2})));
  EXPECT_EQ(*e.DocAt(1).vectors.Find("v"), StoredVector(QuantizeInt8(DenseF32{0.5f, -3})));
  // Only dense f32 vectors are re-encoded.
  EXPECT_EQ(*e.DocAt(2).vectors.Find("v"), *fp16.vectors.Find("v"));

  // An unknown quantize_type is recorded unchanged, and the concurrency argument 3 is written into
  // the map.
  BuildIndex(e, "w", R"({"type":"flat","quantize_type":9})", 3);
  EXPECT_EQ(MapOf(e, "w"), R"({"built":true,"concurrency":3,"quantize_type":9,"type":"flat"})");
  // A scalar column takes the map as plain JSON.
  BuildIndex(e, "tag", R"({"type":"invert"})");
  // The scalar field keeps its map in index_param, with the same "built" and "concurrency" keys
  // that vector columns get.
  EXPECT_EQ(json::ToCompact(*e.schema().FindField("tag")->index_param),
            R"({"built":true,"concurrency":0,"type":"invert"})");
}

// Every case must fail with its exact kind and message. Afterwards the schema and every document
// must equal what they were, so no failing call may leave a partial change behind.
TEST(CatalogueCreate, FailuresComeInOrderAndChangeNothing) {
  // "x" has vectors on every document but no column.
  std::vector<Doc> docs = Clustered(20);
  // Column "x" is absent from the schema, so its vectors can be built from but there is no column
  // to record the result on.
  for (Doc& d : docs) d.vectors.Set("x", DenseF32{1, 2, 3});
  CollectionEngine e(Schema(), docs);
  // Building "v" first means the schema snapshot below already holds a built map, which the
  // failures must not disturb.
  BuildIndex(e, "v", R"({"type":"flat"})");
  const CollectionSchema before = e.schema();
  struct Case {
    const char* field;
    const char* params;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      // The column is looked up before anything is re-encoded.
      {"x", R"({"type":3,"quantize_type":2})", ErrorKind::kInvalidArgument,
       "column not found for build_index: x"},
      {"x", R"({"type":"hnsw","quantize_type":1})", ErrorKind::kInvalidArgument,
       "column not found for build_index: x"},
      // Build errors come first, also for a column that does not exist.
      {"x", R"({"type":"hnsw","m":0,"metric_type":7})", ErrorKind::kInvalidArgument,
       "unsupported MetricType value: 7"},
      {"x", R"({"type":4,"m":0})", ErrorKind::kInvalidArgument, "hnsw m must be > 0"},
      {"nope", R"({"type":"ivf"})", ErrorKind::kInvalidArgument,
       "no dense vectors found for field: nope"},
      {"nope", R"({"type":2,"n_list":0})", ErrorKind::kInvalidArgument, "ivf n_list must be > 0"},
      {"v", R"({"type":"vamana","metric_type":5})", ErrorKind::kInvalidArgument,
       "unsupported MetricType value: 5"},
      {"v", R"({"type":"hnsw","m":0,"max_degree":8})", ErrorKind::kInvalidArgument,
       "hnsw m must be > 0"},
      // A DiskANN file is named after its column, which must exist first.
      {"x", R"({"type":5})", ErrorKind::kInvalidArgument, "column not found for build_index: x"},
      {"v", R"({"type":"diskann"})", ErrorKind::kInternal,
       "diskann build needs a collection directory"},
      {"v", R"("hnsw")", ErrorKind::kInvalidArgument, "unsupported index_param type"},
  };
  // J parses each entry, so the last case reaches CreateIndex with a JSON string instead of an
  // object.
  for (const Case& c : cases) {
    Status s = CreateIndex(e, c.field, J(c.params), 0);
    ASSERT_FALSE(s.ok()) << c.params;
    EXPECT_EQ(s.kind(), c.kind) << c.params;
    EXPECT_EQ(s.message(), c.message) << c.params;
  }
  // Compares the whole schema, then each stored document against the input, so a re-encoding or a
  // recorded map would both show.
  EXPECT_EQ(e.schema(), before);
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(e.DocAt(i), docs[i]) << i;
}

TEST(CatalogueCreate, BuildDefaultsAndColumnsWithoutDenseF32) {
  CollectionEngine e(Schema(), Clustered(12));
  // max_degree stands in for an absent m; an unusable m counts as absent.
  BuildIndex(e, "v", R"({"type":"hnsw","max_degree":4})");
  // The graph JSON of the max_degree build is the reference for the next build.
  const std::string with_max_degree = GraphOf(e, "v");
  // Numeric type 1 with m -1 must give exactly this graph. So here type 1 builds like "hnsw", and
  // the negative m falls back to max_degree.
  BuildIndex(e, "v", R"({"type":1,"m":-1,"max_degree":4})");
  EXPECT_EQ(GraphOf(e, "v"), with_max_degree);
  BuildIndex(e, "v", R"({"type":"ivf"})");  // n_list 16 > 12 vectors: one centroid each
  // The IVF state's centroid count shows the clamp: it equals the vector count when n_list is
  // larger.
  EXPECT_EQ(e.schema().FindVector("v")->index_state->ivf->centroid_count(), 12u);

  // No vectors at all on "w": an empty graph, and the IVF training error.
  BuildIndex(e, "w", R"({"type":"hnsw"})");
  // A graph build with no vectors on the column still succeeds. It stores an empty adjacency, an
  // empty entry_id and no entry_ids.
  EXPECT_EQ(MapOf(e, "w"),
            R"({"built":true,"concurrency":0,"graph":{"adj":{},"entry_id":"","entry_ids":[]},)"
            R"("type":"hnsw"})");
  // Called directly because BuildIndex asserts success, while this build must fail.
  Status s = CreateIndex(e, "w", J(R"({"type":"ivf"})"), 0);
  EXPECT_EQ(s.message(), "no dense vectors found for field: w");

  // Quantised: the graph has no node; IVF trains on the decoded vectors and
  // lists every one of them, so its searches still find the documents.
  BuildIndex(e, "v", R"({"type":"hnsw","quantize_type":3})");
  // This build has no quantize_type, yet its graph is still empty. The vectors keep the encoding
  // the previous build gave them, and the graph takes only dense f32 vectors.
  BuildIndex(e, "v", R"({"type":"hnsw"})");
  EXPECT_EQ(GraphOf(e, "v"), R"({"adj":{},"entry_id":"","entry_ids":[]})");
  // IVF decodes the quantised vectors, so with n_list 3 it trains 3 centroids and posts all 12
  // documents.
  BuildIndex(e, "v", R"({"type":"ivf","n_list":3})");
  const IvfState& ivf = *e.schema().FindVector("v")->index_state->ivf;
  EXPECT_EQ(ivf.centroid_count(), 3u);
  EXPECT_EQ(ivf.posting_count(), 12u);
}

// Each build replaces the previous index kind outright. The checks compare the rendered map keys
// and the counts of nodes and postings.
TEST(CatalogueCreate, BuildingAgainReplacesEverything) {
  CollectionEngine e(Schema(), Clustered(30));
  BuildIndex(e, "v", R"({"type":"hnsw","m":4})");
  const std::string first = MapOf(e, "v");
  BuildIndex(e, "v", R"({"type":"hnsw","m":4})");
  EXPECT_EQ(MapOf(e, "v"), first);  // deterministic

  // Switching to IVF drops the "graph" member and writes 3 centroids, and the 30 documents are
  // spread over the postings.
  BuildIndex(e, "v", R"({"type":"ivf","n_list":3})");
  json::Value ivf = IndexParamJson(*e.schema().FindVector("v"));
  EXPECT_EQ(ivf.Find("graph"), nullptr);
  ASSERT_NE(ivf.Find("coarse_centroids"), nullptr);
  EXPECT_EQ(ivf.Find("coarse_centroids")->as_array().size(), 3u);
  uint64_t posted = 0;
  // Sums the sizes of the posting lists. Each document is posted exactly once, so the total is the
  // document count.
  for (const json::Value& l : ivf.Find("postings")->as_array()) posted += l.as_array().size();
  EXPECT_EQ(posted, 30u);

  // Inserted after the IVF build. The next HNSW build must include it (31 nodes) and must drop
  // both IVF members.
  e.Insert({D("late", {9, 9, 9, 9, 9, 9, 9, 9})});
  BuildIndex(e, "v", R"({"type":"hnsw","m":4})");
  json::Value hnsw = IndexParamJson(*e.schema().FindVector("v"));
  EXPECT_EQ(hnsw.Find("coarse_centroids"), nullptr);
  EXPECT_EQ(hnsw.Find("postings"), nullptr);
  EXPECT_EQ(hnsw.Find("graph")->Find("adj")->as_object().size(), 31u);
}

// Dropping clears the map and the built state of the vector column and the map of the scalar
// field. It leaves the stored vectors as the quantising build left them (fp16 for quantize_type
// 1).
TEST(CatalogueDrop, ForgetsTheMapOnly) {
  CollectionEngine e(Schema(), Clustered(10));
  BuildIndex(e, "v", R"({"type":"hnsw","quantize_type":1})");
  BuildIndex(e, "tag", R"({"type":10})");
  ASSERT_TRUE(DropIndex(e, "v").ok());
  ASSERT_TRUE(DropIndex(e, "tag").ok());
  EXPECT_FALSE(e.schema().FindVector("v")->index_param);
  EXPECT_EQ(e.schema().FindVector("v")->index_state, nullptr);
  EXPECT_FALSE(e.schema().FindField("tag")->index_param);
  EXPECT_TRUE(std::holds_alternative<DenseFp16>(*e.DocAt(0).vectors.Find("v")));
  // Dropping an unknown column reports kNotFound, while a failed create reports kInvalidArgument.
  Status s = DropIndex(e, "nope");
  EXPECT_EQ(s.kind(), ErrorKind::kNotFound);
  EXPECT_EQ(s.message(), "column not found for drop_index: nope");
}

TEST(CatalogueRebuild, AllOrNothingAndKeepsBookkeeping) {
  std::vector<Doc> docs = Clustered(16);
  for (Doc& d : docs) d.vectors.Set("w", DenseF32{1, 2});
  // Column "w" starts with an invalid IVF map (n_list 0), so any rebuild that covers it must fail.
  CollectionEngine e(Schema(std::nullopt, J(R"({"type":"ivf","n_list":0})")), docs);
  // Built with concurrency 5, then "late" is inserted, so only a successful rebuild would give 17
  // nodes.
  BuildIndex(e, "v", R"({"type":"hnsw","m":4})", 5);
  e.Insert({D("late", {1, 1, 1, 1, 1, 1, 1, 1})});
  const std::string before = MapOf(e, "v");
  // The error from "w" aborts the whole rebuild, and the map of "v" stays exactly as it was
  // before.
  Status s = RebuildAnnMetadata(e);
  EXPECT_EQ(s.message(), "ivf n_list must be > 0");
  EXPECT_EQ(MapOf(e, "v"), before);

  // With the invalid map gone, the rebuild succeeds. The graph now includes "late" (17 nodes) and
  // keeps concurrency 5 and built true.
  ASSERT_TRUE(DropIndex(e, "w").ok());
  ASSERT_TRUE(RebuildAnnMetadata(e).ok());
  json::Value after = IndexParamJson(*e.schema().FindVector("v"));
  EXPECT_EQ(after.Find("graph")->Find("adj")->as_object().size(), 17u);
  EXPECT_EQ(*after.Find("concurrency"), json::Value(uint64_t{5}));
  EXPECT_EQ(*after.Find("built"), json::Value(true));
}

// ---- search-stage dispatch ----------------------------------------------------------

TEST(CatalogueDispatch, EachStageServesItsColumnsAndIsCounted) {
  // "w" copies each "v" vector, so the HNSW column and the IVF column hold the same data and must
  // return the same top results.
  std::vector<Doc> docs = Clustered(200);
  for (Doc& d : docs) d.vectors.Set("w", *d.vectors.Find("v"));
  CollectionEngine e(Schema(), docs);
  BuildIndex(e, "v", R"({"type":"hnsw","m":8,"metric_type":1})");
  BuildIndex(e, "w", R"({"type":"ivf","n_list":4,"metric_type":1})");
  const DenseF32 probe = std::get<DenseF32>(*docs[77].vectors.Find("v"));
  // is_linear forces the exhaustive stage. The probe is d77's own vector, so d77 ranks first.
  const std::vector<std::string> exact =
      Top(e, Dense(probe, J(R"({"type":"hnsw","is_linear":true})")), 5);
  EXPECT_EQ(exact[0], "d77");
  EXPECT_EQ(Stages(e), (StageCounts{0, 0, 1}));

  // ef 50 visits up to 400 identifiers: the whole graph, so the exact answer.
  EXPECT_EQ(Top(e, Dense(probe, J(R"({"type":"hnsw","ef":50})")), 5), exact);
  EXPECT_EQ(Stages(e), (StageCounts{1, 0, 1}));
  // The graph window records the ef of the search (50).
  EXPECT_EQ(e.stats->graph_window.Summarize().max, 50u);
  // Probing every list finds the exact answer too.
  EXPECT_EQ(Top(e, Dense(probe, J(R"({"type":"ivf","nprobe":4})"), "w"), 5), exact);
  EXPECT_EQ(Stages(e), (StageCounts{1, 1, 1}));
  // With n_list 4, nprobe 4 probes every list, so the IVF stage scores all 200 documents.
  EXPECT_EQ(e.stats->ivf_window.Summarize().max, 200u);
  // The index's own type serves a query without parameters.
  EXPECT_EQ(Top(e, Dense(probe, std::nullopt, "w"), 5), exact);
  EXPECT_EQ(Stages(e), (StageCounts{1, 2, 1}));
  // A graph query on an IVF column gets neither index: it scans its first ef.
  std::vector<std::string> cut = Top(e, Dense(probe, J(R"({"type":"hnsw","ef":10})"), "w"), 5);
  EXPECT_EQ(Stages(e), (StageCounts{1, 2, 2}));
  for (const std::string& id : cut) EXPECT_LT(std::stoi(id.substr(1)), 10) << id;
  // An IVF map without stored lists clusters at query time.
  CollectionEngine fly(Schema(std::nullopt, J(R"({"type":"ivf","n_list":4,"nprobe":4})")), docs);
  EXPECT_EQ(Top(fly, Dense(probe, std::nullopt, "w"), 5), exact);
  EXPECT_EQ(Stages(fly), (StageCounts{0, 1, 0}));
}

TEST(CatalogueDispatch, IndexesSeeTheirBuildSnapshotOfLiveDocuments) {
  std::vector<Doc> docs = Clustered(60);
  for (Doc& d : docs) d.vectors.Set("w", *d.vectors.Find("v"));
  CollectionEngine e(Schema(), docs);
  BuildIndex(e, "v", R"({"type":"hnsw","m":6,"metric_type":1})");
  BuildIndex(e, "w", R"({"type":"ivf","n_list":4,"nprobe":4,"metric_type":1})");
  const DenseF32 probe = std::get<DenseF32>(*docs[5].vectors.Find("v"));
  // "late" has the same vector as d5 but is inserted after both builds, so the indexes do not hold
  // it.
  Doc late = D("late", probe);
  late.vectors.Set("w", probe);
  e.Insert({late});
  // Equal scores keep the stage's order: "late" comes after d5 in a scan.
  const std::vector<std::string> scan = {"d5", "late"};
  for (const char* field : {"v", "w"}) {
    const json::Value param =
        J(std::string(field) == "v" ? R"({"type":"hnsw","ef":60})" : R"({"type":"ivf"})");
    // The index stages return d5 alone, since "late" is not in their snapshot.
    EXPECT_EQ(Top(e, Dense(probe, param, field), 1), std::vector<std::string>{"d5"}) << field;
    query::Query linear = Dense(probe, J(R"({"is_linear":true})"), field);
    // The linear scan sees both documents. Their scores are equal, so d5 comes first in storage
    // order.
    EXPECT_EQ(Top(e, linear, 2), scan) << field;

    // Deleted documents are skipped, whatever the index holds.
    std::vector<std::string> doomed;
    // Dooms d1, d3, ..., d59; d5 is among them and is pushed a second time.
    for (int i = 0; i < 60; i += 2) doomed.push_back("d" + std::to_string(i + 1));
    doomed.push_back("d5");
    // Uses the built schema with the original documents, so the index states name documents that
    // are now deleted. Every result must still have an even number.
    CollectionEngine gone(e.schema(), docs);
    gone.Delete(doomed);
    std::vector<std::string> got = Top(gone, Dense(probe, param, field), 40);
    EXPECT_FALSE(got.empty()) << field;
    for (const std::string& id : got) {
      EXPECT_EQ(std::stoi(id.substr(1)) % 2, 0) << field << " " << id;
    }
  }
  // Every entry deleted: the graph search starts from another live document.
  const GraphState& g = *e.schema().FindVector("v")->index_state->graph;
  std::vector<std::string> entries;
  for (uint32_t n : g.entry_ids) entries.push_back(g.names.name(n));
  CollectionEngine no_entries(e.schema(), docs);
  no_entries.Delete(entries);
  EXPECT_EQ(Top(no_entries, Dense(probe, J(R"({"type":"hnsw","ef":60})")), 3).size(), 3u);
  // The search is still counted as a graph search, not as a fall back to scanning.
  EXPECT_EQ(Stages(no_entries), (StageCounts{1, 0, 0}));
}

TEST(CatalogueDispatch, QuantisedGraphColumnScansEveryDocument) {
  std::vector<Doc> docs;
  // Document i has vector (i, 1). With the probe (1, 0), the inner product grows with i.
  for (int i = 0; i < 100; ++i) docs.push_back(D("d" + std::to_string(i), {float(i), 1}));
  CollectionEngine built(Schema(), docs);
  // quantize_type 2 leaves the graph without nodes, so the exhaustive stage serves the query over
  // all 100 documents and ignores ef 10.
  BuildIndex(built, "v", R"({"type":"hnsw","m":4,"quantize_type":2})");
  const query::Query q = Dense({1, 0}, J(R"({"type":"hnsw","ef":10})"));
  // Inner product: the last document is best; ef would have cut it off.
  EXPECT_EQ(Top(built, q, 1, kIP), std::vector<std::string>{"d99"});
  EXPECT_EQ(Stages(built), (StageCounts{0, 0, 1}));
  EXPECT_EQ(built.stats->candidates_max.load(), 100u);
  // Prefetch still skips the leading documents.
  EXPECT_EQ(
      Top(built, Dense({-1, 0}, J(R"({"type":"hnsw","ef":10,"prefetch_offset":30})")), 1, kIP),
      std::vector<std::string>{"d30"});

  // An HNSW column that was never built keeps the first-ef scan.
  CollectionEngine unbuilt(Schema(J(R"({"type":"hnsw","m":4})")), docs);
  EXPECT_EQ(Top(unbuilt, q, 1, kIP), std::vector<std::string>{"d9"});
  EXPECT_EQ(unbuilt.stats->candidates_max.load(), 10u);
}

// ---- identifiers ---------------------------------------------------------------------

TEST(CatalogueResolve, LinksFollowWritesAsADocumentOrderMap) {
  // "a" is written twice, with different vectors and tags, to show how the graph's links pick
  // between the holders.
  CollectionEngine e(Schema(), {D("a", {1, 0}, "first"), D("b", {0, 1}), D("a", {0, 2}, "second"),
                                D("c", {5, 5})});
  ASSERT_TRUE(CreateIndex(e, "v", J(R"({"type":"hnsw","m":4,"metric_type":1})"), 0).ok());
  const GraphState& g = *e.schema().FindVector("v")->index_state->graph;
  // Maps the id to its graph name, then through the column's live links to a vector slot. kNoSlot
  // or a vector that is not dense f32 gives nullopt.
  auto vector_of = [&](const char* id) -> std::optional<DenseF32> {
    const Slot s = e.links("v")->graph[g.names.Find(id)].vector;
    std::span<const float> v;
    if (s == kNoSlot || !e.DenseF32Of(s, "v", &v)) return std::nullopt;
    return DenseF32(v.begin(), v.end());
  };
  auto doc_of = [&](const char* id) { return e.links("v")->graph[g.names.Find(id)].doc; };
  // The vector link follows the last holder of "a", but the document link still reaches the first
  // holder's fields ("first").
  EXPECT_EQ(vector_of("a"), (DenseF32{0, 2}));  // the last holder's vector
  EXPECT_EQ(e.fields(doc_of("a")).Find("tag")->as_string(), "first");

  // A last holder without a dense f32 vector does not count.
  Doc sparse = D("a", {});
  sparse.vectors.Set("v", SparseVector());
  e.Insert({sparse});
  EXPECT_EQ(vector_of("a"), (DenseF32{0, 2}));
  // Upsert replaces "c" in place, and its link follows the new vector.
  e.Upsert({D("c", {7, 7})});  // replaced in place
  EXPECT_EQ(vector_of("c"), (DenseF32{7, 7}));
  // The delete removes every "a", so neither link resolves and SameId finds nothing.
  e.Delete({"a"});
  EXPECT_EQ(vector_of("a"), std::nullopt);
  EXPECT_EQ(doc_of("a"), kNoSlot);
  EXPECT_EQ(e.SameId("a"), nullptr);
  // A slot freed by the delete and taken by a new id is not reached through "a".
  e.Insert({D("z", {9, 9})});
  EXPECT_EQ(vector_of("a"), std::nullopt);
  // Reinserting "a" links it again, this time to the new vector and fields.
  e.Insert({D("a", {3, 3}, "back")});
  EXPECT_EQ(vector_of("a"), (DenseF32{3, 3}));
  EXPECT_EQ(e.fields(doc_of("a")).Find("tag")->as_string(), "back");

  // Position 0 is the first live document. HasId checks the slot the engine finds for an id
  // against those positions.
  const vec::AllowedSlots only_b(e, {0});  // b; c is at 1
  EXPECT_TRUE(only_b.HasId(e, e.Find("b")));
  EXPECT_FALSE(only_b.HasId(e, e.Find("c")));
}

TEST(CatalogueResolve, GraphOfRepeatedIdsKeepsTheLastList) {
  // Node 0 and node 2 share "a": adj holds one "a", with node 2's list.
  std::vector<std::string_view> ids = {"a", "b", "a"};
  // Offsets 0, 1, 2, 4 give node 0 the neighbour [1] = b, node 1 [0] = a, and node 2 [1, 2] = b,
  // a. Entries 2 and 1 render as "a" and "b", and entry_id is the first of them.
  std::vector<uint64_t> offsets = {0, 1, 2, 4};
  std::vector<uint32_t> neighbors = {1, 0, 1, 2};
  GraphState g = GraphFromNodes(ids, offsets, neighbors, std::vector<uint32_t>{2, 1});
  auto state = std::make_shared<BuiltIndex>();
  state->graph = g;
  EXPECT_EQ(json::ToCompact(IndexParamValue(J("{}"), state.get())),
            R"({"graph":{"adj":{"a":["b","a"],"b":["a"]},"entry_id":"a","entry_ids":["a","b"]}})");
  // Merging by id leaves 2 nodes. "a" keeps node 2's two edges and "b" has one, so there are 3
  // edges.
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.edge_count(), 3u);

  // Through a build: the graph's "a" is found, the result is the first "a".
  CollectionEngine e(Schema(), {D("a", {1, 0}, "first"), D("b", {0, 1}), D("a", {3, 0}, "second")});
  BuildIndex(e, "v", R"({"type":"hnsw","metric_type":1})");
  // The probe equals the second "a"'s vector. The graph stage still returns "a" with the first
  // holder's fields.
  std::vector<Doc> got = query::RunQuery(e, Dense({3, 0}, J(R"({"type":"hnsw","ef":4})")), 3, kL2);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[0].fields.Find("tag")->as_string(), "first");
  EXPECT_EQ(Stages(e), (StageCounts{1, 0, 0}));
}

// ---- the JSON form on disk ---------------------------------------------------------

class CatalogueDiskTest : public ::testing::Test {
 protected:
  // MakeTempDir returns an empty string when the directory cannot be made, so the test stops here.
  void SetUp() override {
    root_ = tarn::testing::MakeTempDir("tarn_catalogue_");
    ASSERT_FALSE(root_.empty());
  }
  // Removal errors are ignored; nothing later depends on them.
  void TearDown() override { (void)fs::RemoveAll(root_); }

  // Checkpoints the engine into root_/name and returns the raw bytes of its schema.json, so two
  // engines can be compared byte for byte.
  std::string SchemaBytes(const CollectionEngine& e, const std::string& name) {
    const std::string dir = fs::JoinPath(root_, name);
    Status s = storage::Checkpoint(dir, e);
    EXPECT_TRUE(s.ok()) << s.message();
    std::string text;
    EXPECT_TRUE(fs::ReadFile(fs::JoinPath(dir, "schema.json"), &text).ok());
    return text;
  }

  std::string root_;
};

TEST_F(CatalogueDiskTest, SchemaRoundTripsByteForByte) {
  std::vector<Doc> docs = Clustered(40);
  for (Doc& d : docs) d.vectors.Set("w", *d.vectors.Find("v"));
  CollectionSchema schema = Schema();
  // Hand-written maps: odd shapes stay as read, searchable ones are searched.
  schema.vectors.push_back(
      VectorSchema{"odd_graph", DataType::kVectorFp32, 0,
                   J(R"({"type":"hnsw","graph":{"adj":{"d1":["d2",7],"d2":"x"},"entry_ids":["d1"],)"
                     R"("note":true}})")});
  schema.vectors.push_back(
      VectorSchema{"odd_ivf", DataType::kVectorFp32, 0,
                   J(R"({"type":"ivf","n_list":2,"coarse_centroids":[[0.1,1],[2.5,-0.0]],)"
                     R"("postings":[["d1"],["d2","d3"]]})")});
  // Postings given as numbers instead of ids cannot be read as a typed IVF state.
  schema.vectors.push_back(
      VectorSchema{"raw_ivf", DataType::kVectorFp32, 0,
                   J(R"({"type":"ivf","coarse_centroids":[[1]],"postings":[[1]]})")});
  CollectionEngine e(schema, docs);
  // Unknown keys, nested values and a float must be kept, and written back in ascending key order.
  BuildIndex(e, "v", R"({"type":"hnsw","m":4,"zz_unknown":{"b":[1,{"c":null}],"a":"s"},"aa":1.5})");
  BuildIndex(e, "w", R"({"type":"ivf","n_list":3})");

  const std::string first = SchemaBytes(e, "one");
  Result<storage::LoadResult> loaded = storage::LoadCollection(fs::JoinPath(root_, "one"), false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const CollectionEngine& back = *loaded.value().engine;
  // A second checkpoint of the loaded engine must produce the same bytes as the first.
  EXPECT_EQ(SchemaBytes(back, "two"), first);
  EXPECT_EQ(back.schema(), e.schema());

  // The exact forms are typed again; the odd ones are kept as read as well.
  const VectorSchema& v = *back.schema().FindVector("v");
  ASSERT_NE(v.index_state, nullptr);
  EXPECT_TRUE(v.index_state->graph);
  // Loading moves an exactly readable graph into the typed state and leaves no "graph" in
  // index_param.
  EXPECT_EQ(v.index_param->Find("graph"), nullptr);
  const VectorSchema& w = *back.schema().FindVector("w");
  EXPECT_TRUE(w.index_state->ivf);
  EXPECT_EQ(w.index_param->Find("postings"), nullptr);
  const VectorSchema& odd_graph = *back.schema().FindVector("odd_graph");
  EXPECT_NE(odd_graph.index_param->Find("graph"), nullptr);
  ASSERT_TRUE(odd_graph.index_state && odd_graph.index_state->graph);
  // The number target 7 in d1's list becomes kNoName in the typed graph.
  EXPECT_EQ(odd_graph.index_state->graph->adj_targets[1], kNoName);
  const VectorSchema& odd_ivf = *back.schema().FindVector("odd_ivf");
  EXPECT_NE(odd_ivf.index_param->Find("coarse_centroids"), nullptr);  // 0.1 is not a float
  EXPECT_EQ(odd_ivf.index_param->Find("postings"), nullptr);
  EXPECT_EQ(odd_ivf.index_state->ivf->centroid_data[0], 0.1f);
  const VectorSchema& raw_ivf = *back.schema().FindVector("raw_ivf");
  EXPECT_EQ(raw_ivf.index_state, nullptr);  // postings of numbers: unreadable

  // On disk: the whole map, keys ascending, centroids as widened floats.
  json::Value disk;
  std::string error;
  ASSERT_TRUE(json::Parse(first, &disk, &error)) << error;
  // "v" is the first vector column in the written schema.
  const json::Value& disk_v = *disk.Find("vectors")->as_array()[0].Find("index_param");
  std::vector<std::string> keys;
  for (const json::Member& m : disk_v.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"aa", "built", "concurrency", "graph", "m", "type",
                                            "zz_unknown"}));
  EXPECT_EQ(disk_v, IndexParamJson(*e.schema().FindVector("v")));
  const IvfState& ivf = *e.schema().FindVector("w")->index_state->ivf;
  std::string widened;
  // Centroids are written as the float widened to double, so that exact text must appear in the
  // file.
  json::AppendDouble(&widened, static_cast<double>(ivf.centroid_data[0]));
  EXPECT_NE(first.find(widened), std::string::npos) << widened;

  // Searches run on what was loaded.
  const DenseF32 probe = std::get<DenseF32>(*docs[3].vectors.Find("v"));
  // The loaded graph must rank like the original and be counted as a graph search.
  EXPECT_EQ(Top(back, Dense(probe, J(R"({"type":"hnsw","ef":40})")), 1, kIP),
            Top(e, Dense(probe, J(R"({"type":"hnsw","ef":40})")), 1, kIP));
  EXPECT_EQ(Stages(back), (StageCounts{1, 0, 0}));
}

TEST_F(CatalogueDiskTest, HandleCreatesPersistsAndDrops) {
  const std::string path = fs::JoinPath(root_, "col");
  // Creates the collection on disk and opens a handle on it. Each later write is counted in the
  // log until a checkpoint.
  auto created = storage::CreateAndOpen(path, Schema(), nullptr, storage::Durability());
  ASSERT_TRUE(created.ok()) << created.error().message;
  std::shared_ptr<storage::CollectionHandle> h = std::move(created).value();
  ASSERT_TRUE(h->WriteDocs(storage::WalOp::kInsert, Clustered(30)).ok());
  EXPECT_EQ(h->wal_ops_since_checkpoint(), 1u);

  // A create call that passes no concurrency uses 4, as the reopened map shows.
  h->SetIndexOption(4);
  Status s = h->CreateIndex("v", J(R"({"type":"hnsw","m":4})"), std::nullopt);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(h->wal_ops_since_checkpoint(), 0u);  // the checkpoint took the log
  // With no map and concurrency 2, "w" records just "built" and concurrency 2.
  ASSERT_TRUE(h->CreateIndex("w", std::nullopt, 2).ok());
  s = h->CreateIndex("x", J(R"({"type":3})"), std::nullopt);
  EXPECT_EQ(s.message(), "column not found for build_index: x");

  Result<query::StatsSnapshot> stats = h->Stats();
  ASSERT_TRUE(stats.ok());
  // One HNSW index over 30 documents. The edge count must match the typed graph's own count.
  EXPECT_EQ(stats.value().hnsw_index_count, 1u);
  EXPECT_EQ(stats.value().hnsw_graph_node_count, 30u);
  const GraphState& g = *h->Schema().value().FindVector("v")->index_state->graph;
  EXPECT_EQ(stats.value().hnsw_graph_edge_count, g.edge_count());

  const std::string built_map =
      json::ToCompact(IndexParamJson(*h->Schema().value().FindVector("v")));
  // Releasing the handle before reopening means the index maps must come back from disk.
  h.reset();
  auto reopened =
      storage::Open(path, storage::CollectionOptions(), /*reload=*/true, storage::Durability());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  h = std::move(reopened).value();
  CollectionSchema schema = h->Schema().value();
  EXPECT_EQ(json::ToCompact(IndexParamJson(*schema.FindVector("v"))), built_map);
  EXPECT_EQ(*schema.FindVector("v")->index_param->Find("concurrency"), json::Value(uint64_t{4}));
  EXPECT_EQ(json::ToCompact(*schema.FindVector("w")->index_param),
            R"({"built":true,"concurrency":2})");

  // The handle reports an unknown column with the same kNotFound kind as the engine does.
  s = h->DropIndex("nope");
  EXPECT_EQ(s.kind(), ErrorKind::kNotFound);
  ASSERT_TRUE(h->DropIndex("v").ok());
  h.reset();
  {
    auto again = storage::Open(path, storage::CollectionOptions(), true, storage::Durability());
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_FALSE(again.value()->Schema().value().FindVector("v")->index_param);
  }

  // These options give a read-only handle: both index calls are refused with "collection is
  // read-only".
  auto ro =
      storage::Open(path, storage::CollectionOptions{true, true, 0}, true, storage::Durability());
  ASSERT_TRUE(ro.ok()) << ro.error().message;
  s = ro.value()->CreateIndex("v", std::nullopt, std::nullopt);
  EXPECT_EQ(s.message(), "collection is read-only");
  EXPECT_EQ(ro.value()->DropIndex("w").message(), "collection is read-only");
}

}  // namespace
}  // namespace tarn::vec
