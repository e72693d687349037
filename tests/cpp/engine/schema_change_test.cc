// Column changes and maintenance on the slot store: defaults, the checks in
// order (a failed call changes nothing), the undo of every change, the
// scalar and full-text indexes following their column, and compaction,
// sorting and pruning keeping every structure that follows document order.
#include "core/engine/schema_change.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/encodings.h"
#include "core/model/json_forms.h"
#include "core/query/field_search.h"
#include "core/query/run_query.h"
#include "fixtures.h"

namespace tarn {
namespace {

using tarn::testing::BuildIndex;
using tarn::testing::Dense;
using tarn::testing::Ids;
using tarn::testing::J;

// An absent value prints as "none", so the tables can expect "no default".
std::string Compact(const std::optional<json::Value>& v) {
  return v ? json::ToCompact(*v) : std::string("none");
}

// Text that parses as JSON after trimming becomes that value, and any other text becomes a JSON
// string of itself. Blank text gives no default. Nesting 128 arrays deep still parses; at 129 the
// whole text falls back to a string.
TEST(ColumnDefaults, ExpressionBecomesJson) {
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const struct {
    std::string text;
    std::string want;  // compact JSON, or "none"
  } cases[] = {
      {"42", "42"},
      {" [1, 2] ", "[1,2]"},
      {"null", "null"},
      {"abc", R"("abc")"},
      {"'quoted'", R"("'quoted'")"},
      {"  \t\n ", "none"},
      {"", "none"},
      {"\u3000 7 \u2028", "7"},  // Unicode white space trims too
      {"[1,", R"("[1,")"},
      {"1 2", R"("1 2")"},
      {"{\"b\": 1, \"a\": [true]}", R"({"a":[true],"b":1})"},
      {deep_ok, deep_ok},
      {too_deep, "\"" + too_deep + "\""},
  };
  for (const auto& c : cases) {
    std::optional<json::Value> got = DefaultFromExpression(c.text);
    // Canonicalize orders object keys, so {"b": 1, "a": [true]} compares as {"a":[true],"b":1}.
    if (got) json::Canonicalize(*got);
    EXPECT_EQ(Compact(got), c.want) << c.text;
  }
}

// Only numeric elements are kept. [1, "x", 2.5] becomes the dense {1, 2.5}, and an object becomes
// a sparse vector of its numeric entries. Any other JSON kind gives an empty dense vector.
TEST(ColumnDefaults, VectorForms) {
  EXPECT_TRUE(VectorFromDefault(J(R"([1, "x", 2.5])")) == StoredVector(DenseF32{1.0f, 2.5f}));
  SparseVector sparse;
  sparse.Set("a", 1.0);
  sparse.Set("c", -2.0);
  EXPECT_TRUE(VectorFromDefault(J(R"({"a": 1, "b": "x", "c": -2})")) == StoredVector(sparse));
  for (const char* other : {"5", "\"s\"", "null", "true"}) {
    EXPECT_TRUE(VectorFromDefault(J(other)) == StoredVector(DenseF32{})) << other;
  }
}

// ---- A collection with something of everything ------------------------------

CollectionSchema Schema() {
  // Two nullable scalar fields, a dense column of length 2, and a sparse column, which has length
  // 0.
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back(FieldSchema{"tag", DataType::kInt64, true, std::nullopt});
  s.fields.push_back(FieldSchema{"txt", DataType::kString, true, std::nullopt});
  s.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, 2, std::nullopt});
  s.vectors.push_back(VectorSchema{"s", DataType::kSparseVectorFp32, 0, std::nullopt});
  return s;
}

// The fields come from a JSON object text. With no vector given, the document has none under "v".
Doc D(const std::string& id, const char* fields, std::optional<DenseF32> v = std::nullopt) {
  Doc d;
  d.id = id;
  const json::Value map = J(fields);
  for (const auto& [k, value] : map.as_object()) d.fields.Set(k, value);
  if (v) d.vectors.Set("v", *v);
  return d;
}

// Documents in every placement: column arrays, beside them (another length,
// sparse, no column), values under names no column has, a repeated id.
std::vector<Doc> Docs() {
  // a holds "extra", which no column has. b holds "new" and, below, a sparse s and a length-2 x. c
  // has a length-3 v, which does not fit the column. a is repeated. d has a numeric txt, a
  // quantised v and a length-1 x.
  std::vector<Doc> docs = {
      D("a", R"({"tag": 1, "txt": "red apple", "extra": 5})", DenseF32{1, 0}),
      D("b", R"({"tag": 2, "txt": "green pear", "new": "orphan"})", DenseF32{0, 1}),
      D("c", R"({"tag": null, "txt": "red pear"})", DenseF32{1, 2, 3}),
      D("a", R"({"tag": 3, "txt": "apple pie"})", DenseF32{2, 2}),
      D("d", R"({"txt": 7})"),
  };
  SparseVector sp;
  sp.Set("k", 0.5);
  docs[1].vectors.Set("s", sp);
  docs[1].vectors.Set("x", DenseF32{9, 9});
  docs[4].vectors.Set("x", DenseF32{3});
  docs[4].vectors.Set("v", vec::QuantizeInt8(DenseF32{0.5f, 0.25f}));
  return docs;
}

// Both field indexes and a graph index on v, over the documents of every placement.
std::unique_ptr<CollectionEngine> Rich() {
  auto e = std::make_unique<CollectionEngine>(Schema(), Docs());
  BuildIndex(*e, "tag", R"({"type":10})");
  BuildIndex(*e, "txt", R"({"type":11})");
  BuildIndex(*e, "v", R"({"type":"hnsw","m":4,"metric_type":1})");
  return e;
}

std::string DocsJson(const CollectionEngine& e) {
  std::string out;
  json::Writer w(&out, false);
  w.BeginArray();
  for (Slot s : e.order()) e.WriteDocJson(w, s);
  w.EndArray();
  return out;
}

// Everything a change could disturb, as text: the schema, the documents,
// the inverted indexes, full-text and vector search results.
std::string State(const CollectionEngine& e) {
  std::string out = SchemaToPretty(e.schema()) + DocsJson(e);
  for (const auto& [field, index] : e.field_indexes().inverted_map()) {
    json::Writer w(&out, false);
    out += "\ninverted " + field + ": ";
    index.Write(w, [&](text::DocRef d) { return e.id(d); });
  }
  for (const auto& [field, index] : e.field_indexes().fts_map()) {
    out += "\nfts " + field + " docs " + std::to_string(index.doc_count()) + ":";
    for (const char* term : {"red", "apple", "pear", "pie", "green"}) {
      query::Query q;
      q.field_name = field;
      q.fts = query::FtsRequest{std::string(term), std::nullopt};
      for (const Doc& d : query::RunQuery(e, q, 10, 2)) out += " " + d.id;
      out += ";";
    }
  }
  // "w" is listed for the changes that add it; a column that does not exist is skipped.
  for (const char* column : {"v", "w", "s"}) {
    if (e.schema().FindVector(column) == nullptr) continue;
    out += std::string("\nquery ") + column + ":";
    for (const Doc& d : query::RunQuery(e, Dense({1.0, 0.0}, std::nullopt, column), 10, 2)) {
      out += " " + d.id;
    }
  }
  return out;
}

ColumnSpec Field(const char* name, DataType t, bool nullable = true) {
  return FieldSchema{name, t, nullable, std::nullopt};
}
ColumnSpec Vector(const char* name, DataType t, uint32_t dim) {
  return VectorSchema{name, t, dim, std::nullopt};
}

// One named change, applied to an engine. It returns the SchemaChange that RevertSchemaChange
// takes to undo it.
struct Change {
  const char* what;
  std::function<Result<SchemaChange>(CollectionEngine&)> run;
};

std::vector<Change> Changes() {
  return {
      {"add field with default",
       [](CollectionEngine& e) { return AddColumn(e, Field("n", DataType::kInt64), "7"); }},
      {"add field named like orphan values",
       [](CollectionEngine& e) { return AddColumn(e, Field("extra", DataType::kInt64), "1"); }},
      {"add field without default",
       [](CollectionEngine& e) { return AddColumn(e, Field("n", DataType::kInt64), " "); }},
      {"add vector absorbing side vectors",
       [](CollectionEngine& e) { return AddColumn(e, Vector("x", DataType::kVectorFp32, 2), ""); }},
      {"add vector with default of another length",
       [](CollectionEngine& e) {
         // The default has length 2 while the column has length 3.
         return AddColumn(e, Vector("w", DataType::kVectorFp32, 3), "[1, 2]");
       }},
      {"add sparse with default",
       [](CollectionEngine& e) {
         return AddColumn(e, Vector("w", DataType::kSparseVectorFp32, 0), R"({"q": 1})");
       }},
      {"drop indexed field", [](CollectionEngine& e) { return DropColumn(e, "txt"); }},
      {"drop vector column", [](CollectionEngine& e) { return DropColumn(e, "v"); }},
      {"drop sparse column", [](CollectionEngine& e) { return DropColumn(e, "s"); }},
      {"rename indexed field onto orphan values",
       [](CollectionEngine& e) { return AlterColumn(e, "txt", "new", ColumnSpec()); }},
      {"rename field to extra",
       [](CollectionEngine& e) { return AlterColumn(e, "tag", "extra", ColumnSpec()); }},
      {"rename vector column onto side vectors",
       [](CollectionEngine& e) { return AlterColumn(e, "v", "x", ColumnSpec()); }},
      {"retype field and rename",
       [](CollectionEngine& e) {
         return AlterColumn(e, "tag", "t2", Field("ignored", DataType::kDouble, false));
       }},
      {"retype vector and change its length",
       [](CollectionEngine& e) {
         // After these deletes, only c's length-3 vector and d's quantised one are left in v.
         e.Delete({"a", "b"});  // only the 3-long and quantised vectors are left
         return AlterColumn(e, "v", "", Vector("", DataType::kVectorFp16, 3));
       }},
      {"sparse column gets a length",
       [](CollectionEngine& e) {
         // A sparse column is given a length and a new type, and is renamed at the same time.
         return AlterColumn(e, "s", "s2", Vector("", DataType::kSparseVectorFp16, 4));
       }},
  };
}

TEST(SchemaChange, EveryChangeIsUndoneWhole) {
  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CollectionEngine> e = Rich();
    // Some changes set the stage first; the undo goes back to that.
    std::unique_ptr<CollectionEngine> staged = Rich();
    Result<SchemaChange> change = c.run(*e);
    ASSERT_TRUE(change.ok()) << change.status().Display();
    // The staged engine gets the same deletes the change made before it ran, so before is the
    // state the undo must return to.
    if (std::string(c.what) == "retype vector and change its length") staged->Delete({"a", "b"});
    const std::string before = State(*staged);
    // Every change has to alter the state, or the undo would prove nothing.
    EXPECT_NE(State(*e), before);
    RevertSchemaChange(*e, std::move(change.value()));
    EXPECT_EQ(State(*e), before);
    // The engine goes on as one that never changed.
    e->Upsert({D("b", R"({"tag": 9, "txt": "red plum", "new": 1})", DenseF32{3, 3})});
    staged->Upsert({D("b", R"({"tag": 9, "txt": "red plum", "new": 1})", DenseF32{3, 3})});
    EXPECT_EQ(State(*e), State(*staged));
  }
}

