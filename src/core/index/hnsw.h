// HNSW: the deterministic layered build of which only layer 0 is kept, the
// entry selection shared with the other graph indexes (medoid, then
// farthest-point sampling), and the beam search over a persisted graph.
#ifndef TARN_CORE_INDEX_HNSW_H_
#define TARN_CORE_INDEX_HNSW_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/index/metrics.h"
#include "core/index/slot_scorer.h"
#include "core/index/state/index_desc.h"
#include "core/index/state/index_state.h"
#include "core/json/value.h"
#include "core/model/types.h"

namespace tarn::vec {

// Levels are capped here. Only m = 1 reaches the cap: ln 1 = 0 makes the
// multiplier 1e10, so nearly every node would get an astronomical level and
// instead gets this one (its build keeps 65 layers of degree 1, bounded in
// time and memory). For m >= 2 the multiplier is at most 1/ln 2 and
// u >= 1e-10 keeps every level below 34, so the cap changes nothing.
constexpr uint32_t kMaxHnswLevel = 64;

// The result of a build, over node indices (positions in the input span).
struct HnswBuild {
  // Layer 0 as CSR: node i's neighbours are neighbors[offsets[i] ..
  // offsets[i + 1]) in list order. offsets has n + 1 entries; every node
  // has a non-empty list (the first node lists itself).
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> neighbors;
  std::vector<uint32_t> entries;  // SelectEntries(nodes)
};

// Builds the graph over `nodes` (the column's dense f32 vectors in document
// order; lengths may differ) with degree `m` and metric code `metric`.
// Deterministic: the same nodes give the same result. InvalidArgument "hnsw
// m must be > 0" for m = 0. Single-threaded.
// REQUIRES: nodes.size() < 2^32 - 1.
Result<HnswBuild> BuildHnsw(std::span<const FloatSpan> nodes, uint32_t m, uint32_t metric);

// Entry nodes among those with node 0's length: the medoid first, then
// farthest-point sampling up to min(count, max(8, ceil(sqrt(count)))) nodes,
// all by squared Euclidean distance whatever the metric. Empty for no nodes.
std::vector<uint32_t> SelectEntries(std::span<const FloatSpan> nodes);

// The level node `node_index` gets in a build with degree `m` (>= 1), at
// most kMaxHnswLevel.
uint32_t HnswLevel(uint64_t node_index, uint32_t m);

// Nodes the graph searches of the calling thread have visited (scored) so
// far; benchmarks divide search time by it.
uint64_t GraphVisitsOnThisThread();

// Beam search over `g` from its entries, scoring with `scorer` (its query
// set). `params` reads the column's map with the query's keys applied; its
// first present key of `ef`, `ef_construction`, `search_list_size`,
// `list_size` gives the breadth when it is a non-negative integer, else the
// breadth is k. Identifiers and their lists resolve through live.links,
// which must have been made for `g` (its state's graph). Returns up to
// max(k, 1) live documents that live allows, with their similarity scores,
// best first; nothing when the map's `type` is not a graph form
// (IndexType::GraphSearch), the links are not g's, or no entry has a
// vector (the caller falls back), with *found_no_vector set when no
// document holds a dense f32 vector on the column. Safe to call from
// several threads at once (scratch space is per thread).
std::optional<std::vector<std::pair<Slot, float>>> SearchGraph(const GraphState& g,
                                                               const IndexDesc& params,
                                                               SlotScorer& scorer, uint64_t k,
                                                               const LiveDocs& live,
                                                               bool* found_no_vector);

}  // namespace tarn::vec

#endif  // TARN_CORE_INDEX_HNSW_H_
