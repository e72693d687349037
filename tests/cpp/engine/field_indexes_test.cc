// Scalar and full-text indexes inside the engine: upkeep on every write
// (documents sharing an id included), create_index, the equality-map
// pre-filter, the full-text branch of queries and fusion, and the two
// snapshot files with their rebuild at load.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/file_util.h"
#include "core/engine/collection_engine.h"
#include "core/index/catalogue.h"
#include "core/query/field_search.h"
#include "core/query/fusion.h"
#include "core/query/run_query.h"
#include "core/storage/snapshot.h"
#include "fixtures.h"

namespace tarn {
namespace {

using tarn::testing::BuildIndex;
using tarn::testing::J;

CollectionSchema Schema() {
  CollectionSchema s;
  s.name = "f";
  s.fields.push_back(FieldSchema{"tag", DataType::kInt64, true, std::nullopt});
  s.fields.push_back(FieldSchema{"txt", DataType::kString, true, std::nullopt});
  s.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, 2, std::nullopt});
  return s;
}

Doc D(const std::string& id, std::optional<json::Value> tag, std::optional<std::string> txt,
      DenseF32 v = {1, 0}) {
  Doc d;
  d.id = id;
  if (tag) d.fields.Set("tag", std::move(*tag));
  if (txt) d.fields.Set("txt", json::Value(*txt));
  d.vectors.Set("v", std::move(v));
  return d;
}

// The documents of the equality pre-filter, as (id, txt) pairs, sorted.
std::vector<std::pair<std::string, std::string>> Allowed(const CollectionEngine& e,
                                                         const char* eq) {
  query::Query q;
  q.field_name = "v";
  q.filter.emplace();
  const json::Value map = J(eq);
  for (const auto& [k, v] : map.as_object()) q.filter->Set(k, v);
  std::optional<vec::AllowedSlots> allowed = query::internal::AllowedByIndexes(e, q);
  EXPECT_TRUE(allowed.has_value()) << eq;
  std::vector<std::pair<std::string, std::string>> out;
  if (!allowed) return out;
  for (Slot s : e.order()) {
    if (!allowed->Has(s)) continue;
    const json::Value* t = e.fields(s).Find("txt");
    out.emplace_back(e.id(s), t && t->is_string() ? t->as_string() : "");
  }
  std::sort(out.begin(), out.end());
  return out;
}

query::Query Text(std::optional<std::string> query, std::optional<std::string> match = {},
                  const char* param = nullptr) {
  query::Query q;
  q.field_name = "txt";
  q.fts = query::FtsRequest{std::move(query), std::move(match)};
  if (param) q.param = J(param);
  return q;
}

