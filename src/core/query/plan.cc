// Effective parameters, the search plan and the query metric.
#include <algorithm>
#include <limits>
#include <string>

#include "core/query/query.h"
#include "core/query/query_internal.h"
#include "core/model/index_state.h"

namespace tarn::query {

using internal::NonNegInt;
using internal::TypeIs;

namespace {

// The column's index map: a vector column of that name with a map first,
// then a scalar column of that name.
const json::Value* ColumnParams(const CollectionSchema& schema, const std::string& field) {
  const VectorSchema* v = schema.FindVector(field);
  if (v != nullptr && v->index_param) return &*v->index_param;
  const FieldSchema* f = schema.FindField(field);
  if (f != nullptr && f->index_param) return &*f->index_param;
  return nullptr;
}

bool IsTrue(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// Breadth of an HNSW-typed search: `ef`, else `ef_construction`, else n.
uint64_t BaseBreadth(const json::Value* params, uint64_t n, uint64_t b) {
  if (params == nullptr || !TypeIs(params->Find("type"), "hnsw", 1)) return b;
  const json::Value* chosen = params->Find("ef");
  if (chosen == nullptr) chosen = params->Find("ef_construction");
  const uint64_t value = NonNegInt(chosen).value_or(n);
  return value == 0 ? 1 : std::min(value, b);
}

}  // namespace

const json::Value* EffectiveParamsView(const CollectionEngine& engine, const Query& q,
                                       json::Value* merged) {
  const json::Value* column = ColumnParams(engine.schema(), q.field_name);
  const json::Value* query = q.param ? &*q.param : nullptr;
  if (column == nullptr) return query;
  if (query == nullptr) return column;
  if (!column->is_object() || !query->is_object()) return query;
  // Build results are held apart from the map, so this copy stays small.
  *merged = *column;
  for (const auto& [key, value] : query->as_object()) merged->Set(key, value);
  return merged;
}

std::optional<json::Value> EffectiveParams(const CollectionEngine& engine, const Query& q) {
  json::Value merged;
  const json::Value* p = EffectiveParamsView(engine, q, &merged);
  if (p == nullptr) return std::nullopt;
  if (p == &merged) return merged;
  return *p;
}

SearchPlan ComputePlan(const std::optional<json::Value>& effective, const Query& q, uint64_t n) {
  return ComputePlan(effective ? &*effective : nullptr, q, n);
}

SearchPlan ComputePlan(const json::Value* p, const Query& q, uint64_t n) {
  // Find() answers nullptr on a value that is not an object, so a map of
  // another kind reads as a map without keys.
  auto get = [p](std::string_view key) { return p == nullptr ? nullptr : p->Find(key); };
  const uint64_t b = std::max<uint64_t>(n, 1);

  SearchPlan plan;
  if (const json::Value* r = get("radius"); r != nullptr && r->is_number()) {
    plan.radius = r->number();
  }
  plan.is_linear = IsTrue(get("is_linear"));
  plan.is_using_refiner = IsTrue(get("is_using_refiner"));
  plan.has_filter = (q.filter && !q.filter->empty()) || (q.filter_expr && !q.filter_expr->empty());

  const uint64_t lines = NonNegInt(get("prefetch_lines")).value_or(0);
  const uint64_t offset = NonNegInt(get("prefetch_offset")).value_or(0);
  uint64_t candidates;
  if (plan.is_using_refiner) {
    candidates = n;
  } else {
    candidates = SaturatingAdd(SaturatingMul(lines, 8), plan.is_linear ? n : BaseBreadth(p, n, b));
  }
  plan.candidates = candidates == 0 ? 1 : std::min(candidates, b);
  plan.prefetch = std::min(n, offset);
  plan.uses_prefetch = lines != 0 || offset != 0;
  return plan;
}

Result<uint32_t> QueryMetric(const CollectionEngine& engine, const std::string& field_name) {
  const VectorSchema* column = engine.schema().FindVector(field_name);
  if (column == nullptr || !column->index_param) return uint32_t{2};
  std::optional<uint64_t> metric = NonNegInt(column->index_param->Find("metric_type"));
  if (!metric) return uint32_t{2};
  if (*metric >= 5) {
    return Status::InvalidArgument("unsupported MetricType value: " + std::to_string(*metric));
  }
  return static_cast<uint32_t>(*metric);
}

bool HasGraphIndex(const CollectionEngine& engine, const std::string& field) {
  const VectorSchema* column = engine.schema().FindVector(field);
  if (column == nullptr || !column->index_param || !column->index_param->is_object()) {
    return false;
  }
  const json::Value& params = *column->index_param;
  const json::Value* type = params.Find("type");
  if (!TypeIs(type, "hnsw", 1) && !TypeIs(type, "hnsw_rabitq", 4) && !TypeIs(type, "vamana", 6)) {
    return false;
  }
  if (column->index_state != nullptr && column->index_state->graph) return true;
  const json::Value* graph = params.Find("graph");
  return graph != nullptr && graph->is_object();
}

}  // namespace tarn::query
