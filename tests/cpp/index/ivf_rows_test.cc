// An IVF build lays the vectors of posted documents out list after list, so
// that a probe reads each list as one stream. What a query reads must stay
// what the documents hold: through writes after the build, a reload, a
// rebuild, quantisation and dropping the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/index/ivf.h"
#include "fixtures.h"

namespace tarn::vec {
namespace {

using tarn::testing::BuildIndex;
using tarn::testing::Dense;

constexpr uint32_t kDim = 8;
constexpr const char* kIvf = R"({"type":"ivf","n_list":8,"n_iters":2,"metric_type":1})";

CollectionSchema Schema() {
  CollectionSchema s;
  s.name = "c";
  s.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, kDim, std::nullopt});
  return s;
}

// Documents and, beside the engine, the vectors each id should read: one
// per document holding it, in document order.
class IvfRowsTest : public ::testing::Test {
 protected:
  DenseF32 Vector(float centre) {
    DenseF32 v(kDim);
    for (float& x : v) x = centre + noise_(rng_);
    return v;
  }
  Doc MakeDoc(const std::string& id, const DenseF32& v) {
    Doc d;
    d.id = id;
    d.vectors.Set("v", v);
    return d;
  }
  // n documents "d0".. around four centres.
  std::vector<Doc> Clustered(size_t n) {
    std::vector<Doc> docs;
    for (size_t i = 0; i < n; ++i) {
      const std::string id = "d" + std::to_string(i);
      truth_[id] = {Vector(float(i % 4) * 5.0f)};
      docs.push_back(MakeDoc(id, truth_[id][0]));
    }
    return docs;
  }
  // An upsert replaces the first document with the id.
  void Upsert(CollectionEngine& e, const std::string& id, float centre) {
    std::vector<DenseF32>& held = truth_[id];
    if (held.empty()) held.emplace_back();
    held[0] = Vector(centre);
    e.Upsert({MakeDoc(id, truth_[id][0])});
  }
  void Insert(CollectionEngine& e, const std::string& id, float centre) {
    truth_[id].push_back(Vector(centre));
    e.Insert({MakeDoc(id, truth_[id].back())});
  }
  void Delete(CollectionEngine& e, const std::string& id) {
    truth_.erase(id);
    e.Delete({id});
  }
  const DenseF32& Truth(const CollectionEngine& e, Slot s) const {
    const std::vector<Slot>* same = e.SameId(e.id(s));
    const size_t nth =
        same == nullptr ? 0 : std::find(same->begin(), same->end(), s) - same->begin();
    return truth_.at(std::string(e.id(s))).at(nth);
  }

  // Every row read for a document, in either layout, is its vector.
  void ExpectRowsAreTheDocuments(const CollectionEngine& e) {
    const VectorColumn* col = e.column("v");
    for (size_t i = 0; i < e.count(); ++i) {
      const Slot s = e.slot_at(i);
      if (!col->has_f32(s)) continue;
      const DenseF32& want = Truth(e, s);
      EXPECT_EQ(DenseF32(col->f32(s), col->f32(s) + kDim), want) << e.id(s);
      EXPECT_EQ(DenseF32(col->f32_in_slot_order(s), col->f32_in_slot_order(s) + kDim), want);
    }
  }

  // A probe of every list and an exhaustive scan, which reads neighbouring
  // slots as one array: each result scored from one of its id's vectors
  // (the probe resolves an id to its first document, a scan reads each),
  // the order that of the scores.
  void ExpectQueryScoresTheDocuments(const CollectionEngine& e) {
    const DenseF32 q = Vector(5.0f);
    for (const char* param : {R"({"type":"ivf","nprobe":8})", R"({"is_linear":true})"}) {
      SCOPED_TRACE(param);
      std::vector<Doc> got = query::RunQuery(e, Dense(q, tarn::testing::J(param)), 1000, kL2);
      ASSERT_FALSE(got.empty());
      for (size_t i = 0; i < got.size(); ++i) {
        const std::vector<DenseF32>& held = truth_.at(got[i].id);
        EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const DenseF32& v) {
          return got[i].score == double{SimilarityScore(q, v, kL2)};
        })) << got[i].id;
        if (i > 0) {
          EXPECT_GE(*got[i - 1].score, *got[i].score);
        }
      }
    }
  }

  // Whether the slots a probe resolves, list after list, have rows one
  // after another (a slot met again keeps its first row).
  static bool ListsAreContiguous(const CollectionEngine& e) {
    const VectorColumn* col = e.column("v");
    std::set<Slot> seen;
    const float* last = nullptr;
    for (Slot s : e.links("v")->IvfProbeOrder()) {
      if (!seen.insert(s).second) continue;
      if (last != nullptr && col->f32(s) != last + kDim) return false;
      last = col->f32(s);
    }
    return last != nullptr;
  }

  std::mt19937 rng_{7};
  std::normal_distribution<float> noise_{0.0f, 1.0f};
  std::map<std::string, std::vector<DenseF32>> truth_;
};

