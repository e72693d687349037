// Query execution over in-memory engines: plan, parameters, metric, sources,
// filters, radius, ordering and top-k; fusion; group-by; statistics; and the
// handle's query, delete-by-filter and stats entries.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/file_util.h"
#include "core/index/metrics.h"
#include "core/index/state/index_desc.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/query/fusion.h"
#include "core/query/group_by.h"
#include "core/query/plan.h"
#include "core/query/run_query.h"
#include "core/query/stats.h"
#include "core/storage/lifecycle.h"
#include "fixtures.h"

namespace tarn::query {
namespace {

using tarn::testing::Dense;
using tarn::testing::Ids;
using tarn::testing::J;

// Builds the collection schema "q" with one nullable Int64 field g, a dense fp32 column v that
// carries the optional index map, and a sparse column s. Both columns declare dimension 0.
CollectionSchema MakeSchema(std::optional<json::Value> index_param = std::nullopt) {
  CollectionSchema s;
  s.name = "q";
  s.fields.push_back(FieldSchema{"g", DataType::kInt64, true, std::nullopt});
  s.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, 0, std::move(index_param)});
  s.vectors.push_back(VectorSchema{"s", DataType::kSparseVectorFp32, 0, std::nullopt});
  return s;
}

// Builds a document whose dense vector sits in column v. The field g is set only when a value is
// given, so D(id, v) leaves g missing, not null.
Doc D(const std::string& id, DenseF32 v, std::optional<json::Value> g = std::nullopt) {
  Doc d;
  d.id = id;
  d.vectors.Set("v", std::move(v));
  if (g) d.fields.Set("g", std::move(*g));
  return d;
}

using Strings = std::vector<std::string>;

// Builds a document whose only vector is a sparse one in column s, with one entry per key/weight
// pair.
Doc SparseDoc(const std::string& id, std::vector<std::pair<std::string, double>> weights) {
  Doc d;
  d.id = id;
  SparseVector s;
  for (auto& [key, w] : weights) s.Set(key, w);
  d.vectors.Set("s", std::move(s));
  return d;
}

// ---- Ordering, top-k, radius, plan-driven scans ------------------------------

TEST(RunQuery, EqualScoresKeepStorageOrderAndNaNRanksLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Under metric 2 with query {1}, each score equals the document's single value.
  CollectionEngine e(MakeSchema(), {D("n1", {nan}), D("a", {1}), D("b", {2}), D("c", {2}),
                                    D("n2", {nan}), D("d", {2}), D("e", {0})});
  const Query q = Dense({1});
  // Trace: b, c and d score 2, followed by a (1) and e (0). The ties keep storage order, and the
  // NaN scores n1 and n2 come last, also in storage order.
  EXPECT_EQ(Ids(RunQuery(e, q, 10, 2)), (Strings{"b", "c", "d", "a", "e", "n1", "n2"}));
  EXPECT_EQ(Ids(RunQuery(e, q, 2, 2)), (Strings{"b", "c"}));
  EXPECT_EQ(Ids(RunQuery(e, q, 4, 2)), (Strings{"b", "c", "d", "a"}));
  EXPECT_TRUE(RunQuery(e, q, 0, 2).empty());
  // topk 0 still runs (and counts) its search stage.
  EXPECT_EQ(e.stats->exhaustive_query_count.load(), 4u);
}

