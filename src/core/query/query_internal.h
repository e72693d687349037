// What the query files share and no caller sees: ranked hits that point
// into the engine, the ranking of one query without the final copy
// (run_query.cc), and the copy, used alike by fusion and group-by.
#ifndef TARN_CORE_QUERY_QUERY_INTERNAL_H_
#define TARN_CORE_QUERY_QUERY_INTERNAL_H_

#include <cstdint>
#include <vector>

#include "core/base/numeric.h"
#include "core/engine/collection_engine.h"
#include "core/index/exact_scan.h"
#include "core/query/run_query.h"

namespace tarn::query::internal {

using ::tarn::ScoreBefore;

// A ranked result before it is copied out; the document stays in the
// engine, which the caller's shared lock keeps unchanged.
using Hit = vec::ScoredSlot;

// RunQuery without the final copy: at most topk hits, best first.
std::vector<Hit> RankQuery(const CollectionEngine& engine, const Query& q, uint64_t topk,
                           uint32_t metric);

// The result document of a hit: id, the computed score, and only the fields
// and vectors the projection keeps.
Doc CopyHit(const CollectionEngine& engine, const Hit& hit, const Projection& projection);
std::vector<Doc> CopyHits(const CollectionEngine& engine, const std::vector<Hit>& hits,
                          const Projection& projection);

}  // namespace tarn::query::internal

#endif  // TARN_CORE_QUERY_QUERY_INTERNAL_H_