TEST_F(IvfRowsTest, ABuildAndALoadLayTheListsOut) {
  CollectionEngine e(Schema(), Clustered(300));
  BuildIndex(e, "v", kIvf);
  EXPECT_TRUE(ListsAreContiguous(e));
  EXPECT_GT(e.column("v")->arranged_bytes(), size_t{300} * kDim * sizeof(float));
  ExpectRowsAreTheDocuments(e);

  // A load appends the documents one by one under the stored lists.
  CollectionEngine loaded(e.schema());
  for (size_t i = 0; i < e.count(); ++i) loaded.AppendLoaded(e.DocAt(i));
  loaded.FinishLoad();
  EXPECT_TRUE(ListsAreContiguous(loaded));
  ExpectRowsAreTheDocuments(loaded);
  ExpectQueryScoresTheDocuments(loaded);
}

TEST_F(IvfRowsTest, WritesAfterTheBuildReadTheirOwnVectors) {
  std::vector<Doc> docs = Clustered(200);
  // An id held twice is posted twice.
  truth_["d3"].push_back(Vector(0.0f));
  docs.push_back(MakeDoc("d3", truth_["d3"].back()));
  CollectionEngine e(Schema(), std::move(docs));
  BuildIndex(e, "v", kIvf);
  ASSERT_TRUE(ListsAreContiguous(e));

  struct Step {
    const char* what;
    std::function<void(CollectionEngine&)> apply;
  };
  const Step steps[] = {
      {"update in place",
       [&](CollectionEngine& e) {
         truth_["d10"][0] = Vector(15.0f);
         Doc partial;
         partial.id = "d10";
         partial.vectors.Set("v", truth_["d10"][0]);
         e.Update({partial});
       }},
      {"upsert", [&](CollectionEngine& e) { Upsert(e, "d11", 10.0f); }},
      {"delete, then a new id takes the freed slot",
       [&](CollectionEngine& e) {
         Delete(e, "d12");
         Insert(e, "fresh", 5.0f);
       }},
      {"delete and insert again",
       [&](CollectionEngine& e) {
         Delete(e, "d13");
         Insert(e, "d13", 0.0f);
       }},
      {"another form, then f32 again",
       [&](CollectionEngine& e) {
         Doc partial;
         partial.id = "d14";
         SparseVector sparse;
         sparse.Set("k", 1.0);
         partial.vectors.Set("v", sparse);
         e.Update({partial});
         Upsert(e, "d14", 5.0f);
       }},
      {"the first of an id held twice",
       [&](CollectionEngine& e) {
         truth_["d3"][0] = Vector(15.0f);
         Doc partial;
         partial.id = "d3";
         partial.vectors.Set("v", truth_["d3"][0]);
         e.Update({partial});
       }},
      {"a third document with an id held twice",
       [&](CollectionEngine& e) { Insert(e, "d3", 10.0f); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply(e);
    ExpectRowsAreTheDocuments(e);
    ExpectQueryScoresTheDocuments(e);
  }
  // A rebuild lays the current documents out again.
  BuildIndex(e, "v", kIvf);
  EXPECT_TRUE(ListsAreContiguous(e));
  ExpectRowsAreTheDocuments(e);
}

TEST_F(IvfRowsTest, OnlyAnIvfBuildOverF32VectorsKeepsACopy) {
  const struct {
    const char* what;
    const char* params;
  } cases[] = {
      {"quantised after the build", R"({"type":"ivf","n_list":8,"quantize_type":2})"},
      {"a graph", R"({"type":"hnsw","m":8})"},
      {"no index", R"({"type":"flat"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CollectionEngine e(Schema(), Clustered(100));
    BuildIndex(e, "v", kIvf);
    ASSERT_GT(e.column("v")->arranged_bytes(), 0u);
    BuildIndex(e, "v", c.params);
    EXPECT_EQ(e.column("v")->arranged_bytes(), 0u);
  }
  CollectionEngine e(Schema(), Clustered(100));
  BuildIndex(e, "v", kIvf);
  ASSERT_TRUE(DropIndex(e, "v").ok());
  EXPECT_EQ(e.column("v")->arranged_bytes(), 0u);
}

}  // namespace
}  // namespace tarn::vec
