// The statistics snapshot of a collection: its schema's index summary, its
// document count and its query counters.
#ifndef TARN_CORE_QUERY_STATS_H_
#define TARN_CORE_QUERY_STATS_H_

#include <cstdint>
#include <string>

#include "core/engine/collection_engine.h"

namespace tarn::query {

// A plain value copy of one collection's statistics. Every counter defaults to zero, so any field
// SnapshotStats leaves unset reads as zero.
struct StatsSnapshot {
  std::string collection_name;
  uint64_t doc_count = 0;
  bool read_only = false;
  // SnapshotStats never sets these four fields; they stay zero until the caller fills them.
  uint64_t wal_active_seq = 0, wal_checkpoint_seq = 0;
  uint64_t wal_ops_since_checkpoint = 0, wal_bytes_since_checkpoint = 0;
  // indexed_field_count also counts indexed columns of kinds that have no per-kind count, so it
  // can exceed the sum of the IVF, HNSW and DiskANN index counts.
  uint64_t indexed_field_count = 0, ivf_index_count = 0, hnsw_index_count = 0;
  uint64_t ivf_centroid_count = 0, ivf_posting_count = 0;
  uint64_t hnsw_graph_node_count = 0, hnsw_graph_edge_count = 0;
  uint64_t query_count = 0, fts_query_count = 0, ann_hnsw_query_count = 0;
  uint64_t ann_ivf_query_count = 0, ann_linear_query_count = 0;
  uint64_t ann_queries_with_filter_count = 0, ann_queries_with_radius_count = 0;
  uint64_t ann_queries_with_refiner_count = 0, ann_prefetch_query_count = 0;
  uint64_t ann_candidates_scanned_total = 0, ann_candidates_scanned_max = 0;
  // ann_recent_window_size belongs to the combined window only; the per-kind recent fields carry
  // no size of their own.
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

#endif  // TARN_CORE_QUERY_STATS_H_
