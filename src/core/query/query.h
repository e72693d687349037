// Similarity query execution over a CollectionEngine: effective parameters,
// the search plan, the query source, the candidate pre-filter, the search
// stage (graph, IVF, exhaustive scan), exact re-scoring, radius, filters,
// stable ordering and top-k; fusion of several queries; group-by; the
// statistics snapshot. Everything here runs under the collection's shared
// lock, taken by the caller.
#ifndef TARN_CORE_QUERY_QUERY_H_
#define TARN_CORE_QUERY_QUERY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/engine/collection_engine.h"
#include "core/filter/filter.h"
#include "core/index/slot_scorer.h"
#include "core/index/state/index_desc.h"
#include "core/json/value.h"
#include "core/model/types.h"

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

struct FusionRequest {
  struct SubQuery {
    Query query;
    double weight = 1.0;
    uint64_t k = 20;
  };
  std::vector<SubQuery> queries;
  bool rrf = false;     // else weighted
  bool minmax = false;  // else no normalization
  double rank_constant = 60;
  std::optional<std::string> filter;
  uint64_t topk = 10;
};
std::vector<Doc> FuseQueries(const CollectionEngine& engine, FusionRequest request, uint32_t metric,
                             const Projection& projection = {});

struct GroupByRequest {
  Query query;
  std::string group_field;
  uint64_t group_topk = 1;
  uint64_t max_groups = 0;
};
// Groups in first-seen order; documents in descending score order.
std::vector<std::pair<std::string, std::vector<Doc>>> GroupQuery(const CollectionEngine& engine,
                                                                 GroupByRequest request,
                                                                 uint32_t metric,
                                                                 const Projection& projection = {});

// Ids of the documents the expression matches, in storage order.
std::vector<std::string> MatchingIds(const CollectionEngine& engine, const FilterExpr& expr);

struct StatsSnapshot {
  std::string collection_name;
  uint64_t doc_count = 0;
  bool read_only = false;
  uint64_t wal_active_seq = 0, wal_checkpoint_seq = 0;
  uint64_t wal_ops_since_checkpoint = 0, wal_bytes_since_checkpoint = 0;
  uint64_t indexed_field_count = 0, ivf_index_count = 0, hnsw_index_count = 0;
  uint64_t ivf_centroid_count = 0, ivf_posting_count = 0;
  uint64_t hnsw_graph_node_count = 0, hnsw_graph_edge_count = 0;
  uint64_t query_count = 0, fts_query_count = 0, ann_hnsw_query_count = 0;
  uint64_t ann_ivf_query_count = 0, ann_linear_query_count = 0;
  uint64_t ann_queries_with_filter_count = 0, ann_queries_with_radius_count = 0;
  uint64_t ann_queries_with_refiner_count = 0, ann_prefetch_query_count = 0;
  uint64_t ann_candidates_scanned_total = 0, ann_candidates_scanned_max = 0;
  uint64_t ann_recent_window_size = 0, ann_recent_candidates_avg = 0, ann_recent_candidates_max = 0;
  uint64_t ann_hnsw_recent_candidates_avg = 0, ann_hnsw_recent_candidates_max = 0;
  uint64_t ann_ivf_recent_candidates_avg = 0, ann_ivf_recent_candidates_max = 0;
  uint64_t ann_linear_recent_candidates_avg = 0, ann_linear_recent_candidates_max = 0;
  uint64_t diskann_index_count = 0, ann_diskann_query_count = 0;
  uint64_t ann_diskann_recent_candidates_avg = 0, ann_diskann_recent_candidates_max = 0;
};
// Schema, document and counter parts; the caller fills the wal_* fields.
StatsSnapshot SnapshotStats(const CollectionEngine& engine);

}  // namespace tarn::query

#endif  // TARN_CORE_QUERY_QUERY_H_
