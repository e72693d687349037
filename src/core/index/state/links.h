// Where the identifiers of a built index live in the engine: per graph
// name the slots of its vector and document and its list, per IVF name the
// slot of its document. The engine keeps them current on every write, so
// searches resolve identifiers with array reads.
#ifndef TARN_CORE_INDEX_STATE_LINKS_H_
#define TARN_CORE_INDEX_STATE_LINKS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/slot.h"
#include "core/index/state/index_state.h"

namespace tarn {

// What a graph name resolves to: the slot whose dense f32 vector (column or
// side) it takes, and the slot of its first document; kNoSlot: none. Beside
// them, fixed for the build, the name's list in the graph:
// adj_targets[adj_begin .. adj_end), empty when `adj` has no member for it.
// Side by side, so a visit and the expansion after it read one record.
struct GraphLink {
  Slot vector = kNoSlot;
  Slot doc = kNoSlot;
  uint32_t adj_begin = 0;
  uint32_t adj_end = 0;
};

// Where the vectors of indexed identifiers live, kept per built index.
struct IndexLinks {
  // The build these links serve; a new build replaces the links.
  std::shared_ptr<const BuiltIndex> state;
  // Per graph name.
  std::vector<GraphLink> graph;
  // Per IVF name: the slot of its first document.
  std::vector<Slot> ivf_doc;

  // The slots of the posted identifiers, list after list, each list in its
  // own order: the order in which a probe reads them. Empty without IVF lists.
  std::vector<Slot> IvfProbeOrder() const {
    std::vector<Slot> out;
    if (!state || !state->ivf) return out;
    out.reserve(state->ivf->posting_names.size());
    for (uint32_t name : state->ivf->posting_names) {
      if (name != kNoName && ivf_doc[name] != kNoSlot) out.push_back(ivf_doc[name]);
    }
    return out;
  }
};

}  // namespace tarn

#endif  // TARN_CORE_INDEX_STATE_LINKS_H_