// After a change, the engine answers as one built afresh from its documents
// and schema (with the same indexes built) does.
TEST(SchemaChange, ChangedEngineMatchesAFreshOne) {
  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CollectionEngine> e = Rich();
    ASSERT_TRUE(c.run(*e).ok());
    std::vector<Doc> docs;
    // DocAt copies each document in storage order, so the fresh engine starts with the same
    // documents in the same order.
    for (size_t i = 0; i < e->count(); ++i) docs.push_back(e->DocAt(i));
    CollectionEngine fresh(e->schema(), std::move(docs));
    // Only the field indexes the changed engine has are rebuilt, each with the map its kind uses.
    for (const auto& [field, index] : e->field_indexes().inverted_map()) {
      BuildIndex(fresh, field, R"({"type":10})");
    }
    for (const auto& [field, index] : e->field_indexes().fts_map()) {
      BuildIndex(fresh, field, R"({"type":11})");
    }
    EXPECT_EQ(State(*e), State(fresh));
  }
}

TEST(SchemaChange, ColumnsFillFromTheirDefault) {
  CollectionEngine e(Schema(), Docs());
  ASSERT_TRUE(AddColumn(e, Field("n", DataType::kInt64), "7").ok());
  // 'q' is not JSON, so the default is the string "'q'", quotes included.
  ASSERT_TRUE(AddColumn(e, Field("extra", DataType::kString), "'q'").ok());
  // [1, "x", 2] keeps only its numbers, {1, 2}. That is shorter than the column's 3, yet every
  // document still reads it back.
  ASSERT_TRUE(AddColumn(e, Vector("w", DataType::kVectorFp32, 3), R"([1, "x", 2])").ok());
  for (size_t i = 0; i < e.count(); ++i) {
    const Doc d = e.DocAt(i);
    EXPECT_EQ(json::ToCompact(*d.fields.Find("n")), "7");
    EXPECT_TRUE(*d.vectors.Find("w") == StoredVector(DenseF32{1, 2}));
  }
  // A value already held under the name stays.
  EXPECT_EQ(json::ToCompact(*e.DocAt(0).fields.Find("extra")), "5");
  EXPECT_EQ(json::ToCompact(*e.DocAt(1).fields.Find("extra")), "\"'q'\"");
  EXPECT_EQ(e.schema().fields.back().name, "extra");
  EXPECT_EQ(e.schema().vectors.back().dimension, 3u);
  // Side vectors that fit the new column move into its arrays.
  ASSERT_TRUE(AddColumn(e, Vector("x", DataType::kVectorFp32, 2), "").ok());
  EXPECT_TRUE(e.column("x")->has_f32(e.slot_at(1)));
  EXPECT_TRUE(*e.DocAt(4).vectors.Find("x") == StoredVector(DenseF32{3}));
}