TEST(RunQuery, RadiusBoundDependsOnMetric) {
  CollectionEngine e(MakeSchema(), {D("neg", {-1, 0}), D("zero", {0, 1}), D("pos", {2, 0})});
  // With query [1,0] the scores are: IP neg -1, zero 0, pos 2; L2 neg -4, zero -2, pos -1 (negated
  // squared distance); cosine -1, 0, 1. Each case below follows from these numbers.
  struct Case {
    double radius;
    uint32_t metric;
    Strings want;
  } cases[] = {
      {0.0, 2, {"pos", "zero"}},         // IP keeps score >= 0
      {0.0, 1, {"pos", "zero", "neg"}},  // L2 scores are <= 0: nothing dropped
      {-1.5, 1, {"zero", "neg"}},        // L2 keeps score <= r (the far ones)
      {0.5, 3, {"pos"}},                 // cosine keeps score >= r
  };
  for (const Case& c : cases) {
    // std::to_string prints the radius as, for example, -1.500000, which is valid JSON inside the
    // map.
    Query q =
        Dense({1, 0}, J(R"({"type":"hnsw","ef":300,"radius":)" + std::to_string(c.radius) + "}"));
    std::vector<Doc> got = RunQuery(e, q, 10, c.metric);
    Strings ids = Ids(got);
    Strings want = c.want;
    // Only which documents pass the radius matters here, so both lists are sorted before they are
    // compared.
    std::sort(ids.begin(), ids.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << "radius " << c.radius << " metric " << c.metric;
  }
  // A sparse query keeps score >= r whatever the metric.
  CollectionEngine se(MakeSchema(),
                      {SparseDoc("s1", {{"k", 2.0}}), SparseDoc("s2", {{"k", -2.0}})});
  Query sq;
  sq.field_name = "s";
  sq.sparse_vector.emplace();
  sq.sparse_vector->Set("k", 1.0);
  sq.param = J(R"({"radius":0.0})");
  // The sparse scores are 2 for s1 and -2 for s2. Under metric 1, s1 is kept because the rule is
  // score >= 0, the same as for IP.
  EXPECT_EQ(Ids(RunQuery(se, sq, 10, 1)), (Strings{"s1"}));
}

TEST(RunQuery, HnswTypedScanIsBoundedByEfUnlessLinear) {
  std::vector<Doc> docs;
  // The documents d0..d5 hold the values 0..5, so under metric 2 with query {1} each score is the
  // value.
  for (int i = 0; i < 6; ++i) docs.push_back(D("d" + std::to_string(i), {float(i)}));
  CollectionEngine e(MakeSchema(J(R"({"type":"ivf","nlist":4})")), std::move(docs));
  // The column's IVF map is overridden by the query's HNSW type: ef 2 scans
  // two documents.
  EXPECT_EQ(Ids(RunQuery(e, Dense({1}, J(R"({"type":"hnsw","ef":2})")), 1, 2)), (Strings{"d1"}));
  // With is_linear the ef bound is dropped and every document is scanned, so d5 wins.
  EXPECT_EQ(Ids(RunQuery(e, Dense({1}, J(R"({"type":"hnsw","ef":2,"is_linear":true})")), 1, 2)),
            (Strings{"d5"}));
  // The prefetch skips leading documents; its lines widen the scan.
  EXPECT_EQ(Ids(RunQuery(e, Dense({-1}, J(R"({"type":"hnsw","ef":2,"prefetch_offset":3})")), 3, 2)),
            (Strings{"d3", "d4"}));
  // With ef 0 and one prefetch line, the plan asks for 1*8+0 = 8 candidates, which covers all six
  // documents, so d5 wins.
  EXPECT_EQ(Ids(RunQuery(e, Dense({1}, J(R"({"type":"hnsw","ef":0,"prefetch_lines":1})")), 1, 2)),
            (Strings{"d5"}));
  // Without a map override the IVF-typed column is scanned in full.
  EXPECT_EQ(Ids(RunQuery(e, Dense({1}), 1, 2)), (Strings{"d5"}));
}

TEST(RunQuery, ProjectionCopiesOnlyWhatItKeeps) {
  Doc d = D("a", {1, 2}, json::Value(uint64_t{5}));
  d.fields.Set("h", json::Value("x"));
  d.vectors.Set("w", DenseF32{3});
  CollectionEngine e(MakeSchema(), {d});
  const Strings keep = {"h", "missing"};
  // The keep list names the fields to return; "missing" matches nothing and is ignored. With this
  // Projection no vectors are copied.
  std::vector<Doc> got = RunQuery(e, Dense({1, 0}), 1, 2, Projection{&keep, false});
  ASSERT_EQ(got.size(), 1u);
  // The score is [1,2]·[1,0] = 1 under IP.
  EXPECT_EQ(got[0].score, std::optional<double>(1.0));
  EXPECT_TRUE(got[0].vectors.empty());
  ASSERT_EQ(got[0].fields.size(), 1u);
  EXPECT_NE(got[0].fields.Find("h"), nullptr);
  got = RunQuery(e, Dense({1, 0}), 1, 2);  // unprojected: every field and vector
  EXPECT_EQ(got[0].fields, d.fields);
  EXPECT_EQ(got[0].vectors, d.vectors);
}

// ---- Plan, effective parameters, metric --------------------------------------

TEST(Plan, ComputedFromEffectiveParameters) {
  const uint64_t big = uint64_t{1} << 62;
  // Each case gives the index map (or none), the collection size n, and the plan expected for it.
  struct Case {
    const char* params;  // nullptr: no map
    uint64_t n;
    uint64_t candidates, prefetch;
    bool linear, refiner, uses_prefetch;
    std::optional<double> radius;
  } cases[] = {
      {nullptr, 50, 50, 0, false, false, false, std::nullopt},
      {nullptr, 0, 1, 0, false, false, false, std::nullopt},
      {R"({"type":"hnsw","ef":7})", 50, 7, 0, false, false, false, std::nullopt},
      {R"({"type":1,"ef":70})", 50, 50, 0, false, false, false, std::nullopt},
      {R"({"type":"hnsw","ef":0})", 50, 1, 0, false, false, false, std::nullopt},
      {R"({"type":"hnsw","ef":-3,"ef_construction":5})", 50, 50, 0, false, false, false,
       std::nullopt},
      {R"({"type":"hnsw","ef":2.0})", 50, 50, 0, false, false, false, std::nullopt},
      {R"({"type":"hnsw","ef_construction":9})", 50, 9, 0, false, false, false, std::nullopt},
      {R"({"type":"ivf","ef":7})", 50, 50, 0, false, false, false, std::nullopt},
      {R"({"type":"hnsw","ef":4,"prefetch_lines":2,"prefetch_offset":60})", 50, 20, 50, false,
       false, true, std::nullopt},
      {R"({"type":"hnsw","ef":4,"prefetch_lines":2,"is_linear":true})", 50, 50, 0, true, false,
       true, std::nullopt},
      {R"({"type":"hnsw","ef":4,"is_using_refiner":true,"prefetch_lines":3})", 50, 50, 0, false,
       true, true, std::nullopt},
      {R"({"type":"hnsw","ef":4,"is_using_refiner":true})", 0, 1, 0, false, true, false,
       std::nullopt},
      {R"({"type":"hnsw","ef":4,"radius":0.0,"is_linear":1})", 50, 4, 0, false, false, false, 0.0},
      {R"({"radius":-2})", 50, 50, 0, false, false, false, -2.0},
      {R"({"radius":"1"})", 50, 50, 0, false, false, false, std::nullopt},
  };
  // Rules shown by the cases: candidates is at least 1 (n 0 gives 1). For an "hnsw" type, an
  // integer ef >= 1 bounds the scan, and ef_construction is used when ef is missing. A negative or
  // non-integer ef, a numeric or "ivf" type, is_linear, or the refiner leave n. Prefetch lines add
  // 8 candidates each. The prefetch offset is capped at n (60 gives 50). Flags count only when
  // they are booleans, and the radius only when it is a number.
  for (const Case& c : cases) {
    std::optional<json::Value> p;
    if (c.params != nullptr) p = J(c.params);
    SearchPlan plan = ComputePlan(DescribeIndexMap(p ? &*p : nullptr), Query(), c.n);
    EXPECT_EQ(plan.candidates, c.candidates) << (c.params ? c.params : "none") << " n=" << c.n;
    EXPECT_EQ(plan.prefetch, c.prefetch) << (c.params ? c.params : "none");
    EXPECT_EQ(plan.is_linear, c.linear) << (c.params ? c.params : "none");
    EXPECT_EQ(plan.is_using_refiner, c.refiner) << (c.params ? c.params : "none");
    EXPECT_EQ(plan.uses_prefetch, c.uses_prefetch) << (c.params ? c.params : "none");
    EXPECT_EQ(plan.radius, c.radius) << (c.params ? c.params : "none");
  }
  // prefetch_lines * 8 + ef saturates instead of wrapping round to a small number.
  json::Value huge = J(R"({"type":"hnsw","ef":5})");
  // big * 2 is 2^63, so multiplying by 8 would overflow uint64_t.
  huge.Set("prefetch_lines", json::Value(big * 2));
  // The saturated candidate count is then capped at n, here 1000.
  EXPECT_EQ(ComputePlan(DescribeIndexMap(&huge), Query(), 1000).candidates, 1000u);
  huge.Set("prefetch_lines", json::Value(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(ComputePlan(DescribeIndexMap(&huge), Query(), 1000).candidates, 1000u);

  Query filtered;
  // has_filter is false with no filter, and stays false for an empty expression plus an empty map.
  // A non-empty map or a non-empty expression sets it.
  EXPECT_FALSE(ComputePlan(IndexDesc(), filtered, 3).has_filter);
  filtered.filter_expr = "";
  filtered.filter.emplace();
  EXPECT_FALSE(ComputePlan(IndexDesc(), filtered, 3).has_filter);
  filtered.filter->Set("g", json::Value(uint64_t{1}));
  EXPECT_TRUE(ComputePlan(IndexDesc(), filtered, 3).has_filter);
  filtered.filter.reset();
  filtered.filter_expr = "g == 1";
  EXPECT_TRUE(ComputePlan(IndexDesc(), filtered, 3).has_filter);
}

TEST(Plan, EffectiveParametersOverlayTheColumnMap) {
  CollectionSchema s = MakeSchema(J(R"({"a":1,"b":2})"));
  s.fields.push_back(FieldSchema{"txt", DataType::kString, true, J(R"({"type":"fts"})")});
  CollectionEngine e(s);
  struct Case {
    const char* field;
    std::optional<json::Value> query;
    std::optional<json::Value> want;
  } cases[] = {
      {"v", J(R"({"b":3,"c":4})"), J(R"({"a":1,"b":3,"c":4})")},
      {"v", std::nullopt, J(R"({"a":1,"b":2})")},
      {"v", J(R"("x")"), J(R"("x")")},
      {"txt", std::nullopt, J(R"({"type":"fts"})")},  // a scalar column's map
      {"s", J(R"({"ef":1})"), J(R"({"ef":1})")},      // column without a map
      {"s", std::nullopt, std::nullopt},
      {"nope", std::nullopt, std::nullopt},
  };
  // An object query map is laid over an object column map, and the query's keys win (b 2 becomes
  // 3). A non-object query map replaces the column map. With no query map, the column's map comes
  // back as it is. An unknown field gives no value.
  for (const Case& c : cases) {
    Query q;
    q.field_name = c.field;
    q.param = c.query;
    EXPECT_EQ(EffectiveParams(e, q), c.want) << c.field;
  }
  // A non-object column map under an object query map: the query's value.
  CollectionEngine e2(MakeSchema(J("7")));
  Query q;
  q.field_name = "v";
  q.param = J(R"({"ef":1})");
  EXPECT_EQ(EffectiveParams(e2, q), J(R"({"ef":1})"));
}

// The typed overlay a query uses must read exactly as the merged map does,
// whether the column's reading is stored or parsed on the spot.
TEST(Plan, EffectiveDescriptionIsTheReadingOfTheMergedMap) {
  const char* column_maps[] = {
      nullptr,
      "7",
      "{}",
      R"({"type":"ivf","n_list":10,"nprobe":3,"metric_type":1})",
      R"({"type":"hnsw","ef_construction":40,"radius":0.5,"is_linear":true,"graph":{}})",
      R"({"type":13,"search_list_size":12,"prefetch_lines":2})",
  };
  const char* query_maps[] = {
      nullptr,
      R"("x")",
      "{}",
      R"({"type":"hnsw","ef":300,"is_using_refiner":false,"radius":0.0,"is_linear":false,)"
      R"("prefetch_offset":0,"prefetch_lines":0})",
      R"({"type":"ivf","nprobe":10,"is_using_refiner":false,"radius":0.0,"is_linear":false})",
      R"({"radius":"wide","is_linear":1,"ef":-1,"type":null})",
      R"({"type":"fts","operator":"or"})",
  };
  for (const char* column : column_maps) {
    for (bool stored : {false, true}) {
      CollectionSchema s = MakeSchema(column ? std::optional(J(column)) : std::nullopt);
      // DescribeColumn stores the column's reading in the schema, so each column map is tried both
      // with a stored reading and with none.
      if (stored) DescribeColumn(&s.vectors[0]);
      CollectionEngine e(s);
      for (const char* query : query_maps) {
        Query q = Dense({1});
        if (query != nullptr) q.param = J(query);
        const std::optional<json::Value> merged = EffectiveParams(e, q);
        IndexDesc scratch;
        // The typed reading must equal a fresh DescribeIndexMap of the merged JSON, for every
        // pairing of column map and query map, including odd ones such as a string map, a null
        // type or a negative ef.
        EXPECT_EQ(EffectiveDesc(e, q, &scratch), DescribeIndexMap(merged ? &*merged : nullptr))
            << (column ? column : "none") << " + " << (query ? query : "none");
      }
    }
  }
}

TEST(Plan, QueryMetricRule) {
  struct Case {
    std::optional<json::Value> param;
    const char* field;
    uint32_t want;  // 0: error
  } cases[] = {
      {std::nullopt, "v", 2},
      {J(R"({"type":"flat"})"), "v", 2},
      {J(R"({"metric_type":1})"), "v", 1},
      {J(R"({"metric_type":0})"), "v", 0},
      {J(R"({"metric_type":4})"), "v", 4},
      {J(R"({"metric_type":-1})"), "v", 2},
      {J(R"({"metric_type":"1"})"), "v", 2},
      {J(R"({"metric_type":1})"), "g", 2},  // not a vector column
      {J(R"({"metric_type":5})"), "v", 99},
  };
  for (const Case& c : cases) {
    CollectionEngine e(MakeSchema(c.param));
    // A metric_type from 0 to 4 is taken as it is. A missing, negative or string value, or a
    // column that is not a vector column, falls back to 2. A value of 5 is an error.
    Result<uint32_t> m = QueryMetric(e, c.field);
    // Cases whose want is 99 are the ones that expect the error.
    if (c.want == 99) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().kind, ErrorKind::kInvalidArgument);
      EXPECT_EQ(m.error().message, "unsupported MetricType value: 5");
    } else {
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(m.value(), c.want);
    }
  }
}

// ---- Sources and filters ------------------------------------------------------

TEST(RunQuery, IdSourceDecodesQuantisedVectorsAndFirstSourceWins) {
  Doc probe;
  probe.id = "p";
  // The probe is stored quantised to int8, so a query by its id scores with the decoded vector,
  // not with the original floats.
  probe.vectors.Set("v", vec::QuantizeInt8(std::vector<float>{1, -2, 0.5f}));
  CollectionEngine e(MakeSchema(), {probe, D("x", {1, 0, 0}), D("y", {0, -1, 0})});
  Query q;
  q.field_name = "v";
  q.id = "p";
  std::vector<Doc> got = RunQuery(e, q, 10, 2);
  ASSERT_EQ(got.size(), 3u);
  const DenseF32 decoded = *vec::DenseView(*e.Get("p")->vectors.Find("v"));
  const DenseF32 y = {0, -1, 0};
  EXPECT_EQ(got[0].id, "p");  // the probe scores itself through its decoding
  EXPECT_EQ(got[1].id, "y");
  // The expected score is recomputed from the same decoding that DenseView gives the stored probe.
  EXPECT_EQ(*got[1].score, double(vec::SimilarityScore(decoded, y, 2)));

  // With both a vector and an id set, the vector is used. Against [-1,0,0], y scores 0 and beats x
  // at -1.
  q.vector = std::vector<double>{-1, 0, 0};  // a vector beats the id
  EXPECT_EQ(RunQuery(e, q, 1, 2)[0].id, "y");

  // Queries that resolve to no query vector return nothing, and they do not add to the
  // exhaustive-stage count.
  const uint64_t stages = e.stats->exhaustive_query_count.load();
  Query unknown_id, no_such_vector, sourceless;
  unknown_id.field_name = "v";
  unknown_id.id = "unknown";
  no_such_vector.field_name = "s";
  // Document x has no vector in column s, so there is nothing to query with.
  no_such_vector.id = "x";
  sourceless.field_name = "v";
  for (const Query& none : {unknown_id, no_such_vector, sourceless}) {
    EXPECT_TRUE(RunQuery(e, none, 10, 2).empty());
  }
  EXPECT_EQ(e.stats->exhaustive_query_count.load(), stages);  // no stage for them
}

TEST(RunQuery, SparseQueriesScoreSparseCandidatesOnly) {
  Doc dense;
  dense.id = "dense";
  dense.vectors.Set("s", DenseF32{1, 2});
  CollectionEngine e(MakeSchema(), {SparseDoc("a", {{"x", 1}, {"y", 2}}), dense,
                                    SparseDoc("b", {{"y", 4}}), SparseDoc("c", {{"z", 9}})});
  Query q;
  q.field_name = "s";
  q.sparse_vector.emplace();
  q.sparse_vector->Set("y", 0.5);
  q.sparse_vector->Set("x", 3);
  // Trace: a scores 1*3 + 2*0.5 = 4, b scores 4*0.5 = 2, and c scores 0. The document holding a
  // dense vector in s is not a result.
  std::vector<Doc> got = RunQuery(e, q, 10, 1);
  EXPECT_EQ(Ids(got), (Strings{"a", "b", "c"}));
  EXPECT_EQ(*got[0].score, 4.0);
  EXPECT_EQ(*got[2].score, 0.0);
  // The stored sparse vector of an id is a sparse query.
  Query by_id;
  by_id.field_name = "s";
  by_id.id = "b";
  // Querying by b's stored {y:4} under metric 2 gives b 16 and a 8.
  EXPECT_EQ(Ids(RunQuery(e, by_id, 2, 2)), (Strings{"b", "a"}));
}

TEST(RunQuery, EqualityMapThenExpression) {
  CollectionEngine e(MakeSchema(),
                     {D("int5", {1}, json::Value(uint64_t{5})), D("dbl5", {2}, json::Value(5.0)),
                      D("int7", {3}, json::Value(uint64_t{7})), D("none", {4})});
  struct Case {
    std::optional<json::Value> eq;  // the g entry of the map
    std::optional<std::string> expr;
    Strings want;
  } cases[] = {
      {json::Value(uint64_t{5}), std::nullopt, {"int5"}},  // 5 does not match 5.0
      {json::Value(5.0), std::nullopt, {"dbl5"}},
      {std::nullopt, "g == 5", {"dbl5", "int5"}},  // expressions compare as floats
      {std::nullopt, "g >= 5 and id != 'int7'", {"dbl5", "int5"}},
      {json::Value(uint64_t{7}), "g == 5", {}},
      {std::nullopt, "g ==", {}},  // a broken expression matches nothing
      {std::nullopt, "g is_null", {"none"}},
  };
  // Under metric 2 with query {1}, dbl5 (2) ranks above int5 (1). When both a map and an
  // expression are set, a document must satisfy both, as the eq-7 case shows.
  for (const Case& c : cases) {
    Query q = Dense({1});
    if (c.eq) {
      q.filter.emplace();
      q.filter->Set("g", *c.eq);
    }
    q.filter_expr = c.expr;
    EXPECT_EQ(Ids(RunQuery(e, q, 10, 2)), c.want) << c.expr.value_or("-");
  }
  // All seven cases count as filtered queries, including the broken expression.
  EXPECT_EQ(e.stats->filtered_query_count.load(), 7u);
}

TEST(RunQuery, MatchesANaiveRankingOnRandomData) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> small(-3, 3);
  for (int round = 0; round < 40; ++round) {
    const int n = 1 + int(rng() % 300);
    const int dim = 1 + int(rng() % 20);
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i) {
      DenseF32 v(dim);
      for (float& x : v) x = float(small(rng));  // small integers: many ties
      // When n is above 250, ids repeat. Both copies stay in the engine and in the naive list,
      // which scans docs in the same order.
      Doc d = D("d" + std::to_string(i % 250), std::move(v), json::Value(uint64_t(i % 4)));
      if (i % 13 == 3) {
        // Every 13th document is stored as fp16. The naive side scores it through DenseView as
        // well, so both sides use the same decoded values.
        d.vectors.Set("v", vec::QuantizeFp16(std::get<DenseF32>(*d.vectors.Find("v"))));
      } else if (i % 17 == 5) {
        d.vectors = {};  // no vector: never a result
      }
      docs.push_back(std::move(d));
    }
    // The metric is drawn from 1 to 3. The radius is -20 for metric 1 and 0 otherwise, matching
    // the bound rules tested above.
    const uint32_t metric = 1 + rng() % 3;
    CollectionEngine e(MakeSchema(), docs);
    std::vector<double> qv(dim);
    for (double& x : qv) x = small(rng) * 0.5;
    Query q = Dense(qv);
    std::optional<double> radius;
    if (round % 3 == 1) {
      radius = metric == 1 ? -20.0 : 0.0;
      q.param = json::Value(json::Object{{"radius", json::Value(*radius)}});
    }
    if (round % 4 == 2) q.filter_expr = "g != 2";
    // topk can be 0, in which case both sides must be empty.
    const uint64_t topk = rng() % 40;

    const CompiledFilter filter = CompiledFilter::Compile(q.filter_expr);
    const std::vector<float> qf(qv.begin(), qv.end());
    std::vector<std::pair<double, std::string>> naive;
    for (const Doc& d : docs) {
      // The naive side uses MatchesFilter with no equality map and the same compiled expression as
      // the query.
      if (!MatchesFilter(d, nullptr, filter)) continue;
      const StoredVector* v = d.vectors.Find("v");
      if (v == nullptr) continue;
      const double s = vec::SimilarityScore(qf, *vec::DenseView(*v), metric);
      // This mirrors the engine's radius rule: under metric 1 a score above r is dropped, and
      // under the other metrics a score below r is dropped.
      if (radius && (metric == 1 ? s > *radius : s < *radius)) continue;
      naive.emplace_back(s, d.id);
    }
    // stable_sort on score alone keeps tied documents in storage order, which is the engine's tie
    // rule.
    std::stable_sort(naive.begin(), naive.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (naive.size() > topk) naive.resize(topk);

    std::vector<Doc> got = RunQuery(e, q, topk, metric);
    ASSERT_EQ(got.size(), naive.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, naive[i].second) << "round " << round << " rank " << i;
      EXPECT_EQ(*got[i].score, naive[i].first) << "round " << round << " rank " << i;
    }
  }
}

