// Shared ground of the C++ suites: JSON literals parsed and canonicalised
// like stored maps, and an engine with one vector column "v" whose live
// documents index searches resolve against, an optional allowed set, and a
// way to attach build results to the column.
#ifndef TARN_TESTS_CPP_FIXTURES_H_
#define TARN_TESTS_CPP_FIXTURES_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/collection_engine.h"
#include "core/index/slot_scorer.h"
#include "core/json/reader.h"
#include "core/json/value.h"

namespace tarn::testing {

inline json::Value J(const std::string& text) {
  json::Value v;
  std::string error;
  EXPECT_TRUE(json::Parse(text, &v, &error)) << text << ": " << error;
  json::Canonicalize(v);
  return v;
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
