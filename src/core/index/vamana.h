// Vamana: the single-layer graph whose lists come from an exact first pass
// (every pair of same-length nodes, the max(L, R) nearest by a stable
// order) pruned by the alpha rule, then a reverse-edge pass in node order.
// The first pass is split over the worker pool in blocks of rows; every
// distance is GraphDistance bit for bit, so the graph does not depend on the
// number of threads.
#ifndef TARN_CORE_INDEX_VAMANA_H_
#define TARN_CORE_INDEX_VAMANA_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/index/metrics.h"

namespace tarn::vec {

inline constexpr size_t kVamanaPoolLimit = 750;

struct VamanaOptions {
  uint32_t max_degree = 64;    // R
  uint32_t list_size = 100;    // L
  double alpha = 1.2;          // 0 or below means 1.2
  bool saturate = false;
  uint32_t metric = kIP;
};

// The graph over node indices (positions in the input span). Nodes whose
// length differs from node 0's have no list and appear in none: has_list[i]
// is 0 for them and their range in `offsets` is empty. Every other node has
// a list, possibly empty.
struct VamanaBuild {
  std::vector<uint8_t> has_list;   // n entries
  std::vector<uint64_t> offsets;   // n + 1 entries
  std::vector<uint32_t> neighbors;
  std::vector<uint32_t> entries;   // SelectEntries(nodes)
};

// Wall-clock seconds of the build's phases, for benchmarks: the first pass
// with its prunes (parallel), the reverse-edge pass, the entry selection.
struct VamanaTimings {
  double first_pass_seconds = 0;
  double second_pass_seconds = 0;
  double entries_seconds = 0;
};

// InvalidArgument "vamana max_degree must be > 0" for R = 0. The first pass
// and its prunes run on the worker pool; the result does not depend on the
// number of threads. The DiskANN build calls this with R = max_degree,
// L = list_size, alpha 1.2 and no saturation. `timings` may be null.
// REQUIRES: nodes.size() < 2^32 - 1.
Result<VamanaBuild> BuildVamana(std::span<const FloatSpan> nodes, const VamanaOptions& options,
                                VamanaTimings* timings = nullptr);

// The first pass alone, without pruning: for each node of the order list
// (node 0's length), in order, its first min(max(L, R), count) other
// order-list nodes as (node index, graph distance) by a stable ascending
// sort. Holds every list at once; for tests and benchmarks.
std::vector<std::vector<std::pair<uint32_t, float>>> VamanaCandidates(
    std::span<const FloatSpan> nodes, const VamanaOptions& options);

// The robust prune of node p over candidates (node, distance from p) in
// ascending distance order: the first min(750, count) form the pool,
// occlusion factors are doubles, the factor runs 1.0, 1.2, 1.44, ... up to
// alpha + 1e-6 (alpha <= 0 meaning 1.2), and saturation (with alpha > 1)
// fills up to R from the pool in order.
std::vector<uint32_t> RobustPrune(std::span<const FloatSpan> nodes, uint32_t p,
                                  std::span<const std::pair<uint32_t, float>> candidates,
                                  const VamanaOptions& options);

}  // namespace tarn::vec

#endif  // TARN_CORE_INDEX_VAMANA_H_
