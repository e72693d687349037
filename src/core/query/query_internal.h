// Pieces shared by the query files: the total order on scores, ranked hits
// that point into the engine, and the stages served by the scalar and
// full-text indexes (field_search.cc).
#ifndef TARN_CORE_QUERY_QUERY_INTERNAL_H_
#define TARN_CORE_QUERY_QUERY_INTERNAL_H_

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/numeric.h"
#include "core/engine/collection_engine.h"
#include "core/filter/filter.h"
#include "core/json/value.h"
#include "core/query/query.h"

namespace tarn::query::internal {

using ::tarn::ScoreBefore;

// A ranked result before it is copied out; the document stays in the
// engine, which the caller's shared lock keeps unchanged.
struct Hit {
  double score;
  Slot slot;
};

// RunQuery without the final copy: at most topk hits, best first.
std::vector<Hit> RankQuery(const CollectionEngine& engine, const Query& q, uint64_t topk,
                           uint32_t metric);

// The result document of a hit: id, the computed score, and only the fields
// and vectors the projection keeps.
Doc CopyHit(const CollectionEngine& engine, const Hit& hit, const Projection& projection);
std::vector<Doc> CopyHits(const CollectionEngine& engine, const std::vector<Hit>& hits,
                          const Projection& projection);

// The full-text branch on the query's string column: BM25 through the
// field's full-text index, else a term-match scan of the documents the plan
// covers. Only the `operator` of the query's own parameter map is read; the
// equality map and the compiled filter apply to every document returned.
std::vector<Hit> FullTextSearch(const CollectionEngine& engine, const Query& q,
                                const CompiledFilter& filter, const SearchPlan& plan,
                                uint64_t topk);

// The candidate pre-filter: when every field of the query's (non-empty)
// equality map has an inverted index, the slots holding every pair;
// nothing otherwise.
std::optional<vec::AllowedSlots> AllowedByIndexes(const CollectionEngine& engine, const Query& q);

}  // namespace tarn::query::internal

#endif  // TARN_CORE_QUERY_QUERY_INTERNAL_H_
