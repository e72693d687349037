// Grouping of one query's results by the value of a field.
#ifndef TARN_CORE_QUERY_GROUP_BY_H_
#define TARN_CORE_QUERY_GROUP_BY_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/collection_engine.h"
#include "core/model/types.h"
#include "core/query/run_query.h"

namespace tarn::query {

struct GroupByRequest {
  Query query;
  std::string group_field;
  uint64_t group_topk = 1;
  uint64_t max_groups = 0;
};
// Groups in first-seen order; documents in descending score order.
std::vector<std::pair<std::string, std::vector<Doc>>> GroupQuery(const CollectionEngine& engine,
                                                                 GroupByRequest request,
                                                                 uint32_t metric,
                                                                 const Projection& projection = {});

}  // namespace tarn::query

#endif  // TARN_CORE_QUERY_GROUP_BY_H_
