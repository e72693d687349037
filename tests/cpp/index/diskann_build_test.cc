// The DiskANN build from an engine: what lands in the file (nodes, lists,
// entry point, codes, identifiers) against the Vamana graph and PQ model
// built directly, the file names of columns, and the query over the file.
#include "core/index/diskann_build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/base/file_util.h"
#include "core/diskann/pq.h"
#include "core/diskann/reader.h"
#include "core/index/catalogue.h"
#include "core/index/vamana.h"
#include "core/query/diskann_query.h"
#include "fixtures.h"

namespace tarn::vec {
namespace {

using ::tarn::testing::J;
using ::tarn::testing::MakeTempDir;

CollectionSchema Schema() {
  CollectionSchema s;
  s.name = "dk";
  s.fields.push_back(FieldSchema{"n", DataType::kInt64, true, std::nullopt});
  s.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, 0, std::nullopt});
  return s;
}

Doc VecDoc(const std::string& id, std::vector<float> v, int64_t n) {
  Doc d;
  d.id = id;
  d.fields.Set("n", json::Value(n));
  d.vectors.Set("v", DenseF32(v.begin(), v.end()));
  return d;
}

class DiskAnnBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("diskann_build");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  std::string dir_;
};

TEST(DiskAnnFileName, PlainNamesKeepTheirFormOthersAreEncoded) {
  const struct {
    const char* column;
    const char* file;
  } cases[] = {
      {"emb", "index/emb.diskann"},    {"a.b..c", "index/a.b..c.diskann"},
      {"..", "index/%2E..diskann"},    {"../../etc/x", "index/%2E.%2F..%2Fetc%2Fx.diskann"},
      {"a\\b", "index/a%5Cb.diskann"}, {"50%", "index/50%25.diskann"},
      {"", "index/.diskann"},          {"tab\there", "index/tab%09here.diskann"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiskAnnFileFor(c.column), c.file) << c.column;
  EXPECT_EQ(DiskAnnFileFor(std::string("n\0ul", 4)), "index/n%00ul.diskann");
  // Distinct names never share a file.
  EXPECT_NE(DiskAnnFileFor("%2F"), DiskAnnFileFor("/"));
}

TEST_F(DiskAnnBuild, FileHoldsTheGraphCodesAndIdentifiersOfTheColumn) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<Doc> docs;
  for (int i = 0; i < 60; ++i) {
    std::vector<float> v(8);
    for (float& x : v) x = normal(rng);
    // A repeated id, a shorter vector and a document without a vector.
    const std::string id = i == 17 ? "d3" : "d" + std::to_string(i);
    if (i == 21) v.resize(5);
    docs.push_back(VecDoc(id, v, i));
  }
  Doc bare;
  bare.id = "bare";
  docs.push_back(bare);
  CollectionEngine e(Schema(), docs);
  ASSERT_TRUE(CreateIndex(e, "v",
                          J(R"({"type":"diskann","max_degree":6,"list_size":10,)"
                            R"("metric_type":1,"pq_chunk_num":3})"),
                          0, dir_)
                  .ok());
  const json::Value& map = *e.schema().FindVector("v")->index_param;
  EXPECT_EQ(map.Find("file")->as_string(), "index/v.diskann");
  EXPECT_EQ(map.Find("doc_count")->as_uint(), 60u);
  EXPECT_EQ(map.Find("pq_chunk_num")->as_uint(), 3u);
  EXPECT_EQ(map.Find("graph"), nullptr);

  // The same graph and model, built directly.
  std::vector<FloatSpan> nodes;
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    FloatSpan v;
    ASSERT_TRUE(e.DenseF32Of(e.slot_at(i), "v", &v));
    nodes.push_back(v);
    ids.emplace_back(e.id(e.slot_at(i)));
  }
  VamanaOptions o;
  o.max_degree = 6;
  o.list_size = 10;
  o.metric = kL2;
  Result<VamanaBuild> g = BuildVamana(nodes, o);
  ASSERT_TRUE(g.ok());
  const diskann::PqModel pq = diskann::TrainPq(nodes, 8, 3, diskann::kMaxChunks);

  Result<std::shared_ptr<const diskann::Reader>> opened =
      diskann::Reader::Open(fs::JoinPath(dir_, "index/v.diskann"));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  const diskann::Reader& r = *opened.value();
  ASSERT_EQ(r.size(), 60u);
  EXPECT_EQ(r.dim(), 8u);
  EXPECT_EQ(r.metric(), uint32_t{kL2});
  EXPECT_EQ(map.Find("entry_point")->as_uint(), r.entry_point());
  // Node 3 and node 17 share "d3": the map resolves it to the later node,
  // whose list both carry.
  auto index_of = [&](const std::string& id) {
    uint32_t last = 0;
    for (uint32_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) last = i;
    }
    return last;
  };
  EXPECT_EQ(r.entry_point(), index_of(ids[g.value().entries.front()]));
  EXPECT_EQ(r.Find("d3"), 17u);
  for (uint32_t i = 0; i < 60; ++i) {
    EXPECT_EQ(r.id(i), ids[i]);
    const uint32_t owner = g.value().has_list[index_of(ids[i])] ? index_of(ids[i]) : i;
    std::vector<uint32_t> want;
    if (g.value().has_list[owner]) {
      for (uint64_t k = g.value().offsets[owner]; k < g.value().offsets[owner + 1]; ++k) {
        want.push_back(index_of(ids[g.value().neighbors[k]]));
      }
    }
    std::vector<uint32_t> got(r.neighbor_count(i));
    if (!got.empty()) std::memcpy(got.data(), r.neighbor_bytes(i), got.size() * 4);
    EXPECT_EQ(got, want) << i;
    std::vector<uint8_t> code(pq.chunks);
    diskann::Encode(pq, nodes[i], code.data());
    const std::span<const uint8_t> row = r.codes(i);
    EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.end()), code) << i;
    // Records hold dim floats: a shorter vector is zero-filled.
    std::vector<float> rec(8);
    std::memcpy(rec.data(), r.record(i), 32);
    for (size_t c = 0; c < 8; ++c) EXPECT_EQ(rec[c], c < nodes[i].size() ? nodes[i][c] : 0.0f);
  }
  // The shorter vector has no list of its own.
  EXPECT_EQ(r.neighbor_count(21), 0u);
}

