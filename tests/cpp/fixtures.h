// Shared ground of the C++ suites: JSON literals parsed and canonicalised
// like stored maps; fresh temporary directories; the builders two or more
// suites use (schemas, documents, queries, index builds, and readings of
// results and counters); and an engine with one vector column "v" whose
// live documents index searches resolve against, an optional allowed set,
// and a way to attach build results to the column.
#ifndef TARN_TESTS_CPP_FIXTURES_H_
#define TARN_TESTS_CPP_FIXTURES_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/engine/collection_engine.h"
#include "core/index/catalogue.h"
#include "core/index/metrics.h"
#include "core/index/slot_scorer.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/model/types.h"
#include "core/query/run_query.h"

namespace tarn::testing {

inline json::Value J(const std::string& text) {
  json::Value v;
  std::string error;
  EXPECT_TRUE(json::Parse(text, &v, &error)) << text << ": " << error;
  json::Canonicalize(v);
  return v;
}

// A new directory `base` + `prefix` + six random characters (under gtest's
// temporary directory by default); empty when it could not be made. The
// caller removes it.
inline std::string MakeTempDir(const std::string& prefix,
                               const std::string& base = ::testing::TempDir()) {
  std::string tmpl = base + prefix + "XXXXXX";
  return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

// ---- Storage ----------------------------------------------------------------

// Collection `name`: an indexed int64 field "n" and a 2-dimensional f32
// vector column "v".
inline CollectionSchema NumberedSchema(const std::string& name = "c") {
  CollectionSchema s;
  s.name = name;
  s.fields.push_back(FieldSchema{"n", DataType::kInt64, true, std::nullopt});
  s.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, 2, std::nullopt});
  return s;
}

// A document of NumberedSchema: n, and the vector (n, second).
inline Doc NumberedDoc(const std::string& id, uint64_t n, float second = 0.5f) {
  Doc d;
  d.id = id;
  d.fields.Set("n", json::Value(n));
  d.vectors.Set("v", DenseF32{float(n), second});
  return d;
}

// ---- Queries and indexes ------------------------------------------------------

// A query of the dense vector `v` on `field`. Any vector of floating
// values; a braced list is read as doubles.
inline query::Query Dense(std::vector<double> v, std::optional<json::Value> param = std::nullopt,
                          std::string field = "v") {
  query::Query q;
  q.field_name = std::move(field);
  q.vector = std::move(v);
  q.param = std::move(param);
  return q;
}
template <class T>
query::Query Dense(const std::vector<T>& v, std::optional<json::Value> param = std::nullopt,
                   std::string field = "v") {
  return Dense(std::vector<double>(v.begin(), v.end()), std::move(param), std::move(field));
}

// Builds the index of the JSON map `params` (none when null) on the column.
inline void BuildIndex(CollectionEngine& e, const std::string& field, const char* params,
                       uint32_t concurrency = 0) {
  Status s =
      vec::CreateIndex(e, field, params ? std::optional(J(params)) : std::nullopt, concurrency);
  ASSERT_TRUE(s.ok()) << (params ? params : "no map") << ": " << s.message();
}

// The ids of the documents, in order.
inline std::vector<std::string> Ids(const std::vector<Doc>& docs) {
  std::vector<std::string> out;
  for (const Doc& d : docs) out.push_back(d.id);
  return out;
}

// The ids of the engine's documents, in storage order.
inline std::vector<std::string> Ids(const CollectionEngine& e) {
  std::vector<std::string> out;
  for (size_t i = 0; i < e.count(); ++i) out.push_back(e.DocAt(i).id);
  return out;
}

// The engine's counts of searches served by each stage.
struct StageCounts {
  uint64_t graph = 0, ivf = 0, exhaustive = 0;
  friend bool operator==(const StageCounts&, const StageCounts&) = default;
};
inline StageCounts Stages(const CollectionEngine& e) {
  return {e.stats->graph_query_count.load(), e.stats->ivf_query_count.load(),
          e.stats->exhaustive_query_count.load()};
}

// Views of the vectors, in order.
inline std::vector<vec::FloatSpan> Spans(const std::vector<std::vector<float>>& vs) {
  return std::vector<vec::FloatSpan>(vs.begin(), vs.end());
}

}  // namespace tarn::testing

namespace tarn::vec {

class LiveEngine {
 public:
  LiveEngine() : e_(ColumnSchema()) {}

  // A document `id` without a vector, and one with `v` on the column.
  void Add(const std::string& id) { Insert(id, nullptr); }
  void Add(const std::string& id, std::vector<float> v) { Insert(id, &v); }
  void Remove(const std::string& id) { e_.Delete({id}); }
  // Only documents with these ids may be returned from now on.
  void Allow(const std::set<std::string>& ids) {
    std::vector<uint32_t> positions;
    for (uint32_t i = 0; i < e_.count(); ++i) {
      if (ids.count(std::string(e_.id(e_.slot_at(i))))) positions.push_back(i);
    }
    allowed_.emplace(e_, positions);
  }
  void Attach(std::shared_ptr<BuiltIndex> state) {
    e_.mutable_schema().vectors[0].index_state = std::move(state);
    e_.RelinkIndexes();
  }
  LiveDocs live() const {
    return LiveDocs{e_, "v", e_.links("v"), allowed_ ? &*allowed_ : nullptr};
  }

 protected:
  void Insert(const std::string& id, std::vector<float>* v) {
    Doc d;
    d.id = id;
    if (v != nullptr) d.vectors.Set("v", DenseF32(std::move(*v)));
    e_.Insert({std::move(d)});
  }
  static CollectionSchema ColumnSchema() {
    CollectionSchema s;
    s.name = "t";
    s.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, 0, std::nullopt});
    return s;
  }
  CollectionEngine e_;
  std::optional<AllowedSlots> allowed_;
};

}  // namespace tarn::vec

#endif  // TARN_TESTS_CPP_FIXTURES_H_
