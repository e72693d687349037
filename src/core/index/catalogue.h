// The index catalogue: create_index, drop_index and the rebuild of index
// metadata over an engine, the builder dispatch by map `type`, quantisation
// of a column after a build.
#ifndef TARN_CORE_INDEX_CATALOGUE_H_
#define TARN_CORE_INDEX_CATALOGUE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/engine/collection_engine.h"
#include "core/index/state/index_state.h"
#include "core/json/value.h"

namespace tarn::vec {

// Builds the map's index over the engine's documents and records it on the
// column `field` (a vector column, else a scalar one), with `built` true and
// `concurrency`. `params` absent means an empty map. The build runs on a
// copy first; nothing is changed unless it succeeds and the column exists.
// DiskANN maps write their file under `dir` (the collection directory),
// after checking that the column exists. Errors in order: the builder's own
// ("unsupported MetricType value: {}", "hnsw m must be > 0", "ivf n_list
// must be > 0", "no dense vectors found for field: {}"); InvalidArgument
// "column not found for build_index: {}". Then quantize_type 1/2/3
// re-encodes the column's dense f32 vectors as FP16/INT8/INT4.
// REQUIRES: the collection's exclusive lock; the caller persists afterwards.
Status CreateIndex(CollectionEngine& engine, const std::string& field,
                   std::optional<json::Value> params, uint32_t concurrency,
                   const std::string& dir = {});

// Forgets the column's map and build results; NotFound "column not found
// for drop_index: {}". Quantised vectors stay quantised.
// REQUIRES: the collection's exclusive lock; the caller persists afterwards.
Status DropIndex(CollectionEngine& engine, const std::string& field);

// Reruns the vector builder of every vector column with a map, in schema
// order, on copies (DiskANN maps write their files again under `dir`); only
// when all succeeded are the maps replaced. `built`,
// `concurrency` and quantisation are left as they are; nothing is persisted.
// REQUIRES: the collection's exclusive lock.
Status RebuildAnnMetadata(CollectionEngine& engine, const std::string& dir = {});

}  // namespace tarn::vec

#endif  // TARN_CORE_INDEX_CATALOGUE_H_
