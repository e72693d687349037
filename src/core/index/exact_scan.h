// Exact ranking of candidate documents: the exhaustive scan over storage
// order (split over the worker pool when large) and the exact re-scoring of
// the candidates an index search produced. Both score every candidate with
// the column's metric, test it against the query's filters and radius, and
// keep the best k in the order of a stable sort by score.
#ifndef TARN_CORE_INDEX_EXACT_SCAN_H_
#define TARN_CORE_INDEX_EXACT_SCAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/collection_engine.h"
#include "core/filter/filter.h"
#include "core/index/metrics.h"
#include "core/index/slot_scorer.h"
#include "core/json/value.h"
#include "core/model/types.h"

namespace tarn::vec {

// A ranked result before it is copied out; the document stays in the
// engine, which the caller's shared lock keeps unchanged.
struct ScoredSlot {
  double score;
  Slot slot;
};

// The query vector candidates are scored against: `sparse` when set (the
// sparse dot product with each candidate's sparse vector), else `dense`
// (f32, with the metric).
struct ScanQuery {
  FloatSpan dense;
  const SparseVector* sparse = nullptr;
};

// What every candidate is tested against after the search stage.
struct Ranking {
  const std::string& field;
  const NameMap<json::Value>* eq;  // null when absent or empty
  const query::CompiledFilter& filter;
  std::optional<double> radius;
  bool radius_is_upper_bound;  // L2 scores: keep score <= r
  uint64_t topk;

  bool Filtering() const { return eq != nullptr || !filter.is_none(); }
  bool WithinRadius(double s) const {
    if (!radius) return true;
    return radius_is_upper_bound ? s <= *radius : s >= *radius;
  }
};

// Ranks the documents an index search produced, in its order: at most
// r.topk, best first. The index has applied the allowed set itself.
std::vector<ScoredSlot> RankIndexResult(const CollectionEngine& engine, const ScanQuery& src,
                                        uint32_t metric, const std::vector<Slot>& slots,
                                        const Ranking& r);

// The exhaustive scan: the `count` documents from storage position `begin`
// on, less those outside `allowed` (when given), ranked: at most r.topk,
// best first. Large scans are cut into slices ranked on the worker pool;
// arrival numbers make the merged result that of one pass.
// REQUIRES: begin + count <= engine.count().
std::vector<ScoredSlot> ScanAll(const CollectionEngine& engine, const ScanQuery& src,
                                uint32_t metric, uint64_t begin, uint64_t count,
                                const AllowedSlots* allowed, const Ranking& r);

}  // namespace tarn::vec

#endif  // TARN_CORE_INDEX_EXACT_SCAN_H_
