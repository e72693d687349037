// The statistics snapshot.
#include "core/query/stats.h"

#include <algorithm>

#include "core/engine/query_stats.h"
#include "core/index/state/index_desc.h"
#include "core/index/state/index_state.h"

namespace tarn::query {

namespace {

// Only vector columns whose index_param is a JSON object are counted; any other column adds
// nothing, not even to indexed_field_count. Counts are added to what s already holds, so a fresh
// snapshot starts them from zero.
void CountIndexes(const CollectionSchema& schema, StatsSnapshot* s) {
  for (const VectorSchema& column : schema.vectors) {
    if (!column.index_param || !column.index_param->is_object()) continue;
    const json::Value& params = *column.index_param;
    ++s->indexed_field_count;
    IndexDesc scratch;
    // Each counted column bumps indexed_field_count, but only IVF, HNSW and DiskANN kinds bump a
    // per-kind count. For example, with one IVF column, one HNSW column and one column of another
    // kind, indexed_field_count is 3, ivf_index_count is 1 and hnsw_index_count is 1. DiskANN
    // columns add no node or posting totals.
    switch (DescOf(column, &scratch).type.StatsKind()) {
      case IndexKind::kIvf: {
        ++s->ivf_index_count;
        const IndexCounts c = CountIndex(params, column.index_state.get());
        s->ivf_centroid_count += c.centroids;
        s->ivf_posting_count += c.postings;
        break;
      }
      case IndexKind::kHnsw: {
        ++s->hnsw_index_count;
        const IndexCounts c = CountIndex(params, column.index_state.get());
        s->hnsw_graph_node_count += c.graph_nodes;
        s->hnsw_graph_edge_count += c.graph_edges;
        break;
      }
      case IndexKind::kDiskAnn:
        ++s->diskann_index_count;
        break;
      default:
        break;
    }
  }
}

}  // namespace

// The schema index summary is taken first, then the engine's query counters, then the name,
// document count and read-only flag; the wal_* fields are left at zero.
StatsSnapshot SnapshotStats(const CollectionEngine& engine) {
  StatsSnapshot s;
  CountIndexes(engine.schema(), &s);
  const QueryStats& q = *engine.stats;
  // Each counter is loaded on its own with relaxed ordering. Under concurrent queries, the totals,
  // maxima and per-kind counts need not describe one single instant.
  constexpr auto kRelaxed = std::memory_order_relaxed;
  s.query_count = q.query_count.load(kRelaxed);
  s.fts_query_count = q.fts_query_count.load(kRelaxed);
  s.ann_hnsw_query_count = q.graph_query_count.load(kRelaxed);
  s.ann_ivf_query_count = q.ivf_query_count.load(kRelaxed);
  s.ann_linear_query_count = q.exhaustive_query_count.load(kRelaxed);
  s.ann_queries_with_filter_count = q.filtered_query_count.load(kRelaxed);
  s.ann_queries_with_radius_count = q.radius_query_count.load(kRelaxed);
  s.ann_queries_with_refiner_count = q.refiner_query_count.load(kRelaxed);
  s.ann_prefetch_query_count = q.prefetch_query_count.load(kRelaxed);
  s.ann_candidates_scanned_total = q.candidates_total.load(kRelaxed);
  s.ann_candidates_scanned_max = q.candidates_max.load(kRelaxed);
  s.ann_diskann_query_count = q.diskann_query_count.load(kRelaxed);

  // Only the combined window reports its size; the per-kind windows give just their average and
  // maximum. The engine's graph and exhaustive windows fill the hnsw and linear fields.
  const RecentWindow::Summary all = q.all_window.Summarize();
  s.ann_recent_window_size = all.size;
  s.ann_recent_candidates_avg = all.avg;
  s.ann_recent_candidates_max = all.max;
  const RecentWindow::Summary graph = q.graph_window.Summarize();
  s.ann_hnsw_recent_candidates_avg = graph.avg;
  s.ann_hnsw_recent_candidates_max = graph.max;
  const RecentWindow::Summary ivf = q.ivf_window.Summarize();
  s.ann_ivf_recent_candidates_avg = ivf.avg;
  s.ann_ivf_recent_candidates_max = ivf.max;
  const RecentWindow::Summary linear = q.exhaustive_window.Summarize();
  s.ann_linear_recent_candidates_avg = linear.avg;
  s.ann_linear_recent_candidates_max = linear.max;
  const RecentWindow::Summary diskann = q.diskann_window.Summarize();
  s.ann_diskann_recent_candidates_avg = diskann.avg;
  s.ann_diskann_recent_candidates_max = diskann.max;

  s.collection_name = engine.schema().name;
  s.doc_count = engine.count();
  s.read_only = engine.read_only;
  return s;
}

}  // namespace tarn::query
