/*
 * Checks how stored vectors, documents and collection schemas are read from and written to JSON,
 * and how data types are looked up. ReadVec runs a json::Reader through ReadStoredVector and then
 * Finish, so a vector followed by extra input also fails. The vector tests pin the order in which
 * the forms are tried and the messages for input that fits none. The document and schema tests
 * compare exact output text, read it back for equality, and check the prefix and position of parse
 * errors.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/json/reader.h"
#include "core/model/json_forms.h"

namespace tarn {
namespace {

// Returns whatever v holds even when reading fails, so callers that pass err judge by the message
// and not the vector. On success err is set to an empty string.
StoredVector ReadVec(const std::string& text, std::string* err = nullptr) {
  json::Reader r(text);
  StoredVector v;
  // Finish runs only after a successful ReadStoredVector, because && short-circuits; a failure
  // from either call leaves its message in r.error().
  bool ok = ReadStoredVector(r, &v) && r.Finish();
  if (err) *err = ok ? "" : r.error();
  return v;
}

TEST(StoredVectorForms, ReaderTriesFormsInOrder) {
  // An integer element such as 1 is accepted in a dense array and read as 1.0f.
  EXPECT_EQ(ReadVec("[0.5, 1]"), StoredVector(DenseF32{0.5f, 1.0f}));
  EXPECT_EQ(ReadVec("[]"), StoredVector(DenseF32{}));
  // Just above the largest float, but rounding to it.
  EXPECT_EQ(ReadVec("[3.40282356e38]"), StoredVector(DenseF32{std::numeric_limits<float>::max()}));
  // An object with a codes array and a scale is read as int8 before the sparse form is tried, even
  // though such an object has only string keys.
  EXPECT_EQ(ReadVec(R"({"codes": [1, -1], "scale": 0.5})"), StoredVector(DenseInt8{{1, -1}, 0.5f}));
  EXPECT_EQ(ReadVec(R"({"data": [15360]})"), StoredVector(DenseFp16{{15360}}));
  // 151 is 0x97, as DocRepr shows below: one byte of nibbles covers a dim of 2, while dim 3 over
  // the same single byte is rejected further down.
  EXPECT_EQ(ReadVec(R"({"nibbles": [151], "scale": 1, "dim": 2})"),
            StoredVector(DenseInt4{{151}, 1.0f, 2}));
  SparseVector s;
  s.Set("a", 0.5);
  s.Set("b", 1.0);
  EXPECT_EQ(ReadVec(R"({"a": 0.5, "b": 1})"), StoredVector(s));
  // An empty object reads as an empty sparse vector, while "[]" above reads as an empty dense one.
  EXPECT_EQ(ReadVec("{}"), StoredVector(SparseVector{}));
  // Not an int8 form (codes is no array), so every value being a number makes it sparse.
  SparseVector s2;
  s2.Set("codes", 1.0);
  s2.Set("scale", 2.0);
  EXPECT_EQ(ReadVec(R"({"codes": 1.0, "scale": 2.0})"), StoredVector(s2));
}

TEST(StoredVectorForms, RejectsWhatMatchesNoForm) {
  std::string err;
  for (const char* text : {R"(["a"])", R"({"codes": [1], "x": "y"})", "3", R"("s")",
                           // Beyond the float range: would be written back as null.
                           "[1e39]", "[0.5, -1e39]", R"({"codes": [1], "scale": 1e39})",
                           R"({"nibbles": [1], "scale": -1e39, "dim": 2})"}) {
    // The returned vector is ignored; only the message stored in err is checked.
    ReadVec(text, &err);
    // Each input here either has the wrong element type, is not an array or object at all, or
    // holds a number outside the float range.
    EXPECT_NE(err.find("did not match any variant"), std::string::npos) << text << ": " << err;
  }
  // A dim beyond what the nibbles hold would make decoding read past them.
  ReadVec(R"({"nibbles": [1], "scale": 1, "dim": 3})", &err);
  // Here the shape fits the int4 form, so the error names the bad dim instead of reporting that no
  // variant matched.
  EXPECT_NE(err.find("dim 3"), std::string::npos) << err;
}

TEST(DocJson, RoundTripAndAbsentScore) {
  Doc d;
  d.id = "x";
  d.vectors.Set("v", DenseF32{0.1f, -2.5f});
  json::Value obj = json::Object{{"b", 1}, {"a", json::Array{nullptr, true}}};
  // Canonicalize sorts the keys, which is why "a" comes before "b" in the expected text. It also
  // lets the document read back below compare equal to d.
  json::Canonicalize(obj);
  d.fields.Set("f", obj);
  std::string text;
  json::Writer w(&text);
  WriteDoc(w, d);
  // The written form is compact, a dense float vector is a plain array, and an absent score is
  // written as null.
  EXPECT_EQ(
      text,
      R"({"id":"x","score":null,"vectors":{"v":[0.1,-2.5]},"fields":{"f":{"a":[null,true],"b":1}}})");
  std::vector<Doc> back;
  std::string err;
  ASSERT_TRUE(ParseDocArray("[" + text + "]", &back, &err)) << err;
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], d);
  EXPECT_FALSE(back[0].score.has_value());

  // A missing score and an unknown key with nested content are both accepted.
  ASSERT_TRUE(
      ParseDocArray(R"([{"id":"y","vectors":{},"fields":{},"extra":[1,{"z":2}]}])", &back, &err));
  EXPECT_EQ(back.back().id, "y");
  EXPECT_FALSE(back.back().score.has_value());
}

TEST(DocJson, MissingAndDuplicateKeys) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"([{"id":"a","vectors":{}}])", "missing field `fields`"},
      {R"([{"vectors":{},"fields":{}}])", "missing field `id`"},
      {R"([{"id":"a","id":"b","vectors":{},"fields":{}}])", "duplicate field `id`"},
      {R"([{"id":"a","vectors":{},"fields":{},"score":"x"}])", "invalid type"},
  };
  for (const auto& c : cases) {
    std::vector<Doc> out;
    std::string err;
    EXPECT_FALSE(ParseDocArray(c.text, &out, &err)) << c.text;
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << err;
    EXPECT_NE(err.find(" at line 1 column "), std::string::npos) << err;
  }
}

TEST(SchemaJson, PrettyFormAndReading) {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"title", DataType::kString, true, std::nullopt});
  s.vectors.push_back(
      {"emb", DataType::kVectorFp32, 4, json::Value(json::Object{{"type", "hnsw"}})});
  const std::string want =
      "{\n  \"name\": \"c\",\n  \"fields\": [\n    {\n      \"name\": \"title\",\n"
      "      \"data_type\": \"String\",\n      \"nullable\": true,\n      \"index_param\": null\n"
      "    }\n  ],\n  \"vectors\": [\n    {\n      \"name\": \"emb\",\n"
      "      \"data_type\": \"VectorFp32\",\n      \"dimension\": 4,\n      \"index_param\": {\n"
      "        \"type\": \"hnsw\"\n      }\n    }\n  ]\n}";
  // Unlike DocRepr, the pretty schema keeps its keys in declaration order (name, fields, vectors),
  // with a two-space indent.
  EXPECT_EQ(SchemaToPretty(s), want);
  CollectionSchema back;
  std::string err;
  ASSERT_TRUE(ParseCollectionSchema(want, &back, &err)) << err;
  EXPECT_EQ(back, s);

  // nullable is required. Leaving out index_param is accepted and reads as no value, just as an
  // explicit null does in the pretty form above.
  EXPECT_FALSE(ParseCollectionSchema(
      R"({"name":"c","fields":[{"name":"a","data_type":"String","index_param":null}],"vectors":[]})",
      &back, &err));
  EXPECT_EQ(err.rfind("missing field `nullable`", 0), 0u) << err;
  ASSERT_TRUE(ParseCollectionSchema(
      R"({"name":"c","fields":[{"name":"a","data_type":"Int32","nullable":false}],"vectors":[]})",
      &back, &err))
      << err;
  EXPECT_FALSE(back.fields[0].index_param.has_value());
  EXPECT_FALSE(ParseCollectionSchema(
      R"({"name":"c","fields":[{"name":"a","data_type":"Int31","nullable":false}],"vectors":[]})",
      &back, &err));
  // An unknown data type name fails with a message listing the accepted names, starting with
  // `Undefined`.
  EXPECT_EQ(err.rfind("unknown variant `Int31`, expected one of `Undefined`", 0), 0u) << err;
}

TEST(SchemaValidate, NamesUniqueAcrossFieldsAndVectors) {
  CollectionSchema s;
  s.fields.push_back({"x", DataType::kString, false, std::nullopt});
  EXPECT_TRUE(s.Validate());
  s.vectors.push_back({"x", DataType::kVectorFp32, 0, std::nullopt});
  // A vector named like an existing field makes the schema invalid, even though the two lists are
  // separate.
  EXPECT_FALSE(s.Validate());
}

TEST(DataTypes, CodesNamesAndCategories) {
  EXPECT_EQ(DataTypeFromCode(40), DataType::kArrayBinary);
  // Not every code below the highest known one maps to a type: 40 maps, while 10 and 99 do not.
  EXPECT_FALSE(DataTypeFromCode(99).has_value());
  EXPECT_FALSE(DataTypeFromCode(10).has_value());
  EXPECT_STREQ(DataTypeName(DataType::kSparseVectorFp32), "SparseVectorFp32");
  EXPECT_TRUE(IsVectorType(DataType::kVectorInt16));
  EXPECT_FALSE(IsVectorType(DataType::kArrayFloat));
}

TEST(DocRepr, SortedKeysAtEveryLevel) {
  Doc d;
  d.id = "a";
  // DocRepr sorts keys at every level, indents by two spaces, and writes an absent score as null.
  EXPECT_EQ(DocRepr(d),
            "{\n  \"fields\": {},\n  \"id\": \"a\",\n  \"score\": null,\n  \"vectors\": {}\n}");
  d.vectors.Set("q", DenseInt4{{0x97}, 1.0f, 2});
  // Inside a vector the keys are also sorted (dim, nibbles, scale), and the float scale is printed
  // as 1.0.
  EXPECT_NE(DocRepr(d).find("\"q\": {\n      \"dim\": 2,\n      \"nibbles\": [\n        151\n"
                            "      ],\n      \"scale\": 1.0\n    }"),
            std::string::npos)
      << DocRepr(d);
}

}  // namespace
}  // namespace tarn
