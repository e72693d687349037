// One similarity query over a CollectionEngine: the query source, the
// candidate pre-filter, the search stage (graph, IVF, exhaustive scan),
// exact re-scoring, radius, filters, stable ordering and top-k; and the ids
// a filter expression matches. Everything here runs under the collection's
// shared lock, taken by the caller.
#ifndef TARN_CORE_QUERY_RUN_QUERY_H_
#define TARN_CORE_QUERY_RUN_QUERY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/collection_engine.h"
#include "core/filter/filter.h"
#include "core/index/slot_scorer.h"
#include "core/index/state/index_desc.h"
#include "core/index/state/index_state.h"
#include "core/json/value.h"
#include "core/model/types.h"
#include "core/query/plan.h"

namespace tarn::query {

struct FtsRequest {
  std::optional<std::string> query_string;
  std::optional<std::string> match_string;
};

// The engine form of a Python Query.
struct Query {
  std::string field_name;
  std::optional<std::string> id;
  std::optional<std::vector<double>> vector;
  std::optional<NameMap<double>> sparse_vector;
  std::optional<json::Value> param;  // query-parameter map, canonical
  std::optional<FtsRequest> fts;
  std::optional<NameMap<json::Value>> filter;  // equality map
  std::optional<std::string> filter_expr;
};

// Which parts of each result document to copy out: a query copies no vector
// or field that its projection drops.
struct Projection {
  const std::vector<std::string>* output_fields = nullptr;  // null: all fields
  bool include_vector = true;
};

// The vector index searches of the search stage. Each returns the candidate
// documents in the order the index produced, or nothing when the column has
// no usable index of its kind (the query then falls back to the next stage).
struct AnnContext {
  const CollectionEngine& engine;
  const Query& query;
  const IndexDesc& effective;
  const std::vector<float>& query_vector;
  uint32_t metric;
  const SearchPlan& plan;
  // Build results of the queried vector column, or null.
  const BuiltIndex* state;
  // Live documents and the allowed set, as the searches see them.
  const vec::LiveDocs& live;
};
using AnnResult = std::optional<std::vector<Slot>>;
// *found_no_vector: the graph could not start because no document holds a
// dense f32 vector on the column.
AnnResult GraphSearch(const AnnContext& ctx, bool* found_no_vector);
AnnResult IvfSearch(const AnnContext& ctx);

// Ranked result documents, at most topk, with score set, projected.
std::vector<Doc> RunQuery(const CollectionEngine& engine, const Query& q, uint64_t topk,
                          uint32_t metric, const Projection& projection = {});

// Ids of the documents the expression matches, in storage order.
std::vector<std::string> MatchingIds(const CollectionEngine& engine, const FilterExpr& expr);

}  // namespace tarn::query

#endif  // TARN_CORE_QUERY_RUN_QUERY_H_