// (id, txt) of each result, in order.
std::vector<std::pair<std::string, std::string>> Found(const std::vector<Doc>& docs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Doc& d : docs) {
    const json::Value* t = d.fields.Find("txt");
    out.emplace_back(d.id, t && t->is_string() ? t->as_string() : "");
  }
  return out;
}
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each step checks the equality pre-filter, the full-text results and the index counts together,
// so that an entry left behind or lost for one of the documents sharing an id shows up in one of
// them.
TEST(FieldIndexUpkeep, DocumentsSharingAnIdKeepTheirOwnEntries) {
  CollectionEngine e(Schema());
  BuildIndex(e, "tag", R"({"type":10})");
  BuildIndex(e, "txt", R"({"type":11})");
  // Two documents share the id A, and each one is indexed with its own text. Allowed sorts equal
  // ids by text, so both A entries can be expected in a fixed order.
  e.Insert({D("A", J("1"), "apple pie"), D("A", J("1"), "apple tart"), D("B", J("2"), "pie")});
  EXPECT_EQ(Allowed(e, R"({"tag":1})"), (Pairs{{"A", "apple pie"}, {"A", "apple tart"}}));

  // Upsert replaces the first A only: the second still holds 1 and its text.
  e.Upsert({D("A", J("2"), "banana")});
  // Only the first A's entry under tag 1 is gone; the second A keeps it.
  EXPECT_EQ(Allowed(e, R"({"tag":1})"), (Pairs{{"A", "apple tart"}}));
  EXPECT_EQ(Allowed(e, R"({"tag":2})"), (Pairs{{"A", "banana"}, {"B", "pie"}}));
  EXPECT_EQ(Found(query::RunQuery(e, Text("apple"), 10, 2)), (Pairs{{"A", "apple tart"}}));
  EXPECT_EQ(Found(query::RunQuery(e, Text("banana"), 10, 2)), (Pairs{{"A", "banana"}}));
  // Three documents hold text: both A documents and B. The Upsert replaced an entry; it did not
  // add one.
  EXPECT_EQ(e.field_indexes().fts("txt")->doc_count(), 3u);

  // Update moves a value; a field set to null is indexed under null; a
  // string field set to a number leaves the full-text index.
  e.Update({D("B", J("null"), std::nullopt)});
  // The Update left txt unset, and B still shows "pie", so Update changes only the fields it
  // carries.
  EXPECT_EQ(Allowed(e, R"({"tag":null})"), (Pairs{{"B", "pie"}}));
  Doc not_text;
  not_text.id = "B";
  not_text.fields.Set("txt", json::Value(5));
  // not_text has no tag, so B stays under null. That is the single key counted after the delete
  // below.
  e.Update({not_text});
  // B's text is now the number 5. It has left the full-text index, so "pie" no longer finds B.
  EXPECT_TRUE(query::RunQuery(e, Text("pie"), 10, 2).empty());

  // Deleting A removes both documents with that id, along with every index entry they held.
  e.Delete({"A"});
  EXPECT_TRUE(Allowed(e, R"({"tag":1})").empty());
  EXPECT_TRUE(Allowed(e, R"({"tag":2})").empty());
  EXPECT_EQ(e.field_indexes().inverted("tag")->key_count(), 1u);  // only null is left
  // Nothing is left in the full-text index: B's text became a number, and both A documents are
  // gone.
  EXPECT_EQ(e.field_indexes().fts("txt")->doc_count(), 0u);
}

// Equality keys keep the JSON kind of the value. 5 and 5.0 are different keys, while objects
// inside arrays match whatever their key order. The document "none" has no tag, so it falls under
// no key.
TEST(FieldIndexUpkeep, ValuesKeepTheirKind) {
  CollectionEngine e(Schema(), {D("i", J("5"), "a"), D("f", J("5.0"), "b"),
                                D("arr", J("[1,{\"y\":1,\"x\":2}]"), "c"), D("none", {}, "d")});
  // The index is built over documents that the constructor already stored, and the range flag is
  // kept on it.
  BuildIndex(e, "tag", R"({"type":10,"enable_range_optimization":true})");
  EXPECT_TRUE(e.field_indexes().inverted("tag")->range_enabled());
  EXPECT_EQ(Allowed(e, R"({"tag":5})"), (Pairs{{"i", "a"}}));
  EXPECT_EQ(Allowed(e, R"({"tag":5.0})"), (Pairs{{"f", "b"}}));
  EXPECT_EQ(Allowed(e, R"({"tag":[1,{"x":2,"y":1}]})"), (Pairs{{"arr", "c"}}));
  EXPECT_TRUE(Allowed(e, R"({"tag":7})").empty());
  // A field of the map without an index: no allowed set at all.
  query::Query q;
  q.filter.emplace();
  q.filter->Set("tag", J("5"));
  q.filter->Set("txt", J("\"a\""));
  // tag is indexed but txt is not. The whole map then yields no allowed set, not a partial one.
  EXPECT_FALSE(query::internal::AllowedByIndexes(e, q).has_value());
}

