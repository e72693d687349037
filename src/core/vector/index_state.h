// Typed in-memory form of the build results kept in a vector column's index
// parameter map: the graph (`graph`: `adj`, `entry_ids`, `entry_id`) and the
// IVF lists (`coarse_centroids`, `postings`). Identifiers are interned into a
// name table so that adjacency and postings are flat integer arrays; the JSON
// form is produced from these for snapshots and `schema`, and read back into
// them at load.
#ifndef TARN_CORE_VECTOR_INDEX_STATE_H_
#define TARN_CORE_VECTOR_INDEX_STATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/value.h"
#include "core/model/types.h"

namespace tarn::vec {

constexpr uint32_t kNoName = 0xFFFFFFFFu;  // an array element that is not a string

// Distinct identifiers of one index, each with a dense integer.
class NameTable {
 public:
  uint32_t Intern(std::string_view name);
  // kNoName when absent.
  uint32_t Find(std::string_view name) const;
  const std::string& name(uint32_t i) const { return names_[i]; }
  size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, uint32_t> index_;  // views into names_' heap strings
};

// The persisted graph. `adj` members are kept in stored (key) order; a key
// that appears twice is resolved as a JSON map would: the last one wins.
struct GraphState {
  NameTable names;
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
  NameTable names;
  std::vector<float> centroid_data;
  std::vector<uint32_t> centroid_offsets;  // centroids + 1 entries
  std::vector<uint32_t> posting_offsets;   // posting lists + 1 entries
  std::vector<uint32_t> posting_names;

  size_t centroid_count() const { return centroid_offsets.empty() ? 0 : centroid_offsets.size() - 1; }
  size_t posting_count() const { return posting_names.size(); }
};

}  // namespace tarn::vec

#endif  // TARN_CORE_VECTOR_INDEX_STATE_H_