// Large enough to be cut into chunks ranked on the worker pool: the merged
// result must be that of one pass, ties (many, from tiny integer vectors)
// in storage order. Runs of neighbouring slots are broken by documents
// without a vector or with a quantised one, and by deletes whose slots
// later inserts reuse, so storage order and slot order part ways.
TEST(RunQuery, ChunkedScanMatchesOnePass) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> tiny(-1, 1);
  const int n = 40000, dim = 64;  // 2.56M components: above the parallel threshold
  auto make = [&](int i) {
    DenseF32 v(dim);
    for (float& x : v) x = float(tiny(rng));
    Doc d = D("d" + std::to_string(i), std::move(v), json::Value(uint64_t(i % 4)));
    if (i % 1000 == 7) d.vectors = {};
    if (i % 777 == 5) {
      d.vectors.Set("v", vec::QuantizeFp16(std::get<DenseF32>(*d.vectors.Find("v"))));
    }
    return d;
  };
  std::vector<Doc> docs;
  for (int i = 0; i < n; ++i) docs.push_back(make(i));
  CollectionEngine e(MakeSchema(), docs);
  std::vector<std::string> gone;
  // The step of 97 + i % 50 spreads the deletes unevenly, so the freed slots are not evenly
  // spaced.
  for (int i = 100; i < n; i += 97 + i % 50) gone.push_back("d" + std::to_string(i));
  e.Delete(gone);
  std::erase_if(
      docs, [&](const Doc& d) { return std::find(gone.begin(), gone.end(), d.id) != gone.end(); });
  std::vector<Doc> added;
  // The new documents are appended at the end of docs, so the expected storage order places them
  // last even when they reuse freed slots.
  for (int i = n; i < n + int(gone.size()) / 2; ++i) added.push_back(make(i));
  e.Insert(added);
  docs.insert(docs.end(), added.begin(), added.end());
  ASSERT_EQ(e.count(), docs.size());
  std::vector<double> qv(dim);
  for (double& x : qv) x = tiny(rng);
  const std::vector<float> qf(qv.begin(), qv.end());
  for (uint32_t metric = 1; metric <= 3; ++metric) {
    std::vector<std::pair<double, std::string>> naive;
    for (const Doc& d : docs) {
      const StoredVector* v = d.vectors.Find("v");
      if (v == nullptr) continue;
      naive.emplace_back(vec::SimilarityScore(qf, *vec::DenseView(*v), metric), d.id);
    }
    std::stable_sort(naive.begin(), naive.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // The naive list holds far more than 300 entries, so resize only cuts it here.
    naive.resize(300);
    const std::vector<Doc> got = RunQuery(e, Dense(qv), 300, metric);
    ASSERT_EQ(got.size(), naive.size()) << metric;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].id, naive[i].second) << "metric " << metric << " rank " << i;
      // The scores must be exactly equal, not just close, because both sides call the same
      // SimilarityScore on the same decoded vectors.
      ASSERT_EQ(*got[i].score, naive[i].first) << "metric " << metric << " rank " << i;
    }
  }
}

