// The query stages served by the scalar and full-text indexes: the
// candidate pre-filter of equality maps and the full-text branch. Stages of
// RankQuery (run_query.cc), not entry points of their own.
#ifndef TARN_CORE_QUERY_FIELD_SEARCH_H_
#define TARN_CORE_QUERY_FIELD_SEARCH_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "core/engine/collection_engine.h"
#include "core/filter/filter.h"
#include "core/index/slot_scorer.h"
#include "core/query/plan.h"
#include "core/query/query_internal.h"
#include "core/query/run_query.h"

namespace tarn::query::internal {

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

#endif  // TARN_CORE_QUERY_FIELD_SEARCH_H_
