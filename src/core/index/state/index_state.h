// Typed in-memory form of the build results kept in a vector column's index
// parameter map: the graph (`graph`: `adj`, `entry_ids`, `entry_id`) and the
// IVF lists (`coarse_centroids`, `postings`). Identifiers are interned into a
// name table so that adjacency and postings are flat integer arrays; the JSON
// form is produced from these for snapshots and `schema`, and read back into
// them at load.
//
// A column's map holds these keys either typed (in a BuiltIndex next to the
// map, the key absent from the map) or raw (the key in the map). A key read
// at load stays raw when the typed form could not write it back exactly
// (non-string identifiers, hand-written numbers that are not 32-bit floats,
// extra members); when it is still searchable it is then held typed as well,
// and the raw value is what gets written.
#ifndef TARN_CORE_INDEX_STATE_INDEX_STATE_H_
#define TARN_CORE_INDEX_STATE_INDEX_STATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/interner.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace tarn {

// An array element that is not a string, where a name index is expected.
constexpr uint32_t kNoName = Interner::kNone;

// The persisted graph. `adj` members are kept in stored (key) order; a key
// that appears twice is resolved as a JSON map would: the last one wins.
struct GraphState {
  Interner names;
  std::vector<uint32_t> adj_keys;     // adj member i: its identifier (name index)
  std::vector<uint32_t> adj_offsets;  // adj_keys.size() + 1 entries
  std::vector<uint32_t> adj_targets;  // neighbour name indices, kNoName for non-strings
  std::vector<int32_t> row_of_name;   // name index -> adj member, -1 when it has none
  std::vector<uint32_t> entry_ids;    // name indices, kNoName for non-strings
  bool has_entry_id = false;          // the `entry_id` key is present ...
  uint32_t entry_id = kNoName;        // ... and names this identifier (kNoName: not a string)

  size_t node_count() const { return adj_keys.size(); }
  size_t edge_count() const { return adj_targets.size(); }
};

// The persisted IVF lists: centroids as a flat float array (each row its own
// length, kept for the length checks of the probe), postings as name indices.
struct IvfState {
  Interner names;
  std::vector<float> centroid_data;
  std::vector<uint32_t> centroid_offsets;  // centroids + 1 entries
  std::vector<uint32_t> posting_offsets;   // posting lists + 1 entries
  std::vector<uint32_t> posting_names;

  size_t centroid_count() const {
    return centroid_offsets.empty() ? 0 : centroid_offsets.size() - 1;
  }
  size_t posting_count() const { return posting_names.size(); }
};

// Everything a column's builders produced. Immutable once attached to a
// schema: copies of the schema share it, a rebuild makes a new one.
struct BuiltIndex {
  std::optional<GraphState> graph;
  std::optional<IvfState> ivf;
};

// The graph of a build over nodes named ids[i]: node i's layer-0 list is
// neighbors[offsets[i] .. offsets[i + 1]) (node indices), entries are node
// indices. `adj` gets one member per distinct identifier, in key order; an
// identifier held by several nodes keeps the list of the last of them, as a
// map filled in node order would. `entry_id` is the first entry, or "".
// REQUIRES: offsets.size() == ids.size() + 1; every index < ids.size().
GraphState GraphFromNodes(std::span<const std::string_view> ids, std::span<const uint64_t> offsets,
                          std::span<const uint32_t> neighbors, std::span<const uint32_t> entries);

// Moves `graph`, `coarse_centroids` and `postings` out of a canonical map
// into typed form where the search can use them; a key whose typed form
// would not write back exactly stays in the map too. Null when nothing was
// taken.
std::shared_ptr<const BuiltIndex> AbsorbBuildResults(json::Value* params);

// The full map: `params` with the typed keys that it does not hold itself
// inserted at their sorted positions. `state` may be null.
void WriteIndexParam(json::Writer& w, const json::Value& params, const BuiltIndex* state);
json::Value IndexParamValue(const json::Value& params, const BuiltIndex* state);

// Sizes for statistics, from the raw key when the map holds it, else from
// the typed form; 0 for missing parts or other JSON kinds.
struct IndexCounts {
  uint64_t graph_nodes = 0, graph_edges = 0;
  uint64_t centroids = 0, postings = 0;
};
IndexCounts CountIndex(const json::Value& params, const BuiltIndex* state);

}  // namespace tarn

#endif  // TARN_CORE_INDEX_STATE_INDEX_STATE_H_