// ---- Fusion ---------------------------------------------------------------------

std::vector<std::pair<std::string, double>> Scored(const std::vector<Doc>& docs) {
  std::vector<std::pair<std::string, double>> out;
  // A document without a score shows as -1.
  for (const Doc& d : docs) out.emplace_back(d.id, d.score.value_or(-1));
  return out;
}

TEST(Fusion, SumsMinMaxAndReciprocalRanks) {
  // Under IP: query [1,0] ranks a(3) b(2) c(1); query [0,1] ranks c(5) b(4).
  CollectionEngine e(MakeSchema(), {D("a", {3, 0}), D("b", {2, 4}), D("c", {1, 5})});
  // Builds two sub-queries with the given weights, each with radius 0.5 and k 20, fused to the top
  // 10.
  auto request = [](bool rrf, bool minmax, std::vector<double> weights) {
    FusionRequest r;
    for (size_t i = 0; i < 2; ++i) {
      FusionRequest::SubQuery sub;
      sub.query = Dense(i == 0 ? std::vector<double>{1, 0} : std::vector<double>{0, 1},
                        J(R"({"radius":0.5})"));
      sub.weight = weights[i];
      sub.k = 20;
      r.queries.push_back(std::move(sub));
    }
    r.rrf = rrf;
    r.minmax = minmax;
    r.topk = 10;
    return r;
  };
  using Scores = std::vector<std::pair<std::string, double>>;
  // Plain sums; "a" is found by the first query only (radius drops its 0).
  EXPECT_EQ(Scored(FuseQueries(e, request(false, false, {1, 1}), 2)),
            (Scores{{"b", 6}, {"c", 6}, {"a", 3}}));
  // Min-max: first list a 1, b 0.5, c 0; second c 1, b 0.
  EXPECT_EQ(Scored(FuseQueries(e, request(false, true, {1, 2}), 2)),
            (Scores{{"c", 2}, {"a", 1}, {"b", 0.5}}));
  // RRF: the top of each list contributes 1/61.
  Scores rrf = Scored(FuseQueries(e, request(true, false, {1, 1}), 2));
  ASSERT_EQ(rrf.size(), 3u);
  EXPECT_EQ(rrf[0].first, "c");
  // Trace: c is 3rd in the first list and 1st in the second, so it gets 1/63 + 1/61. b is 2nd in
  // both, so it gets 2/62. a is in the first list only, at rank 1.
  EXPECT_DOUBLE_EQ(rrf[0].second, 1.0 / 63 + 1.0 / 61);
  EXPECT_DOUBLE_EQ(rrf[1].second, 1.0 / 62 + 1.0 / 62);
  EXPECT_DOUBLE_EQ(rrf[2].second, 1.0 / 61);
  // topk cuts the fused list.
  FusionRequest cut = request(false, false, {1, 1});
  cut.topk = 1;
  EXPECT_EQ(FuseQueries(e, cut, 2).size(), 1u);
  // Four fusions of two sub-queries each give 8 counted queries.
  EXPECT_EQ(e.stats->query_count.load(), 8u);  // every sub-query counts
}