TEST(FieldIndexCreate, AFailedCallChangesNothing) {
  CollectionEngine e(Schema(), {D("a", J("1"), "x")});
  for (const char* map : {R"({"type":10})", R"({"type":11})"}) {
    // A column that does not exist fails the same way for both index maps and leaves no index
    // behind.
    const Status st = vec::CreateIndex(e, "nope", J(map), 0);
    EXPECT_EQ(st.message(), "column not found for build_index: nope");
    EXPECT_TRUE(e.field_indexes().empty()) << map;
  }
  // Spelled as strings, the types are recorded but build nothing.
  BuildIndex(e, "txt", R"({"type":"fts"})");
  BuildIndex(e, "tag", R"({"type":"invert"})");
  EXPECT_TRUE(e.field_indexes().empty());
  // The recorded parameters gain built and concurrency next to the type, as it was spelled.
  EXPECT_EQ(json::ToCompact(*e.schema().FindField("txt")->index_param),
            R"({"built":true,"concurrency":0,"type":"fts"})");

  // The recorded map gains a tokenizer key copied from tokenizer_name, and the built index reports
  // that tokenizer.
  BuildIndex(e, "txt", R"({"type":11,"tokenizer_name":"whitespace","filters":["lowercase"]})");
  EXPECT_EQ(json::ToCompact(*e.schema().FindField("txt")->index_param),
            R"({"built":true,"concurrency":0,"filters":["lowercase"],"tokenizer":"whitespace",)"
            R"("tokenizer_name":"whitespace","type":11})");
  EXPECT_EQ(e.field_indexes().fts("txt")->tokenizer(), "whitespace");
}

TEST(FullTextQuery, IndexedAndUnindexedPaths) {
  CollectionEngine e(
      Schema(), {D("c", {}, "fast vector db"), D("a", {}, "slow vector db"),
                 D("b", {}, "fast fast db"), D("n", {}, std::nullopt), D("z", J("1"), "vector")});
  // No index: term-match counts in storage order.
  EXPECT_EQ(Found(query::RunQuery(e, Text("+fast vector"), 10, 2)),
            (Pairs{{"c", "fast vector db"}, {"b", "fast fast db"}}));
  // On the unindexed path the quoted phrase finds nothing.
  EXPECT_EQ(Found(query::RunQuery(e, Text("\"db fast\""), 10, 2)), Pairs{});
  // A query made only of an excluded term returns nothing, on this path and on the indexed one.
  EXPECT_EQ(Found(query::RunQuery(e, Text("-slow"), 10, 2)), Pairs{});

  // Built over the same documents, the index now answers the same query strings differently.
  BuildIndex(e, "txt", R"({"type":11})");
  // "+" makes every term required on the indexed path.
  EXPECT_EQ(Found(query::RunQuery(e, Text("+fast vector"), 10, 2)),
            (Pairs{{"c", "fast vector db"}}));
  EXPECT_EQ(Found(query::RunQuery(e, Text("-slow"), 10, 2)), Pairs{});
  // Equal scores in id order (storage order is c, a, b); the equality map
  // and the filter apply.
  EXPECT_EQ(Found(query::RunQuery(e, Text(std::nullopt, "db"), 10, 2)),
            (Pairs{{"a", "slow vector db"}, {"b", "fast fast db"}, {"c", "fast vector db"}}));
  query::Query eq = Text("vector");
  eq.filter.emplace();
  eq.filter->Set("tag", J("1"));
  // Only z carries tag 1, so the equality map leaves z alone from the three vector documents.
  EXPECT_EQ(Found(query::RunQuery(e, eq, 10, 2)), (Pairs{{"z", "vector"}}));
  query::Query expr = Text("vector");
  expr.filter_expr = "id != 'z'";
  // The filter expression drops z, leaving c and a as the two documents that contain vector.
  EXPECT_EQ(query::RunQuery(e, expr, 10, 2).size(), 2u);
  // The operator of a match string.
  EXPECT_EQ(
      query::RunQuery(e, Text(std::nullopt, "fast slow", R"({"operator":"and"})"), 10, 2).size(),
      0u);
  EXPECT_EQ(
      query::RunQuery(e, Text(std::nullopt, "fast slow", R"({"operator":"or"})"), 10, 2).size(),
      3u);
}

