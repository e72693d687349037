// The DiskANN build: the column's dense f32 vectors in document order, the
// Vamana graph over them (alpha 1.2, no saturation), PQ codes, all written
// to index/<column>.diskann under the collection directory; the map then
// names the file instead of holding a graph.
#ifndef TARN_CORE_INDEX_DISKANN_BUILD_H_
#define TARN_CORE_INDEX_DISKANN_BUILD_H_

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/engine/collection_engine.h"
#include "core/json/value.h"

namespace tarn::vec {

// The index directory under a collection directory.
inline constexpr char kDiskAnnDir[] = "index";

// The file of a column, relative to the collection directory:
// "index/{column}.diskann". A name that could leave the directory or hide
// the file (empty, a leading '.', '/', '\\', NUL) or that holds '%' is
// percent-encoded byte by byte (those bytes and every byte outside
// printable ASCII), so every column keeps its own file inside index/.
std::string DiskAnnFileFor(std::string_view column);

// Builds the column's file and updates `map` (a canonical object): adds
// `file`, `entry_point`, `doc_count` and `pq_chunk_num`, removes `graph`.
// With no dense f32 vector on the column nothing is written and the map is
// left as it is; *written tells which happened. `dir` is the collection directory. Errors: the
// metric's; "vamana max_degree must be > 0"; kOs "diskann mkdir: {os text}"; the file writer's.
Status BuildDiskAnn(const CollectionEngine& engine, const std::string& dir,
                    const std::string& column, json::Value* map, bool* written);

}  // namespace tarn::vec

#endif  // TARN_CORE_INDEX_DISKANN_BUILD_H_