TEST(Fusion, MinMaxOfEqualScoresGivesZero) {
  CollectionEngine e(MakeSchema(), {D("a", {1, 1}), D("b", {1, 1})});
  FusionRequest r;
  r.queries.push_back({Dense({1, 0}), 1.0, 20});
  r.minmax = true;
  // When every score in a list is equal, min-max gives each document 0.
  EXPECT_EQ(Scored(FuseQueries(e, r, 2)),
            (std::vector<std::pair<std::string, double>>{{"a", 0}, {"b", 0}}));
}

TEST(Fusion, BoundsSubQueriesByEfOnlyOnGraphColumns) {
  std::vector<Doc> docs;
  // Each document's value is its index, so d59 scores highest under IP.
  for (int i = 0; i < 60; ++i) docs.push_back(D("d" + std::to_string(i), {float(i)}));
  auto fuse_top = [&](std::optional<json::Value> index_param) {
    CollectionEngine e(MakeSchema(std::move(index_param)), docs);
    FusionRequest r;
    r.queries.push_back({Dense({1}), 1.0, 20});
    r.queries.push_back({Dense({2}), 1.0, 20});
    r.topk = 1;
    std::vector<Doc> got = FuseQueries(e, r, 2);
    return got.empty() ? std::string() : got[0].id;
  };
  // No graph: the sub-queries scan every document and find the last one.
  EXPECT_EQ(fuse_top(std::nullopt), "d59");
  EXPECT_EQ(fuse_top(J(R"({"type":"hnsw","m":16})")), "d59");
  // A graph column gets the ef bound (here the fallback scan shows it),
  // whatever its `type`: the sub-query's own map makes it "hnsw".
  EXPECT_EQ(fuse_top(J(R"({"type":"hnsw","graph":{"adj":{}}})")), "d19");
  EXPECT_EQ(fuse_top(J(R"({"type":13,"graph":{"adj":{}}})")), "d19");
  EXPECT_EQ(fuse_top(J(R"({"type":"ivf","graph":{"adj":{}}})")), "d19");
  // A graph that is not an object does not count as a graph, so the sub-queries scan everything.
  EXPECT_EQ(fuse_top(J(R"({"type":"ivf","graph":7})")), "d59");
}

