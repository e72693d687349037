// A dense query on a column whose index lives in a DiskANN file: the beam
// search over the file, merged with an exact scan of the live documents
// the file does not hold, then the query's filters and top-k.
#ifndef TARN_CORE_QUERY_DISKANN_QUERY_H_
#define TARN_CORE_QUERY_DISKANN_QUERY_H_

#include <cstdint>
#include <span>
#include <vector>

#include "core/diskann/reader.h"
#include "core/engine/collection_engine.h"
#include "core/query/query_internal.h"
#include "core/query/run_query.h"

namespace tarn::query {

// Whether the query takes the DiskANN path: the queried column's map names
// a DiskANN file by its `type` ("diskann", 5, 12), holds `file` as a string
// (the reader opens the column's own file, not that path), and the query
// has a dense vector.
bool TakesDiskAnnPath(const CollectionEngine& engine, const Query& q);

// The live documents, in document order, whose id the file does not hold.
// Depends only on the documents and the file: callers keep it per engine
// generation.
std::vector<Slot> DocsOutsideFile(const CollectionEngine& engine, const diskann::Reader& reader);

// At most topk hits, best first, each id once. `outside` is
// DocsOutsideFile for this engine state. Records the search in the
// engine's statistics.
// REQUIRES: TakesDiskAnnPath(engine, q).
std::vector<internal::Hit> RankDiskAnnQuery(const CollectionEngine& engine, const Query& q,
                                            uint64_t topk, const diskann::Reader& reader,
                                            std::span<const Slot> outside);

}  // namespace tarn::query

#endif  // TARN_CORE_QUERY_DISKANN_QUERY_H_
