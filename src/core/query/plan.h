// Effective parameters, the search plan and the query metric: how a query's
// parameter map, overlaid on its column's index map, shapes the search.
#ifndef TARN_CORE_QUERY_PLAN_H_
#define TARN_CORE_QUERY_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/engine/collection_engine.h"
#include "core/index/state/index_desc.h"
#include "core/json/value.h"

namespace tarn::query {

struct Query;  // run_query.h

struct SearchPlan {
  std::optional<double> radius;
  uint64_t candidates = 1;
  uint64_t prefetch = 0;
  bool is_linear = false;
  bool has_filter = false;
  bool is_using_refiner = false;
  bool uses_prefetch = false;
};

// The effective parameters: the column's index_param overlaid with the
// query's parameter map (the column is the vector column of that name with
// a map, else the scalar column of that name).
std::optional<json::Value> EffectiveParams(const CollectionEngine& engine, const Query& q);
// Their reading, as queries use it: the column's stored description when
// the query has no parameter map, else the overlay made in *scratch.
const IndexDesc& EffectiveDesc(const CollectionEngine& engine, const Query& q, IndexDesc* scratch);
SearchPlan ComputePlan(const IndexDesc& effective, const Query& q, uint64_t n);

// Metric of the queried column: its index_param.metric_type when a
// non-negative integer below 5; InvalidArgument "unsupported MetricType
// value: {}" when 5 or more; 2 (inner product) otherwise.
Result<uint32_t> QueryMetric(const CollectionEngine& engine, const std::string& field_name);

// Whether the vector column holds a graph, built or as an object `graph`
// in its map, whatever its `type`.
bool HasGraphIndex(const CollectionEngine& engine, const std::string& field);

}  // namespace tarn::query

#endif  // TARN_CORE_QUERY_PLAN_H_