TEST(SchemaChange, ChecksFailInOrderAndChangeNothing) {
  const struct {
    const char* what;
    std::function<Result<SchemaChange>(CollectionEngine&)> run;
    std::string want;
  } cases[] = {
      {"no schema", [](CollectionEngine& e) { return AddColumn(e, ColumnSpec(), "1"); },
       "invalid argument: add_column requires a FieldSchema or VectorSchema"},
      {"vector type as field",
       [](CollectionEngine& e) { return AddColumn(e, Field("tag", DataType::kVectorFp32), ""); },
       "invalid argument: field column data_type must be scalar"},
      {"field exists as vector",
       [](CollectionEngine& e) { return AddColumn(e, Field("v", DataType::kInt32), ""); },
       "invalid argument: column already exists: v"},
      {"scalar type as vector",
       [](CollectionEngine& e) { return AddColumn(e, Vector("v", DataType::kInt32, 2), ""); },
       "invalid argument: vector column data_type must be vector"},
      {"dense without length",
       [](CollectionEngine& e) { return AddColumn(e, Vector("v", DataType::kVectorFp32, 0), ""); },
       "invalid argument: dense vector column dimension must be > 0"},
      {"vector exists",
       [](CollectionEngine& e) {
         return AddColumn(e, Vector("tag", DataType::kVectorInt8, 2), "");
       },
       "invalid argument: column already exists: tag"},
      {"drop unknown", [](CollectionEngine& e) { return DropColumn(e, "extra"); },
       "not found: column not found for drop_column: extra"},
      {"rename onto a column",
       [](CollectionEngine& e) { return AlterColumn(e, "nope", "v", ColumnSpec()); },
       "invalid argument: rename target already exists: v"},
      {"scalar length",
       [](CollectionEngine& e) {
         return AlterColumn(e, "tag", "", Vector("", DataType::kInt32, 4));
       },
       "invalid argument: scalar alter_column does not support dimension update"},
      {"scalar to vector",
       [](CollectionEngine& e) {
         return AlterColumn(e, "tag", "t2", Field("", DataType::kVectorFp32));
       },
       "invalid argument: cannot change scalar field to vector type"},
      {"string values to bool",
       [](CollectionEngine& e) { return AlterColumn(e, "txt", "t2", Field("", DataType::kBool)); },
       "invalid argument: existing doc value incompatible with new type for field: txt"},
      {"float value to int",
       [](CollectionEngine& e) {
         // b's tag becomes 1.5 before the alter runs; the same engine below is given this update
         // too.
         e.Update({D("b", R"({"tag": 1.5})")});
         return AlterColumn(e, "tag", "t2", Field("", DataType::kInt32));
       },
       "invalid argument: existing doc value incompatible with new type for field: tag"},
      {"unknown column", [](CollectionEngine& e) { return AlterColumn(e, "w", "", ColumnSpec()); },
       "not found: vector column not found: w"},
      {"vector to scalar",
       [](CollectionEngine& e) { return AlterColumn(e, "v", "", Field("", DataType::kString)); },
       "invalid argument: cannot change vector column to scalar type"},
      // The new type is checked before the length, which then fails: the
      // type must not stay.
      {"length mismatch",
       [](CollectionEngine& e) {
         return AlterColumn(e, "v", "v2", Vector("", DataType::kVectorFp16, 8));
       },
       "invalid argument: existing doc vector dimension mismatch for column: v"},
      {"sparse vector in a dense column",
       [](CollectionEngine& e) {
         // b's sparse vector cannot stay in a dense column.
         return AlterColumn(e, "s", "", Vector("", DataType::kVectorFp32, 2));
       },
       "invalid argument: existing doc vector incompatible for column: s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CollectionEngine> e = Rich();
    std::unique_ptr<CollectionEngine> same = Rich();
    if (std::string(c.what) == "float value to int") same->Update({D("b", R"({"tag": 1.5})")});
    Result<SchemaChange> got = c.run(*e);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().Display(), c.want);
    EXPECT_EQ(State(*e), State(*same));
  }
}