// ---- Group-by -------------------------------------------------------------------

TEST(GroupBy, KeysTruncationAndGroupLimit) {
  Doc missing = D("missing", {1});
  CollectionEngine e(MakeSchema(),
                     {D("int5a", {9}, json::Value(uint64_t{5})), D("dbl5", {8}, json::Value(5.0)),
                      D("null", {7}, json::Value()), D("int5b", {6}, json::Value(uint64_t{5})),
                      D("str", {5}, json::Value("5")), missing,
                      D("int5c", {4}, json::Value(uint64_t{5})), D("arr", {3}, J("[1,\"a\"]"))});
  GroupByRequest r;
  r.query = Dense({1});
  r.group_field = "g";
  r.group_topk = 2;
  auto keys_and_ids = [](const std::vector<std::pair<std::string, std::vector<Doc>>>& groups) {
    std::vector<std::pair<std::string, Strings>> out;
    for (const auto& [key, docs] : groups) out.emplace_back(key, Ids(docs));
    return out;
  };
  using Groups = std::vector<std::pair<std::string, Strings>>;
  // The string "5" has the number 5's key text, so they share a group;
  // 5.0 is apart, null is "null", a missing field "__null__".
  EXPECT_EQ(keys_and_ids(GroupQuery(e, r, 2)), (Groups{{"5", {"int5a", "int5b"}},
                                                       {"5.0", {"dbl5"}},
                                                       {"null", {"null"}},
                                                       {"[1,\"a\"]", {"arr"}},
                                                       {"__null__", {"missing"}}}));
  r.max_groups = 2;
  r.group_topk = 0;  // behaves as 1
  // max_groups 2 keeps the two best groups, and a group_topk of 0 keeps one member each.
  EXPECT_EQ(keys_and_ids(GroupQuery(e, r, 2)), (Groups{{"5", {"int5a"}}, {"5.0", {"dbl5"}}}));
  // Under L2 towards 3.5 the best groups change.
  r.query = Dense({3.5});
  // L2 scores towards 3.5: int5c (4) and arr (3) both score -0.25. int5c ranks first by storage
  // order, and str (5) scores -2.25.
  EXPECT_EQ(keys_and_ids(GroupQuery(e, r, 1)), (Groups{{"5", {"int5c"}}, {"[1,\"a\"]", {"arr"}}}));
}

// ---- Statistics -----------------------------------------------------------------

// The exhaustive stage counts the candidates it produced: the examined
// documents an equality map's allowed set keeps (all of them when no field
// of the map has an inverted index).
TEST(Stats, ExhaustiveStageCountsProducedCandidates) {
  CollectionSchema schema = MakeSchema();
  schema.fields.push_back(FieldSchema{"color", DataType::kString, true, std::nullopt});
  schema.fields.push_back(FieldSchema{"size", DataType::kInt64, true, std::nullopt});
  std::vector<Doc> docs;
  const char* colors[] = {"red", "blue", "red", "red", "green", "blue"};
  for (int i = 0; i < 6; ++i) {
    // g is i % 2, and the red documents are d0, d2 and d3.
    Doc d = D("d" + std::to_string(i), {float(i)}, json::Value(i % 2));
    d.fields.Set("color", json::Value(colors[i]));
    d.fields.Set("size", json::Value(i));
    docs.push_back(std::move(d));
  }
  CollectionEngine e(schema, std::move(docs));
  // Builds an index of type 10 on color and on g only; size has none.
  tarn::testing::BuildIndex(e, "color", R"({"type":10})");
  tarn::testing::BuildIndex(e, "g", R"({"type":10})");
  const struct {
    const char* map;
    const char* param;
    uint64_t produced;
    size_t results;
  } cases[] = {
      {R"({"color":"red"})", nullptr, 3, 3},           // indexed
      {R"({"size":1})", nullptr, 6, 1},                // no inverted index: no restriction
      {R"({"color":"red","g":0})", nullptr, 2, 2},     // intersected: d0, d2
      {R"({"color":"red","size":3})", nullptr, 6, 1},  // one field unindexed: no set
      {R"({"color":"violet"})", nullptr, 0, 0},        // empty
      {R"({"color":"red"})", R"({"type":"hnsw","ef":2})", 1, 1},  // a window of 2 examined
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map);
    // In the ef case only d0 and d1 are examined, and only d0 of those is red, so one candidate is
    // produced.
    Query q = Dense({1}, c.param ? std::optional(J(c.param)) : std::nullopt);
    q.filter.emplace();
    const json::Value map = J(c.map);
    for (const auto& [k, v] : map.as_object()) q.filter->Set(k, v);
    const uint64_t before = e.stats->candidates_total.load();
    EXPECT_EQ(RunQuery(e, q, 10, 2).size(), c.results);
    // Produced counts the allowed documents among those examined, not the results: "size":1
    // examines all six but returns only d1.
    EXPECT_EQ(e.stats->candidates_total.load() - before, c.produced);
  }
}

