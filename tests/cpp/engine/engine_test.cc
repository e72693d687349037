/*
 * Tests CollectionEngine, which stores the documents of one collection schema: writes (Insert,
 * Upsert, Update, Delete), reads (Get, Fetch, DocAt, Find) and validation (CheckDocuments).
 * Documents keep insertion order and may share an id. Id lookups resolve to the first document in
 * that order, and a randomised test checks the id index against a front-to-back scan of a plain
 * model after each write. Larger tests push field rows through moves, replacement and deletion,
 * and grow a vector column across several growths, comparing every stored value with what was
 * written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "core/engine/collection_engine.h"
#include "fixtures.h"

namespace tarn {
namespace {

// Sets integer field "a" and, only when v is non-empty, dense vector "v"; an empty v leaves the
// document without vectors.
Doc MakeDoc(const std::string& id, int64_t a, DenseF32 v = {}) {
  Doc d;
  d.id = id;
  d.fields.Set("a", json::Value::Integer(a));
  if (!v.empty()) d.vectors.Set("v", std::move(v));
  return d;
}

using tarn::testing::Ids;

// Schema "t" with one fp32 vector field "v" of dimension 4, which CheckDocuments enforces.
CollectionSchema Schema4() {
  CollectionSchema s;
  s.name = "t";
  s.vectors.push_back({"v", DataType::kVectorFp32, 4, std::nullopt});
  return s;
}

TEST(Engine, DuplicateIdsFollowFirstMatch) {
  CollectionEngine e(Schema4());
  e.Insert({MakeDoc("x", 1), MakeDoc("y", 2)});
  // Insert appends without checking ids, so a second "x" makes 3 documents.
  e.Insert({MakeDoc("x", 3)});
  EXPECT_EQ(e.count(), 3u);
  EXPECT_EQ(e.Get("x")->fields.Find("a")->as_uint(), 1u);
  // "x" asked for twice yields one result, and unknown ids are skipped.
  auto fetched = e.Fetch({"x", "x", "nope"}, nullptr, true);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].fields.Find("a")->as_uint(), 1u);
  // Upsert replaces the first and keeps its position.
  e.Upsert({MakeDoc("x", 9), MakeDoc("z", 4)});
  EXPECT_EQ(Ids(e), (std::vector<std::string>{"x", "y", "x", "z"}));
  EXPECT_EQ(e.Get("x")->fields.Find("a")->as_uint(), 9u);
  // Delete removes every document of the id; the index follows.
  e.Delete({"x", "missing"});
  EXPECT_EQ(Ids(e), (std::vector<std::string>{"y", "z"}));
  // Deleting both copies also clears the id index entry.
  EXPECT_EQ(e.Find("x"), kNoSlot);
  e.Insert({MakeDoc("x", 5)});
  EXPECT_EQ(e.Get("x")->fields.Find("a")->as_uint(), 5u);
  EXPECT_EQ(e.Get("y")->fields.Find("a")->as_uint(), 2u);
}

TEST(Engine, UpsertBatchNamingOneIdTwiceEndsWithTheLater) {
  CollectionEngine e(Schema4());
  // Both entries name "a": the first inserts, the second replaces it, leaving one document with a
  // = 2.
  e.Upsert({MakeDoc("a", 1), MakeDoc("a", 2)});
  EXPECT_EQ(e.count(), 1u);
  EXPECT_EQ(e.Get("a")->fields.Find("a")->as_uint(), 2u);
}

TEST(Engine, UpdateMergesFieldsVectorsAndScore) {
  CollectionEngine e(Schema4());
  Doc d = MakeDoc("a", 1, {1, 2, 3, 4});
  d.score = 0.5;
  d.fields.Set("b", json::Value("keep"));
  e.Insert({d});
  Doc partial;
  partial.id = "a";
  partial.fields.Set("a", json::Value());  // null stays as a present null
  // Update merges only the given fields into an existing document and skips unknown ids, so
  // "ghost" is never created.
  e.Update({partial, MakeDoc("ghost", 7)});
  std::optional<Doc> got = e.Get("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->fields.Find("a")->is_null());
  EXPECT_EQ(got->fields.Find("b")->as_string(), "keep");
  // The partial document sets no score, so 0.5 stays.
  EXPECT_EQ(got->score, 0.5);
  EXPECT_NE(got->vectors.Find("v"), nullptr);
  Doc score_only;
  score_only.id = "a";
  score_only.score = 2.0;
  e.Update({score_only});
  EXPECT_EQ(e.Get("a")->score, 2.0);
  EXPECT_EQ(e.count(), 1u);
}

TEST(Engine, FetchProjection) {
  CollectionEngine e(Schema4());
  Doc d = MakeDoc("a", 1, {1, 2, 3, 4});
  d.fields.Set("b", json::Value(2));
  e.Insert({d});
  std::vector<std::string> only_b = {"b", "nope"}, none;
  // A projection keeps only listed fields that exist ("nope" is ignored); the last argument
  // decides whether vectors are returned.
  auto r = e.Fetch({"a"}, &only_b, false);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fields.size(), 1u);
  EXPECT_NE(r[0].fields.Find("b"), nullptr);
  EXPECT_TRUE(r[0].vectors.empty());
  // An empty projection returns no fields, yet vectors still come back.
  r = e.Fetch({"a"}, &none, true);
  EXPECT_TRUE(r[0].fields.empty());
  EXPECT_FALSE(r[0].vectors.empty());
}

TEST(Engine, CheckDocumentsDimensionsAndFiniteness) {
  CollectionEngine e(Schema4());
  Status st = e.CheckDocuments({MakeDoc("ok", 1, {1, 2, 3, 4}), MakeDoc("bad", 1, {1, 2, 3})});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(st.message(), "vector dimension mismatch for doc 'bad' field 'v': expected 4, got 3");
  // Unnamed vectors and other forms are not checked against the schema.
  Doc other = MakeDoc("o", 1);
  other.vectors.Set("w", DenseF32{1});
  other.vectors.Set("v", DenseInt8{{1}, 1.0f});
  EXPECT_TRUE(e.CheckDocuments({other}).ok());

  // A NaN component, an infinite score and a negative infinity in a sparse vector of an unschema'd
  // field all fail.
  Doc nan = MakeDoc("n", 1, {1, std::numeric_limits<float>::quiet_NaN(), 3, 4});
  st = e.CheckDocuments({nan});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.kind(), ErrorKind::kInvalidArgument);
  Doc inf_score = MakeDoc("s", 1);
  inf_score.score = INFINITY;
  EXPECT_FALSE(e.CheckDocuments({inf_score}).ok());
  Doc sparse = MakeDoc("sp", 1);
  SparseVector sv;
  sv.Set("k", -INFINITY);
  sparse.vectors.Set("s", sv);
  EXPECT_FALSE(e.CheckDocuments({sparse}).ok());
}

TEST(Engine, ReadOnlyIgnoresWrites) {
  CollectionEngine e(Schema4());
  e.Insert({MakeDoc("a", 1)});
  // read_only is a plain flag; writes then leave the documents unchanged.
  e.read_only = true;
  e.Insert({MakeDoc("b", 1)});
  e.Upsert({MakeDoc("a", 2)});
  e.Delete({"a"});
  EXPECT_EQ(Ids(e), std::vector<std::string>{"a"});
  EXPECT_EQ(e.Get("a")->fields.Find("a")->as_uint(), 1u);
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

// The id index must agree with a front-to-back scan after any mix of writes.
TEST(Engine, IdIndexMatchesFirstMatchScanUnderRandomWrites) {
  std::mt19937 rng(5);
  CollectionEngine e(Schema4());
  // Mirrors document order as (id, value of "a") pairs.
  std::vector<std::pair<std::string, int64_t>> model;  // document order
  auto scan = [&](const std::string& id) -> const int64_t* {
    for (const auto& [i, a] : model) {
      if (i == id) return &a;
    }
    return nullptr;
  };
  for (int step = 0; step < 4000; ++step) {
    // 300 ids over 4000 steps make repeated ids, and so duplicate documents, common.
    std::string id = "k" + std::to_string(rng() % 300);
    int64_t a = step;
    // Half the steps delete, which keeps the collection small; inserts append, upserts change the
    // first match or append, deletes remove every match.
    switch (rng() % 4) {
      case 0:
        e.Insert({MakeDoc(id, a)});
        model.emplace_back(id, a);
        break;
      case 1: {
        e.Upsert({MakeDoc(id, a)});
        bool found = false;
        for (auto& [i, v] : model) {
          if (i == id) {
            v = a;
            found = true;
            break;
          }
        }
        if (!found) model.emplace_back(id, a);
        break;
      }
      case 2:
      case 3: {
        e.Delete({id});
        std::erase_if(model, [&](const auto& m) { return m.first == id; });
        break;
      }
    }
    // After each write a separate random id is probed.
    const std::string probe = "k" + std::to_string(rng() % 300);
    const int64_t* want = scan(probe);
    std::optional<Doc> got = e.Get(probe);
    ASSERT_EQ(!got.has_value(), want == nullptr) << step;
    if (want) {
      ASSERT_EQ(got->fields.Find("a")->as_uint(), static_cast<uint64_t>(*want));
    }
  }
  ASSERT_EQ(e.count(), model.size());
  // Finally the full document order must match the model.
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(e.DocAt(i).id, model[i].first);
}

// Rows of fields move when a field is added, go when a document is replaced
// or deleted, and the pool is rewritten once most of it is garbage: through
// all of it every document keeps exactly its fields, and ids long enough to
// leave the record stay intact.
TEST(Engine, FieldRowsSurviveRewritesAndCompaction) {
  CollectionEngine e(Schema4());
  std::map<std::string, Doc> model;
  // Ids for multiples of 3 run past 15 bytes; the others are short.
  auto id_of = [](int i) {
    return i % 3 == 0 ? "an-id-longer-than-fifteen-bytes-" + std::to_string(i)
                      : "d" + std::to_string(i);
  };
  std::vector<Doc> batch;
  for (int i = 0; i < 3000; ++i) {
    Doc d = MakeDoc(id_of(i), i);
    d.fields.Set("t", json::Value("text " + std::to_string(i)));
    model[d.id] = d;
    batch.push_back(d);
  }
  e.Insert(batch);
  // Checks both the full document from DocAt and the FieldsView read straight from its slot
  // against the model.
  auto check = [&](int round) {
    ASSERT_EQ(e.count(), model.size()) << round;
    for (size_t pos = 0; pos < e.count(); ++pos) {
      const Doc got = e.DocAt(pos);
      auto it = model.find(got.id);
      ASSERT_NE(it, model.end()) << round << " " << got.id;
      ASSERT_EQ(got.fields, it->second.fields) << round << " " << got.id;
      const FieldsView view = e.fields(e.slot_at(pos));
      ASSERT_EQ(view.size(), it->second.fields.size());
      for (const auto& [name, v] : it->second.fields) ASSERT_EQ(*view.Find(name), v);
    }
  };
  check(0);
  for (int round = 1; round <= 3; ++round) {
    // Every other document gains a field (its row moves), every third is
    // replaced with fewer fields, every seventh goes.
    std::vector<Doc> partial, replace;
    std::vector<std::string> doomed;
    // Each round picks a different third to replace and a different seventh to delete.
    for (int i = 0; i < 3000; ++i) {
      const std::string id = id_of(i);
      // Ids deleted in an earlier round are skipped.
      if (!model.count(id)) continue;
      if (i % 2 == 0) {
        Doc p;
        p.id = id;
        p.fields.Set("b" + std::to_string(round), json::Value::Integer(round));
        // The model gets the new field too; a replacement later in this round discards it, just as
        // Upsert after Update does in the engine.
        model[id].fields.Set("b" + std::to_string(round), json::Value::Integer(round));
        partial.push_back(p);
      }
      if (i % 3 == round % 3) {
        Doc d = MakeDoc(id, -i);
        model[id] = d;
        replace.push_back(d);
      }
      if (i % 7 == round) {
        doomed.push_back(id);
        model.erase(id);
      }
    }
    // This order matches the order the model was changed in: merges, then replacements, then
    // deletions.
    e.Update(partial);
    e.Upsert(replace);
    e.Delete(doomed);
    check(round);
  }
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

// A column past the huge-page size grows by moving its pages into a larger
// mapping: every vector stored before a growth reads back the same after
// several of them, and after a release the column starts over.
TEST(Engine, LargeColumnKeepsItsVectorsAcrossGrowth) {
  CollectionSchema schema;
  schema.name = "big";
  schema.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, 64, std::nullopt});
  CollectionEngine e(schema);
  constexpr int kDocs = 40'000;  // 10 MB of vectors: four growths past 2 MiB
  auto vector_of = [](int i) {
    DenseF32 v(64);
    // Values i * 64 + j are unique across the column, so a vector read from the wrong place cannot
    // match.
    for (int j = 0; j < 64; ++j) v[j] = static_cast<float>(i * 64 + j);
    return v;
  };
  for (int i = 0; i < kDocs; i += 1000) {
    std::vector<Doc> batch;
    for (int k = i; k < i + 1000; ++k) {
      Doc d;
      d.id = "d" + std::to_string(k);
      d.vectors.Set("v", vector_of(k));
      batch.push_back(std::move(d));
    }
    e.Insert(std::move(batch));
  }
  // Every 997th document is sampled, covering all growths.
  for (int i = 0; i < kDocs; i += 997) {
    std::span<const float> v;
    ASSERT_TRUE(e.DenseF32Of(e.slot_at(i), "v", &v)) << i;
    const DenseF32 want = vector_of(i);
    ASSERT_TRUE(std::equal(v.begin(), v.end(), want.begin(), want.end())) << i;
  }
  std::vector<std::string> all;
  for (int i = 0; i < kDocs; ++i) all.push_back("d" + std::to_string(i));
  // Deleting every document empties the column; the next insert must still read back its vector.
  e.Delete(all);
  Doc d;
  d.id = "again";
  d.vectors.Set("v", vector_of(7));
  e.Insert({d});
  EXPECT_TRUE(*e.Get("again")->vectors.Find("v") == StoredVector(vector_of(7)));
}

}  // namespace
}  // namespace tarn