TEST(SchemaChange, TypeAndLengthChanges) {
  CollectionEngine e(Schema(), {D("i", R"({"tag": 5})"), D("n", R"({"tag": null})")});
  // Integers and null pass an integer type; a float passes FLOAT.
  ASSERT_TRUE(AlterColumn(e, "tag", "", Field("", DataType::kUint32, false)).ok());
  EXPECT_EQ(e.schema().fields[0].data_type, DataType::kUint32);
  EXPECT_FALSE(e.schema().fields[0].nullable);
  // After this Update, i's tag is -1.5, and FLOAT accepts it.
  e.Update({D("i", R"({"tag": -1.5})")});
  ASSERT_TRUE(AlterColumn(e, "tag", "", Field("", DataType::kFloat)).ok());
  // The same name is no rename; an alter with nothing to change succeeds.
  ASSERT_TRUE(AlterColumn(e, "tag", "tag", ColumnSpec()).ok());
  EXPECT_EQ(e.schema().fields[0].name, "tag");

  // Quantised vectors are not checked against the new length; they go
  // beside the column, which takes the vectors of the new length.
  CollectionEngine v(Schema(), Docs());
  // Both a documents and b are deleted, which leaves c with a length-3 vector and d with a
  // quantised one.
  v.Delete({"a", "b"});
  ASSERT_TRUE(AlterColumn(v, "v", "", Vector("", DataType::kVectorFp32, 3)).ok());
  EXPECT_EQ(v.schema().vectors[0].dimension, 3u);
  // c (slot 0) has a vector of the new length, so it goes into the column arrays.
  EXPECT_TRUE(v.column("v")->has_f32(v.slot_at(0)));
  // d's quantised vector is kept as it was, as DenseInt8.
  EXPECT_TRUE(std::holds_alternative<DenseInt8>(*v.DocAt(1).vectors.Find("v")));
}