// Two full-text lists are fused by reciprocal rank. "red" finds a and c, "apple" finds a and b, so
// three distinct documents come out.
TEST(FullTextQuery, FusionGetsRealResults) {
  CollectionEngine e(Schema(), {D("a", {}, "red apple", {1, 0}), D("b", {}, "green apple", {0, 1}),
                                D("c", {}, "red car", {0.5, 0.5})});
  BuildIndex(e, "txt", R"({"type":11})");
  query::FusionRequest req;
  req.rrf = true;
  req.topk = 3;
  req.queries.push_back({Text("red"), 1.0, 20});
  req.queries.push_back({Text("apple"), 1.0, 20});
  const std::vector<Doc> fused = query::FuseQueries(e, req, 2);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].id, "a");  // found by both
  // a ranks first in both lists, since ties go by id. Its fused score is therefore two equal
  // first-place shares: 1/61 + 1/61 = 2/61.
  EXPECT_DOUBLE_EQ(*fused[0].score, 2.0 / 61);
}

TEST(EqualityPrefilter, SteersTheGraphSearchAndSurvivesDropIndex) {
  // 400 documents near (1, 0); the four tagged 1 lie far away. A graph
  // search of breadth 8 finds them only when the allowed set guides it.
  std::vector<Doc> docs;
  for (int i = 0; i < 400; ++i) {
    // i % 100 == 7 holds for i = 7, 107, 207 and 307. That gives four tagged documents, placed at
    // x = -1, away from the query point.
    const bool tagged = i % 100 == 7;
    docs.push_back(D("d" + std::to_string(i), J(tagged ? "1" : "0"), std::nullopt,
                     tagged ? DenseF32{-1.0f, float(i) / 400} : DenseF32{1.0f, float(i) / 400}));
  }
  CollectionEngine e(Schema(), docs);
  // The graph index on v that the hnsw query parameter below searches.
  BuildIndex(e, "v", R"({"type":1,"m":8,"metric_type":2})");
  query::Query q;
  q.field_name = "v";
  q.vector = std::vector<double>{1, 0};
  q.param = J(R"({"type":"hnsw","ef":8})");
  q.filter.emplace();
  q.filter->Set("tag", J("1"));
  // With no index on tag there is no allowed set; the loop below confirms fewer than four hits
  // come back.
  const size_t without = query::RunQuery(e, q, 4, 2).size();
  BuildIndex(e, "tag", R"({"type":10})");
  EXPECT_EQ(query::RunQuery(e, q, 4, 2).size(), 4u);
  EXPECT_LT(without, 4u);
  ASSERT_TRUE(vec::DropIndex(e, "tag").ok());
  // After the tag index is dropped, the same query still returns all four tagged documents.
  EXPECT_EQ(query::RunQuery(e, q, 4, 2).size(), 4u);
}

// ---- Snapshot files ----

class FieldIndexFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the directory was not made; the test stops then.
    dir_ = tarn::testing::MakeTempDir("tarn_fields_");
    ASSERT_FALSE(dir_.empty());
  }
  // Any error while removing the directory is ignored, so teardown never fails a test.
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  std::string Path(const char* name) const { return fs::JoinPath(dir_, name); }

  // A checkpointed collection with both indexes, documents sharing an id,
  // and writes after the builds.
  void MakeCollection() {
    CollectionEngine e(Schema(), {D("A", J("1"), "apple pie"), D("A", J("1"), "apple tart"),
                                  D("B", J("2"), "pie crust")});
    BuildIndex(e, "tag", R"({"type":10})");
    BuildIndex(e, "txt", R"({"type":11})");
    // The Upsert and Insert come after both builds. The files must hold their upkeep, not just the
    // state at build time.
    e.Upsert({D("A", J("2"), "banana")});
    e.Insert({D("C", J("1"), "pie pie")});
    // The checkpoint writes the collection, both index files included, into dir_.
    ASSERT_TRUE(storage::Checkpoint(dir_, e).ok());
  }
  std::unique_ptr<CollectionEngine> Load() {
    Result<storage::LoadResult> r = storage::LoadCollection(dir_, false);
    EXPECT_TRUE(r.ok()) << r.status().message();
    // A failed load is reported by the EXPECT above, and yields nullptr for the caller to assert
    // on.
    return r.ok() ? std::move(r.value().engine) : nullptr;
  }
  // What the indexes answer: pre-filter sets and full-text rankings.
  std::string Answers(const CollectionEngine& e) {
    std::string out;
    for (const char* eq : {R"({"tag":1})", R"({"tag":2})"}) {
      for (const auto& [id, txt] : Allowed(e, eq)) out += id + ":" + txt + ",";
      out += "|";
    }
    for (const char* text : {"pie", "apple", "banana tart"}) {
      for (const Doc& d : query::RunQuery(e, Text(text), 10, 2)) {
        // The score is printed as compact JSON, so a difference in any printed digit makes the
        // comparison fail.
        out += d.id + ":" + json::ToCompact(json::Value(*d.score)) + ",";
      }
      out += "|";
    }
    return out;
  }

  std::string dir_;
};