TEST(Stats, CountersAndWindows) {
  std::vector<Doc> docs;
  for (int i = 0; i < 300; ++i) docs.push_back(D("d" + std::to_string(i), {float(i)}));
  CollectionEngine e(MakeSchema(), std::move(docs));
  // 200 searches examining 1..200 documents: the window keeps 73..200.
  for (int i = 1; i <= 200; ++i) {
    // An ef of i bounds the scan to i of the 300 documents, so the totals come to 1+...+200 =
    // 20100.
    RunQuery(e, Dense({1}, J(R"({"type":"hnsw","ef":)" + std::to_string(i) + "}")), 1, 2);
  }
  StatsSnapshot s = SnapshotStats(e);
  EXPECT_EQ(s.query_count, 200u);
  EXPECT_EQ(s.ann_linear_query_count, 200u);
  EXPECT_EQ(s.ann_candidates_scanned_total, 200u * 201 / 2);
  EXPECT_EQ(s.ann_candidates_scanned_max, 200u);
  EXPECT_EQ(s.ann_recent_window_size, 128u);
  // The last 128 searches examined 73..200 documents, which sum to (73+200)*128/2 = 17472.
  EXPECT_EQ(s.ann_recent_candidates_avg, 136u);  // 17472 / 128 = 136.5, rounded down
  EXPECT_EQ(s.ann_recent_candidates_max, 200u);
  EXPECT_EQ(s.ann_linear_recent_candidates_avg, 136u);
  EXPECT_EQ(s.ann_hnsw_recent_candidates_max, 0u);
  EXPECT_EQ(s.ann_queries_with_radius_count, 0u);

  // A radius of 0.0 counts; a full-text query counts but runs no stage.
  RunQuery(e, Dense({1}, J(R"({"radius":0.0,"prefetch_lines":1,"is_using_refiner":true})")), 1, 2);
  Query fts;
  fts.field_name = "txt";
  fts.fts = FtsRequest{"hello", std::nullopt};
  EXPECT_TRUE(RunQuery(e, fts, 5, 2).empty());
  Query blank_fts = Dense({1});
  blank_fts.fts = FtsRequest{"", ""};  // both empty: the vector branch
  // An FTS request whose text and second value are both empty is treated as no FTS, so the query
  // runs as a vector search.
  EXPECT_EQ(RunQuery(e, blank_fts, 1, 2).size(), 1u);
  e.stats->RecordDiskAnnQuery(7);
  s = SnapshotStats(e);
  EXPECT_EQ(s.query_count, 204u);
  EXPECT_EQ(s.fts_query_count, 1u);
  EXPECT_EQ(s.ann_linear_query_count, 202u);
  EXPECT_EQ(s.ann_queries_with_radius_count, 1u);
  EXPECT_EQ(s.ann_queries_with_refiner_count, 1u);
  EXPECT_EQ(s.ann_prefetch_query_count, 1u);
  EXPECT_EQ(s.ann_diskann_query_count, 1u);
  EXPECT_EQ(s.ann_diskann_recent_candidates_avg, 7u);
  EXPECT_EQ(s.ann_candidates_scanned_max, 300u);
  EXPECT_EQ(s.collection_name, "q");
  EXPECT_EQ(s.doc_count, 300u);
}

TEST(Stats, IndexSummaryByColumnType) {
  CollectionSchema s;
  s.name = "idx";
  auto column = [&](const std::string& name, const char* param) {
    s.vectors.push_back(VectorSchema{name, DataType::kVectorFp32, 0,
                                     param ? std::optional<json::Value>(J(param)) : std::nullopt});
  };
  column("h", R"({"type":"hnsw","graph":{"adj":{"0":[1,2],"1":[0],"2":"x"}}})");
  column("h1", R"({"type":1,"graph":{"adj":[[1]]}})");
  column("i", R"({"type":2,"coarse_centroids":[[0],[1],[2]],"postings":[[1,2],[3],5]})");
  column("i2", R"({"type":"ivf","coarse_centroids":{},"postings":{"a":[1]}})");
  column("r", R"({"type":"hnsw_rabitq","graph":{"adj":{"0":[1]}}})");
  column("va", R"({"type":"vamana"})");
  column("dk", R"({"type":12})");
  column("f", R"({"type":"flat"})");
  column("bare", nullptr);
  column("str", R"("hnsw")");
  s.fields.push_back(FieldSchema{"n", DataType::kInt64, true, J(R"({"type":"hnsw"})")});
  // The engine holds no documents, so every count comes from the schema's index maps alone.
  CollectionEngine e(s);
  StatsSnapshot snap = SnapshotStats(e);
  EXPECT_EQ(snap.indexed_field_count, 8u);
  EXPECT_EQ(snap.hnsw_index_count, 2u);
  EXPECT_EQ(snap.hnsw_graph_node_count, 3u);
  EXPECT_EQ(snap.hnsw_graph_edge_count, 3u);
  EXPECT_EQ(snap.ivf_index_count, 2u);
  EXPECT_EQ(snap.ivf_centroid_count, 3u);
  EXPECT_EQ(snap.ivf_posting_count, 3u);
  EXPECT_EQ(snap.diskann_index_count, 2u);
}

TEST(Stats, RecentWindowKeepsTheLatest128) {
  RecentWindow w;
  // An empty window reports size 0 and average 0.
  EXPECT_EQ(w.Summarize().size, 0u);
  EXPECT_EQ(w.Summarize().avg, 0u);
  // The first push is 1000, followed by 129 pushes of 1.
  for (uint64_t i = 0; i < 130; ++i) w.Push(i == 0 ? 1000 : 1);
  // The 1000 fell out; 128 ones remain.
  EXPECT_EQ(w.Summarize().size, 128u);
  EXPECT_EQ(w.Summarize().max, 1u);
  w.Push(2);
  // After pushing 2 the window holds 127 ones and a 2, a sum of 129; integer division by 128 gives
  // 1.
  EXPECT_EQ(w.Summarize().avg, 1u);  // 129/128 rounds down
}

// ---- The handle -----------------------------------------------------------------

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary directory, and TearDown removes it.
    root_ = tarn::testing::MakeTempDir("tarn_query_");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { (void)fs::RemoveAll(root_); }

  // Creates a collection with manual durability and logs one insert of six documents. i = 5 gives
  // a second d0 with value 5 and g 2.
  std::shared_ptr<storage::CollectionHandle> Create(const std::string& name,
                                                    std::optional<json::Value> param) {
    const std::string path = fs::JoinPath(root_, name);
    auto h = storage::CreateAndOpen(path, MakeSchema(std::move(param)), nullptr,
                                    storage::Durability{"manual", 100, {}, {}});
    EXPECT_TRUE(h.ok()) << h.error().message;
    std::vector<Doc> docs;
    for (int i = 0; i < 6; ++i) {
      docs.push_back(D("d" + std::to_string(i % 5), {float(i)}, json::Value(uint64_t(i % 3))));
    }
    EXPECT_TRUE(h.value()->WriteDocs(storage::WalOp::kInsert, docs).ok());
    return h.value();
  }
  // Reads the WAL segment that the manifest names as active and splits it into lines. Any text
  // after the last newline is dropped.
  std::vector<std::string> WalLines(const std::string& name) {
    const std::string path = fs::JoinPath(root_, name);
    Result<storage::Manifest> m = storage::LoadManifest(path);
    EXPECT_TRUE(m.ok());
    std::string text;
    (void)fs::ReadFile(fs::JoinPath(path, storage::WalSegmentName(m.value().wal_active_seq)),
                       &text);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }

  std::string root_;
};