// ---- Indexes follow their column --------------------------------------------

std::vector<std::string> Equal(const CollectionEngine& e, const char* field, const char* value) {
  query::Query q;
  q.field_name = "v";
  q.filter.emplace();
  q.filter->Set(field, J(value));
  std::optional<vec::AllowedSlots> allowed = query::internal::AllowedByIndexes(e, q);
  std::vector<std::string> out;
  if (!allowed) return {"unindexed"};
  for (Slot s : e.order()) {
    if (allowed->Has(s)) out.push_back(std::string(e.id(s)));
  }
  return out;
}

std::vector<std::string> Text(const CollectionEngine& e, const char* field, const char* text) {
  query::Query q;
  q.field_name = field;
  q.fts = query::FtsRequest{std::string(text), std::nullopt};
  return Ids(query::RunQuery(e, q, 10, 2));
}

using Strings = std::vector<std::string>;

TEST(SchemaChange, FieldIndexesFollowTheirColumn) {
  std::unique_ptr<CollectionEngine> e = Rich();
  // Dropping the column takes its full-text index with it.
  ASSERT_TRUE(DropColumn(*e, "txt").ok());
  EXPECT_EQ(e->field_indexes().fts("txt"), nullptr);
  EXPECT_TRUE(Text(*e, "txt", "red").empty());
  // The default "\"red\"" is a JSON string, and every document takes it.
  ASSERT_TRUE(AddColumn(*e, Field("txt", DataType::kString), "\"red\"").ok());
  // Unindexed now: every document matches by its new value, none by an old one.
  EXPECT_EQ(Text(*e, "txt", "red"), Strings({"a", "b", "c", "a", "d"}));

  // A rename carries the index; values already under the new name join it.
  ASSERT_TRUE(AlterColumn(*e, "tag", "new", ColumnSpec()).ok());
  EXPECT_EQ(e->field_indexes().inverted("tag"), nullptr);
  EXPECT_EQ(Equal(*e, "new", "2"), Strings({"b"}));
  EXPECT_EQ(Equal(*e, "new", "\"orphan\""), Strings());  // overwritten by b's tag
  // tag, now an unindexed name, gives no allowed set.
  EXPECT_EQ(Equal(*e, "tag", "2"), Strings({"unindexed"}));
  ASSERT_TRUE(AddColumn(*e, Field("tag", DataType::kInt64), "2").ok());
  EXPECT_EQ(Equal(*e, "tag", "2"), Strings({"unindexed"}));  // no stale postings

  std::unique_ptr<CollectionEngine> r = Rich();
  ASSERT_TRUE(AlterColumn(*r, "txt", "new", ColumnSpec()).ok());
  // b's "orphan" under new is overwritten by its text, so "pear" finds b ("green pear") and c.
  EXPECT_EQ(Text(*r, "new", "pear"), Strings({"b", "c"}));
  EXPECT_TRUE(Text(*r, "txt", "pear").empty());
  // Four documents hold text: a, b, c and the second a. d's value is the number 7.
  EXPECT_EQ(r->field_indexes().fts("new")->doc_count(), 4u);
}