TEST_F(FieldIndexFilesTest, RoundTripKeepsEveryAnswer) {
  MakeCollection();
  std::unique_ptr<CollectionEngine> e = Load();
  ASSERT_NE(e, nullptr);
  const std::string before = Answers(*e);
  // After MakeCollection, tag 1 is held by the surviving A, which has "apple tart", and by C.
  EXPECT_NE(before.find("A:apple tart,C:pie pie,|"), std::string::npos) << before;
  std::string text;
  // The file is pretty-printed. For each key it lists ids, not slots: A for key 1 (from the second
  // A) and A for key 2 (from the upserted one).
  ASSERT_TRUE(fs::ReadFile(Path("inverted_indexes.json"), &text).ok());
  EXPECT_EQ(text,
            "{\n  \"tag\": {\n    \"eq_map\": {\n      \"\\u00021\": [\n        \"A\",\n"
            "        \"C\"\n      ],\n      \"\\u00022\": [\n        \"A\",\n        \"B\"\n"
            "      ]\n    },\n    \"range_enabled\": false\n  }\n}");
  // Checkpoint the loaded engine again: the same answers come back.
  ASSERT_TRUE(storage::Checkpoint(dir_, *e).ok());
  EXPECT_EQ(Answers(*Load()), before);
}

TEST_F(FieldIndexFilesTest, AFileThatDoesNotLoadIsRebuiltOnItsOwn) {
  MakeCollection();
  const std::string want = Answers(*Load());
  for (const char* name : {"inverted_indexes.json", "fts_indexes.json"}) {
    std::string saved;
    ASSERT_TRUE(fs::ReadFile(Path(name), &saved).ok());
    // Three kinds of damage: text that is not JSON, JSON with a field's entry cut short, and an
    // empty file. Each time the load must rebuild that index from the documents and give the same
    // answers.
    for (const char* damage : {"{not json", "{\"tag\": {\"eq_map\": {}}}", ""}) {
      ASSERT_TRUE(storage::WriteAtomic(Path(name), damage, false).ok());
      std::unique_ptr<CollectionEngine> e = Load();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(Answers(*e), want) << name << " " << damage;
    }
    // A missing file is rebuilt the same way.
    ASSERT_TRUE(fs::RemoveFile(Path(name)).ok());
    EXPECT_EQ(Answers(*Load()), want) << name << " missing";
    // The saved file is put back, so only one of the two files is ever damaged at a time.
    ASSERT_TRUE(storage::WriteAtomic(Path(name), saved, false).ok());
  }
  // A read error other than a missing file fails the load.
  ASSERT_TRUE(fs::RemoveFile(Path("fts_indexes.json")).ok());
  // A directory put where the file should be gives a read error that is not "missing".
  ASSERT_EQ(mkdir(Path("fts_indexes.json").c_str(), 0755), 0);
  Result<storage::LoadResult> r = storage::LoadCollection(dir_, false);
  ASSERT_FALSE(r.ok());
  // rfind at position 0 checks that the message starts with this prefix.
  EXPECT_EQ(r.status().message().rfind("read fts_indexes.json failed: ", 0), 0u)
      << r.status().message();
}

// With no index built, the checkpoint writes neither index file.
TEST_F(FieldIndexFilesTest, NoFilesWithoutIndexes) {
  CollectionEngine e(Schema(), {D("a", J("1"), "x")});
  ASSERT_TRUE(storage::Checkpoint(dir_, e).ok());
  EXPECT_FALSE(fs::Exists(Path("inverted_indexes.json")));
  EXPECT_FALSE(fs::Exists(Path("fts_indexes.json")));
}

}  // namespace
}  // namespace tarn