TEST_F(DiskAnnBuild, ChunkRequestsPastTheHeaderAreCappedButRecorded) {
  std::vector<Doc> docs;
  for (int i = 0; i < 12; ++i) {
    std::vector<float> v(2000);
    for (size_t c = 0; c < v.size(); ++c) v[c] = float((i * 31 + c * 7) % 13);
    docs.push_back(VecDoc("d" + std::to_string(i), v, i));
  }
  CollectionEngine e(Schema(), docs);
  ASSERT_TRUE(CreateIndex(e, "v", J(R"({"type":"diskann","max_degree":4})"), 0, dir_).ok());
  // dim / 2 = 1000 chunks requested: the map says so, the file holds 989.
  EXPECT_EQ(e.schema().FindVector("v")->index_param->Find("pq_chunk_num")->as_uint(), 1000u);
  Result<std::shared_ptr<const diskann::Reader>> r =
      diskann::Reader::Open(fs::JoinPath(dir_, "index/v.diskann"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r.value()->pq().chunks, diskann::kMaxChunks);
  EXPECT_EQ(r.value()->pq().chunk_length, 2u);
  EXPECT_EQ(r.value()->pq().last_chunk_length, 2000u - 988u * 2u);
}

TEST_F(DiskAnnBuild, QueryMergesTheFileWithDocumentsItLacks) {
  std::vector<Doc> docs;
  for (int i = 0; i < 30; ++i) docs.push_back(VecDoc("d" + std::to_string(i), {float(i), 0}, i));
  CollectionEngine e(Schema(), docs);
  ASSERT_TRUE(CreateIndex(e, "v", J(R"({"type":5,"max_degree":4,"metric_type":1})"), 0, dir_).ok());
  // Written after the build: "late" at the same place as d10 (a tie, which
  // the file's hit wins), and a second document of "d9", whose vector the
  // id's hit is now scored with.
  e.Insert({VecDoc("late", {10, 0}, 100), VecDoc("d9", {10.5f, 0}, 101)});
  Result<std::shared_ptr<const diskann::Reader>> r =
      diskann::Reader::Open(fs::JoinPath(dir_, "index/v.diskann"));
  ASSERT_TRUE(r.ok());
  const std::vector<Slot> outside = query::DocsOutsideFile(e, *r.value());
  ASSERT_EQ(outside.size(), 1u);  // "late"; the new "d9" shares an id the file holds
  query::Query q = ::tarn::testing::Dense(std::vector<double>{10, 0});
  std::vector<query::internal::Hit> hits = query::RankDiskAnnQuery(e, q, 3, *r.value(), outside);
  std::vector<std::string> got;
  std::vector<double> scores;
  for (const auto& h : hits) {
    got.emplace_back(e.id(h.slot));
    scores.push_back(h.score);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"d10", "late", "d9"}));
  EXPECT_EQ(scores, (std::vector<double>{0.0, 0.0, -0.25}));
  EXPECT_EQ(e.fields(hits[2].slot).Find("n")->as_int(), 9);  // the id's first document

  // Filters skip documents without taking their id.
  q.filter_expr = "n >= 11";
  hits = query::RankDiskAnnQuery(e, q, 3, *r.value(), outside);
  got.clear();
  for (const auto& h : hits) got.emplace_back(e.id(h.slot));
  EXPECT_EQ(got, (std::vector<std::string>{"late", "d11", "d12"}));
  EXPECT_EQ(e.stats->diskann_query_count.load(), 2u);
}

}  // namespace
}  // namespace tarn::vec
