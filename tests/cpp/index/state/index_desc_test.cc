// The typed reading of index parameter maps: what each form of `type` means
// to each of its readers, the parameters, and the reading kept with a
// loaded column.
#include "core/index/state/index_desc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/model/json_forms.h"
#include "fixtures.h"

namespace tarn {
namespace {

using tarn::testing::J;

// Each row pairs a JSON value with the result NonNegInt is expected to give. Only unsigned
// integers and non-negative signed integers yield a number. A double that is integral (3.0), the
// string "3", a boolean, JSON null and an array all yield nullopt. The int cast of the value's
// type is streamed so that a failing row can be found.
TEST(IndexDesc, NonNegIntAcceptsOnlyNonNegativeIntegers) {
  struct Case {
    json::Value v;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {json::Value(uint64_t{0}), 0},
      {json::Value(uint64_t{42}), 42},
      {json::Value(int64_t{7}), 7},
      {json::Value(int64_t{-1}), std::nullopt},
      {json::Value(3.0), std::nullopt},
      {json::Value("3"), std::nullopt},
      {json::Value(true), std::nullopt},
      {json::Value(), std::nullopt},
      {json::Value(json::Array{json::Value(1)}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NonNegInt(&c.v), c.want) << int(c.v.type());
  // A null pointer stands for a missing key and also yields nullopt, not an error.
  EXPECT_EQ(NonNegInt(nullptr), std::nullopt);
}

// Parses the literal through the fixture J, so each table row can give `type` as raw JSON text: a
// quoted name, a bare code, or a value of some other kind.
IndexType TypeOf(const char* type_json) {
  const json::Value t = J(type_json);
  return IndexType::Read(&t);
}

// Every reading of `type`: the builder dispatch, graph search, IVF probe,
// the plan's breadth, statistics and the DiskANN file path.
TEST(IndexType, EachReaderAcceptsItsOwnForms) {
  using K = IndexKind;
  // Each row fixes what every reader of one `type` value must answer. build is the builder
  // dispatch. graph, ivf and breadth are the query-side flags. stats is the kind counted in
  // statistics. diskann_file says whether the DiskANN file path applies. Codes 12, 13 and 14 have
  // no builder (kNone) yet still turn on graph search. "hnsw_rabitq" and 4 build HNSW but get no
  // breadth and no HNSW statistics. Matching is exact: "HNSW" and the double 1.0 are rejected.
  struct Case {
    const char* type;
    K build;
    bool graph, ivf, breadth;
    K stats;
    bool diskann_file;
  } cases[] = {
      {R"("hnsw")", K::kHnsw, true, false, true, K::kHnsw, false},
      {"1", K::kHnsw, true, false, true, K::kHnsw, false},
      {R"("hnsw_rabitq")", K::kHnsw, true, false, false, K::kNone, false},
      {"4", K::kHnsw, true, false, false, K::kNone, false},
      {"14", K::kNone, true, false, false, K::kNone, false},
      {R"("ivf")", K::kIvf, false, true, false, K::kIvf, false},
      {"2", K::kIvf, false, true, false, K::kIvf, false},
      {R"("vamana")", K::kVamana, true, false, false, K::kDiskAnn, false},
      {"6", K::kVamana, true, false, false, K::kDiskAnn, false},
      {"13", K::kNone, true, false, false, K::kDiskAnn, false},
      {R"("diskann")", K::kDiskAnn, true, false, false, K::kDiskAnn, true},
      {"5", K::kDiskAnn, true, false, false, K::kDiskAnn, true},
      {"12", K::kNone, true, false, false, K::kDiskAnn, true},
      {"10", K::kInvert, false, false, false, K::kNone, false},
      {"11", K::kFts, false, false, false, K::kNone, false},
      // The scalar builders are reached by their codes only.
      {R"("invert")", K::kNone, false, false, false, K::kNone, false},
      {R"("fts")", K::kNone, false, false, false, K::kNone, false},
      {"3", K::kNone, false, false, false, K::kNone, false},
      {R"("flat")", K::kNone, false, false, false, K::kNone, false},
      {R"("HNSW")", K::kNone, false, false, false, K::kNone, false},
      {"1.0", K::kNone, false, false, false, K::kNone, false},
      {"-1", K::kNone, false, false, false, K::kNone, false},
      {"true", K::kNone, false, false, false, K::kNone, false},
      {"null", K::kNone, false, false, false, K::kNone, false},
  };
  for (const Case& c : cases) {
    const IndexType t = TypeOf(c.type);
    // present() is expected true on every row, even rejected forms and JSON null, because a value
    // was given; only the null pointer below gives an absent type.
    EXPECT_TRUE(t.present()) << c.type;
    EXPECT_EQ(t.BuildKind(), c.build) << c.type;
    EXPECT_EQ(t.GraphSearch(), c.graph) << c.type;
    EXPECT_EQ(t.IvfProbe(), c.ivf) << c.type;
    EXPECT_EQ(t.HnswBreadth(), c.breadth) << c.type;
    EXPECT_EQ(t.StatsKind(), c.stats) << c.type;
    EXPECT_EQ(t.DiskAnnFile(), c.diskann_file) << c.type;
  }
  // A code given as a signed integer reads like the unsigned one.
  const json::Value five(int64_t{5});
  EXPECT_EQ(IndexType::Read(&five).BuildKind(), IndexKind::kDiskAnn);
  // Read(nullptr) models a map without a `type` key: not present, no builder and no graph search.
  const IndexType absent = IndexType::Read(nullptr);
  EXPECT_FALSE(absent.present());
  EXPECT_EQ(absent.BuildKind(), IndexKind::kNone);
  EXPECT_FALSE(absent.GraphSearch());
}

// Integer parameters record presence separately from value: a value is kept only when NonNegInt
// accepts it, so ef 2.5 and n_list -3 are present but empty. radius 0 reads as the number 0.0.
// Booleans take only JSON true, so is_using_refiner given as 1 reads false. graph given as [] is
// present with value false.
TEST(IndexDesc, ReadsParametersAndTheirPresence) {
  const json::Value map = J(R"({"type":"hnsw","m":8,"ef":2.5,"n_list":-3,"radius":0,
      "is_linear":true,"is_using_refiner":1,"metric_type":1,"graph":[]})");
  const IndexDesc d = DescribeIndexMap(&map);
  EXPECT_TRUE(d.present && d.is_object);
  EXPECT_EQ(d.type.form(), IndexType::Form::kHnsw);
  EXPECT_EQ(d.m.value, 8u);
  EXPECT_EQ(d.metric_type.value, 1u);
  // Present but not a non-negative integer: present, without a value.
  EXPECT_TRUE(d.ef.present);
  EXPECT_EQ(d.ef.value, std::nullopt);
  EXPECT_TRUE(d.n_list.present);
  EXPECT_EQ(d.n_list.value, std::nullopt);
  EXPECT_FALSE(d.ef_construction.present);
  EXPECT_EQ(d.radius.value, 0.0);
  EXPECT_EQ(d.is_linear.value, true);
  EXPECT_EQ(d.is_using_refiner.value, false);
  EXPECT_TRUE(d.graph.present);
  EXPECT_EQ(d.graph.value, false);

  // A map that is not an object has no keys.
  const json::Value seven = J("7");
  const IndexDesc not_object = DescribeIndexMap(&seven);
  EXPECT_TRUE(not_object.present);
  EXPECT_FALSE(not_object.is_object);
  EXPECT_FALSE(not_object.type.present());
  // An absent map describes to exactly a default-constructed IndexDesc.
  EXPECT_EQ(DescribeIndexMap(nullptr), IndexDesc());
}

// Parsing a schema stores, for each column, the reading of its index_param. Extra keys such as
// coarse_centroids and postings do not stop it. A JSON null index_param leaves index_desc null.
TEST(IndexDesc, LoadedColumnsKeepTheReadingOfTheirMap) {
  CollectionSchema s;
  std::string error;
  ASSERT_TRUE(ParseCollectionSchema(R"({"name":"c","fields":[],"vectors":[
      {"name":"v","data_type":"VectorFp32","dimension":2,
       "index_param":{"type":"ivf","n_list":4,"nprobe":2,"coarse_centroids":[[1,2]],
                      "postings":[["a"]]}},
      {"name":"w","data_type":"VectorFp32","dimension":2,"index_param":null}]})",
                                    &s, &error))
      << error;
  const VectorSchema& v = s.vectors[0];
  ASSERT_NE(v.index_desc, nullptr);
  EXPECT_EQ(*v.index_desc, DescribeIndexMap(&*v.index_param));
  EXPECT_TRUE(v.index_desc->type.IvfProbe());
  EXPECT_EQ(v.index_desc->nprobe.value, 2u);
  EXPECT_EQ(s.vectors[1].index_desc, nullptr);

  // A column described by nobody is read on the spot.
  VectorSchema fresh{"x", DataType::kVectorFp32, 0, J(R"({"type":2,"n_list":9})")};
  // With no stored description DescOf fills the caller's scratch. Once DescribeColumn has stored
  // one, DescOf returns that stored object itself (same address), so a caller must not assume the
  // result lives in scratch.
  IndexDesc scratch;
  EXPECT_EQ(DescOf(fresh, &scratch).n_list.value, 9u);
  DescribeColumn(&fresh);
  ASSERT_NE(fresh.index_desc, nullptr);
  EXPECT_EQ(&DescOf(fresh, &scratch), fresh.index_desc.get());
}

}  // namespace
}  // namespace tarn