// ---- Maintenance ---------------------------------------------------------------

TEST(Maintenance, CompactionKeepsTheLastOfEachIdInPlace) {
  std::unique_ptr<CollectionEngine> e = Rich();
  // A second b is added at the end, so two ids now repeat.
  e->Insert({D("b", R"({"tag": 8, "txt": "late pear"})", DenseF32{5, 5})});
  // The first a and the first b are removed, which gives 2.
  EXPECT_EQ(e->CompactDocs(), 2u);
  // Survivors keep their relative places: a,b,c,a,d,b becomes c,a,d,b.
  EXPECT_EQ(Ids(*e), Strings({"c", "a", "d", "b"}));
  EXPECT_EQ(json::ToCompact(*e->Get("a")->fields.Find("tag")), "3");
  EXPECT_EQ(Equal(*e, "tag", "1"), Strings());
  EXPECT_EQ(Equal(*e, "tag", "8"), Strings({"b"}));
  // c, a and b hold text; d's is a number. pear is in c ("red pear") and b ("late pear"), so df =
  // 2.
  EXPECT_EQ(e->field_indexes().fts("txt")->doc_count(), 3u);
  EXPECT_EQ(e->field_indexes().fts("txt")->df("pear"), 2u);
  // Nothing repeats any more, so a second compaction removes nothing.
  EXPECT_EQ(e->CompactDocs(), 0u);
  std::vector<Doc> docs;
  for (size_t i = 0; i < e->count(); ++i) docs.push_back(e->DocAt(i));
  CollectionEngine fresh(e->schema(), std::move(docs));
  BuildIndex(fresh, "tag", R"({"type":10})");
  BuildIndex(fresh, "txt", R"({"type":11})");
  EXPECT_EQ(State(*e), State(fresh));
}

