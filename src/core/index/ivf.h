// IVF: coarse k-means centroids with one posting list each. Training,
// posting assignment, the probe over stored lists and, for an IVF-typed map
// without stored lists, clustering of the candidates at query time. All
// clustering distances are squared Euclidean over the shorter of the two
// lengths, whatever the column's metric; single-threaded.
#ifndef TARN_CORE_INDEX_IVF_H_
#define TARN_CORE_INDEX_IVF_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/index/metrics.h"
#include "core/index/slot_scorer.h"
#include "core/index/state/index_desc.h"
#include "core/index/state/index_state.h"
#include "core/json/value.h"
#include "core/model/types.h"

namespace tarn::vec {

// k-means over `training` (the dense views of the column's vectors, any
// encoding decoded, in document order): k = min(count, n_list) centroids
// seeded by farthest-point sampling, then `n_iters` Lloyd rounds (0 means 3).
// InvalidArgument "ivf n_list must be > 0" (checked first) or "no dense
// vectors found for field: {field}" when `training` is empty.
Result<std::vector<DenseF32>> TrainIvf(std::span<const FloatSpan> training, uint32_t n_list,
                                       uint32_t n_iters, std::string_view field);

// One document's vector on the indexed column, as the posting pass sees it.
struct IvfDocVector {
  std::optional<FloatSpan> vector;  // dense view, nothing for sparse or missing
  bool dense_f32 = false;           // stored as dense f32: only these are posted
};

// Per centroid, the positions in `docs` of the documents it holds, in
// document order. A document is posted when it is stored as dense f32 with
// the length of centroid 0. InvalidArgument "ivf centroids must not be
// empty" when there are no centroids.
Result<std::vector<std::vector<uint32_t>>> AssignPostings(std::span<const IvfDocVector> docs,
                                                          std::span<const DenseF32> centroids);

// Training over every document's dense view followed by posting, in one
// call: the same centroids and lists as TrainIvf on the documents that have
// a vector and then AssignPostings, but the posting pass reuses the
// training's bounds instead of searching afresh. Same errors as TrainIvf.
struct IvfBuild {
  std::vector<DenseF32> centroids;
  std::vector<std::vector<uint32_t>> postings;  // positions in `docs`
};
Result<IvfBuild> TrainAndPostIvf(std::span<const IvfDocVector> docs, uint32_t n_list,
                                 uint32_t n_iters, std::string_view field);

// The probe's parameters from the reading of a merged (index + query) map.
struct IvfProbeParams {
  uint64_t n_list = 0;
  uint64_t nprobe = 0;
};

// Nothing unless the map's `type` is "ivf" or 2, its `n_list` is at least 2
// and the effective `nprobe` (default ceil(sqrt(n_list))) is not 0. Both
// ProbeIvf and ClusterOnTheFly apply only when this gives parameters: a
// column with stored lists is probed, one without is clustered on the fly.
std::optional<IvfProbeParams> ReadIvfProbeParams(const IndexDesc& params);

// Probes the stored lists of `s`: the first `nprobe` of the centroids that
// have the query's length (at most n_list of them), nearest first, and in
// each the identifiers in list order that resolve (live.links) to a live
// document that live allows, until `limit` documents are found. Nothing when
// no centroid has the query's length; an empty list is a result. Unscored;
// the caller ranks. REQUIRES: `params` came from ReadIvfProbeParams.
std::optional<std::vector<Slot>> ProbeIvf(const IvfState& s, const IvfProbeParams& params,
                                          FloatSpan query, uint64_t limit, const LiveDocs& live);

// A candidate of clustering at query time: a document past the leading
// documents the plan skips, allowed by the filter, with its vector from the
// column's id-to-vector table.
struct IvfCandidate {
  Slot doc;
  FloatSpan vector;
};

// Clusters `candidates` (in document order) into k = min(n_list, count)
// groups: farthest-point seeds, one assignment round, then each group's
// mean. Returns the members of the min(k, nprobe) groups whose means are
// nearest the query (over the shorter length), group by group in
// assignment order, at most `limit` of them; empty without candidates.
std::vector<Slot> ClusterOnTheFly(const IvfProbeParams& params,
                                  std::span<const IvfCandidate> candidates, FloatSpan query,
                                  uint64_t limit);

}  // namespace tarn::vec

#endif  // TARN_CORE_INDEX_IVF_H_
