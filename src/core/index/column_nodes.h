// The nodes every graph build starts from: the documents whose vector on a
// column is stored as dense f32, in document order, with their ids.
#ifndef TARN_CORE_INDEX_COLUMN_NODES_H_
#define TARN_CORE_INDEX_COLUMN_NODES_H_

#include <string_view>
#include <vector>

#include "core/engine/collection_engine.h"
#include "core/index/metrics.h"

namespace tarn::vec {

struct ColumnNodes {
  std::vector<FloatSpan> vectors;  // views into the engine
  std::vector<std::string_view> ids;
};

// REQUIRES: the engine stays unchanged while the views are used.
inline ColumnNodes DenseF32Nodes(const CollectionEngine& engine, std::string_view field) {
  ColumnNodes out;
  for (Slot s : engine.order()) {
    FloatSpan v;
    if (engine.DenseF32Of(s, field, &v)) {
      out.vectors.push_back(v);
      out.ids.push_back(engine.id(s));
    }
  }
  return out;
}

}  // namespace tarn::vec

#endif  // TARN_CORE_INDEX_COLUMN_NODES_H_