TEST_F(HandleTest, DeleteByFilterLogsOneRecordOfTheMatches) {
  auto h = Create("del", std::nullopt);
  // d0..d4 then a second d0; g = i % 3: d0(0) d1(1) d2(2) d3(0) d4(1) d0(2).
  Result<uint64_t> none = h->DeleteByFilter("g == 9");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), 0u);
  EXPECT_EQ(WalLines("del").size(), 1u);  // the insert only

  Result<uint64_t> n = h->DeleteByFilter("g == 2");
  ASSERT_TRUE(n.ok()) << n.error().message;
  // g is i % 3, so d2 (i = 2) and the second d0 (i = 5) match.
  EXPECT_EQ(n.value(), 2u);  // d2 and the second d0
  std::vector<std::string> lines = WalLines("del");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"op":"delete","ids":["d2","d0"]})");
  // Six documents minus d2 and both d0 documents leaves d1, d3 and d4.
  EXPECT_EQ(h->Count().value(), 3u);  // deleting d0 takes both of its documents

  Result<uint64_t> bad = h->DeleteByFilter("g ==");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::kInvalidArgument);

  Result<StatsSnapshot> s = h->Stats();
  ASSERT_TRUE(s.ok());
  // Two logged operations: the insert, and the one delete; the empty delete added no record.
  EXPECT_EQ(s.value().wal_ops_since_checkpoint, 2u);
  EXPECT_GT(s.value().wal_bytes_since_checkpoint, 0u);
  EXPECT_EQ(s.value().wal_active_seq,
            storage::LoadManifest(fs::JoinPath(root_, "del")).value().wal_active_seq);
  EXPECT_EQ(s.value().doc_count, 3u);

  h.reset();
  auto reader = storage::Open(fs::JoinPath(root_, "del"), storage::CollectionOptions{true, true, 0},
                              false, storage::Durability());
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  // A collection opened read-only refuses the delete with its own message.
  Result<uint64_t> refused = reader.value()->DeleteByFilter("g == 0");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "collection is read-only");
}

TEST_F(HandleTest, QueriesResolveTheirMetricAndFailOnAPoisonedLock) {
  auto ip = Create("ip", std::nullopt);
  auto l2 = Create("l2", J(R"({"metric_type":1})"));
  auto bad = Create("bad", J(R"({"metric_type":7})"));
  const Projection all;
  // Towards 4.2: inner product prefers the largest value, L2 the nearest.
  EXPECT_EQ(ip->Query(Dense({4.2}), 1, all).value()[0].id, "d0");  // the second d0 holds 5
  EXPECT_EQ(l2->Query(Dense({4.2}), 1, all).value()[0].id, "d4");
  Result<std::vector<Doc>> err = bad->Query(Dense({1}), 1, all);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "unsupported MetricType value: 7");

  // Under L2, 0.2 is nearest to 0 (d0) and then 1 (d1), and 2.9 is nearest to 3 (d3) and then 2
  // (d2).
  Result<std::vector<std::vector<Doc>>> each = l2->RunEach({Dense({0.2}), Dense({2.9})}, 2);
  ASSERT_TRUE(each.ok());
  EXPECT_EQ(Ids(each.value()[0]), (Strings{"d0", "d1"}));
  EXPECT_EQ(Ids(each.value()[1]), (Strings{"d3", "d2"}));
  EXPECT_TRUE(each.value()[0][0].vectors.Find("v") != nullptr);  // unprojected

  GroupByRequest g;
  g.query = Dense({4.2});
  g.group_field = "g";
  g.group_topk = 1;
  auto groups = l2->GroupBy(g, all);
  ASSERT_TRUE(groups.ok());
  // The nearest value to 4.2 is 4 (d4), whose g is 4 % 3 = 1.
  EXPECT_EQ(groups.value().front().first, "1");  // d4

  // After Poison every entry point fails with kInternal instead of running, including Stats and
  // DeleteByFilter.
  ip->shared().lock.Poison();
  for (const Status& st :
       {ip->Query(Dense({1}), 1, all).status(), ip->Fuse(FusionRequest(), all).status(),
        ip->GroupBy(g, all).status(), ip->RunEach({Dense({1})}, 1).status(), ip->Stats().status(),
        ip->DeleteByFilter("g == 1").status()}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.kind(), ErrorKind::kInternal);
    EXPECT_EQ(st.message(), "collection lock poisoned");
  }
}

TEST_F(HandleTest, QueriesRunBesideAWriter) {
  auto h = Create("conc", std::nullopt);
  std::atomic<bool> torn{false};
  // Each reader queries with {1} under IP, so every score must equal the document's stored value
  // and come in non-increasing order. A mismatch would mean the reader saw a half-applied write.
  auto reader = [&] {
    for (int i = 0; i < 150; ++i) {
      Result<std::vector<Doc>> got = h->Query(Dense({1}), 5, Projection());
      if (!got.ok()) {
        torn = true;
        return;
      }
      double last = std::numeric_limits<double>::infinity();
      for (const Doc& d : got.value()) {
        // Each score is the document's own value, in descending order.
        const double own = std::get<DenseF32>(*d.vectors.Find("v"))[0];
        if (*d.score != own || *d.score > last) torn = true;
        last = *d.score;
      }
    }
  };
  std::thread a(reader), b(reader);
  // The writer inserts w0..w39 with values 10..49, one document per write, while the readers run.
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      if (!h->WriteDocs(storage::WalOp::kInsert, {D("w" + std::to_string(i), {float(10 + i)})})
               .ok()) {
        torn = true;
      }
    }
  });
  a.join();
  b.join();
  writer.join();
  EXPECT_FALSE(torn.load());
  // Stats runs before the last query, so it counts only the 2 × 150 reader queries.
  EXPECT_EQ(h->Stats().value().query_count, 300u);
  // w39 holds 49, the largest value, so it ranks first.
  EXPECT_EQ(h->Query(Dense({1}), 1, Projection()).value()[0].id, "w39");
}

}  // namespace
}  // namespace tarn::query