TEST(Maintenance, SortIsStableByIdBytes) {
  CollectionSchema s = Schema();
  CollectionEngine e(
      s, {D("b", "{}"), D("ab", R"({"tag": 1})"), D("a", "{}"), D("ab", R"({"tag": 2})"),
          D("\xc3\xa9", "{}"), D("z", "{}"), D("abcdefgh1", "{}"), D("abcdefgh", "{}"),
          D("abcdefgh\x01", "{}"), D("", "{}")});
  e.SortById();
  // Ids compare as bytes. '\x01' sorts before '1', and 0xC3 sorts after 'z'. The two "ab"
  // documents keep their insertion order.
  EXPECT_EQ(Ids(e), Strings({"", "a", "ab", "ab", "abcdefgh", "abcdefgh\x01", "abcdefgh1", "b", "z",
                             "\xc3\xa9"}));
  EXPECT_EQ(json::ToCompact(*e.DocAt(2).fields.Find("tag")), "1");
  EXPECT_EQ(json::ToCompact(*e.Get("ab")->fields.Find("tag")), "1");  // still the first
  // Longer than the insertion-sort range and already partly ordered.
  CollectionEngine many(s);
  // i runs from 39 down to 0, which gives 40 ids k0 to k12 with repeats. In byte order "k10" sorts
  // before "k2".
  for (int i = 40; i-- > 0;) many.Insert({D("k" + std::to_string(i % 13), "{}")});
  many.SortById();
  Strings ids = Ids(many);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.size(), 40u);
}

TEST(Maintenance, PruneRemovesValuesOfNoColumn) {
  std::unique_ptr<CollectionEngine> e = Rich();
  // extra (a), new (b) and the vectors "x" (b, d).
  EXPECT_EQ(e->PruneOrphanColumns(), 4u);
  for (size_t i = 0; i < e->count(); ++i) {
    const Doc d = e->DocAt(i);
    EXPECT_EQ(d.fields.Find("extra"), nullptr);
    EXPECT_EQ(d.fields.Find("new"), nullptr);
    EXPECT_EQ(d.vectors.Find("x"), nullptr);
  }
  // Values beside a column (another length, sparse) belong to it and stay.
  EXPECT_NE(e->Get("c")->vectors.Find("v"), nullptr);
  EXPECT_NE(e->Get("b")->vectors.Find("s"), nullptr);
  // Nothing orphaned is left, so a second prune removes nothing.
  EXPECT_EQ(e->PruneOrphanColumns(), 0u);
}

TEST(Maintenance, ReadOnlyEngineKeepsItsDocuments) {
  std::unique_ptr<CollectionEngine> e = Rich();
  const std::string before = State(*e);
  // With read_only set, each maintenance call returns 0 and leaves the state as it was.
  e->read_only = true;
  EXPECT_EQ(e->CompactDocs(), 0u);
  e->SortById();
  EXPECT_EQ(e->PruneOrphanColumns(), 0u);
  EXPECT_EQ(State(*e), before);
}

}  // namespace
}  // namespace tarn
