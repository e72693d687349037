// Effective parameters, the search plan and the query metric.
#include "core/query/plan.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/base/numeric.h"
#include "core/index/metrics.h"
#include "core/index/state/index_desc.h"
#include "core/index/state/index_state.h"
#include "core/query/run_query.h"

namespace tarn::query {

namespace {

// The column's index map: a vector column of that name with a map first,
// then a scalar column of that name.
const json::Value* ColumnParams(const CollectionSchema& schema, const std::string& field) {
  // A vector column without index_param does not stop the lookup; a scalar column of the same name
  // can still supply the map.
  const VectorSchema* v = schema.FindVector(field);
  if (v != nullptr && v->index_param) return &*v->index_param;
  const FieldSchema* f = schema.FindField(field);
  if (f != nullptr && f->index_param) return &*f->index_param;
  return nullptr;
}

// The reading of that map: a vector column's is kept beside it, a scalar
// column's is parsed into *scratch.
const IndexDesc& ColumnDesc(const CollectionSchema& schema, const std::string& field,
                            IndexDesc* scratch) {
  // Same precedence as ColumnParams; when neither column has a map, *scratch gets the reading of
  // no map at all.
  const VectorSchema* v = schema.FindVector(field);
  if (v != nullptr && v->index_param) return DescOf(*v, scratch);
  const FieldSchema* f = schema.FindField(field);
  *scratch = DescribeIndexMap(f != nullptr && f->index_param ? &*f->index_param : nullptr);
  return *scratch;
}

// Breadth of an HNSW-typed search: `ef`, else `ef_construction`, else n.
uint64_t BaseBreadth(const IndexDesc& p, uint64_t n, uint64_t b) {
  // Non-HNSW types take the whole bound b. An ef of 0 becomes 1; otherwise the value is capped at
  // b, so with n 1000 an ef of 50 gives 50, and neither key gives 1000.
  if (!p.type.HnswBreadth()) return b;
  const IndexEntry<uint64_t>& chosen = p.ef.present ? p.ef : p.ef_construction;
  const uint64_t value = chosen.value.value_or(n);
  return value == 0 ? 1 : std::min(value, b);
}

}  // namespace

// Query keys replace column keys of the same name; if either map is not an object, the query's map
// is used whole.
std::optional<json::Value> EffectiveParams(const CollectionEngine& engine, const Query& q) {
  const json::Value* column = ColumnParams(engine.schema(), q.field_name);
  const json::Value* query = q.param ? &*q.param : nullptr;
  if (column == nullptr && query == nullptr) return std::nullopt;
  if (column == nullptr) return *query;
  if (query == nullptr) return *column;
  if (!column->is_object() || !query->is_object()) return *query;
  json::Value merged = *column;
  for (const auto& [key, value] : query->as_object()) merged.Set(key, value);
  return merged;
}

// The result may refer to *scratch, so the caller must keep scratch alive as long as it uses the
// result.
const IndexDesc& EffectiveDesc(const CollectionEngine& engine, const Query& q, IndexDesc* scratch) {
  const IndexDesc& column = ColumnDesc(engine.schema(), q.field_name, scratch);
  if (!q.param) return column;
  *scratch = OverlayIndexDesc(column, DescribeIndexMap(&*q.param));
  return *scratch;
}

// Example: prefetch_lines 2, not linear, ef 50, n 1000 gives 2*8 + 50 = 66 candidates, capped at
// max(n, 1). With a refiner the candidates are n, and n 0 still gives 1.
SearchPlan ComputePlan(const IndexDesc& p, const Query& q, uint64_t n) {
  const uint64_t b = std::max<uint64_t>(n, 1);
  SearchPlan plan;
  plan.radius = p.radius.value;
  plan.is_linear = p.is_linear.value.value_or(false);
  plan.is_using_refiner = p.is_using_refiner.value.value_or(false);
  plan.has_filter = (q.filter && !q.filter->empty()) || (q.filter_expr && !q.filter_expr->empty());

  const uint64_t lines = p.prefetch_lines.value.value_or(0);
  const uint64_t offset = p.prefetch_offset.value.value_or(0);
  uint64_t candidates;
  if (plan.is_using_refiner) {
    candidates = n;
  } else {
    candidates = SaturatingAdd(SaturatingMul(lines, 8), plan.is_linear ? n : BaseBreadth(p, n, b));
  }
  plan.candidates = candidates == 0 ? 1 : std::min(candidates, b);
  plan.prefetch = std::min(n, offset);
  // Prefetch counts as used when either key is non-zero, even where an empty collection clamps the
  // prefetch to 0.
  plan.uses_prefetch = lines != 0 || offset != 0;
  return plan;
}

// Without a vector column or a metric_type the metric is 2; a present value goes through
// CheckedMetric.
Result<uint32_t> QueryMetric(const CollectionEngine& engine, const std::string& field_name) {
  const VectorSchema* column = engine.schema().FindVector(field_name);
  if (column == nullptr) return uint32_t{2};
  IndexDesc scratch;
  const std::optional<uint64_t> metric = DescOf(*column, &scratch).metric_type.value;
  if (!metric) return uint32_t{2};
  return vec::CheckedMetric(*metric);
}

bool HasGraphIndex(const CollectionEngine& engine, const std::string& field) {
  const VectorSchema* column = engine.schema().FindVector(field);
  if (column == nullptr) return false;
  // A built graph is enough; otherwise the description's graph flag decides, false when absent.
  if (column->index_state != nullptr && column->index_state->graph) return true;
  IndexDesc scratch;
  return DescOf(*column, &scratch).graph.value.value_or(false);
}

}  // namespace tarn::query
