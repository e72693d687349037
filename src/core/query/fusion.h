// Fusion of several queries into one ranking, and the score rules of
// fusion, shared by the engine's fuse_queries and the rerankers' standalone
// `rerank` methods: min-max normalisation of one result list and the
// reciprocal-rank contribution. The two callers differ only in how a list
// whose scores (nearly) agree is normalised.
#ifndef TARN_CORE_QUERY_FUSION_H_
#define TARN_CORE_QUERY_FUSION_H_

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/collection_engine.h"
#include "core/model/types.h"
#include "core/query/run_query.h"

namespace tarn::query {

// Contribution of the result at 0-based `rank` under reciprocal rank fusion.
inline double RrfContribution(size_t rank, double rank_constant) {
  return 1.0 / (static_cast<double>(rank) + rank_constant + 1.0);
}

// Min-max normalisation over one result list. NaN scores are left out of
// the bounds (and normalise to NaN themselves).
class MinMaxRange {
 public:
  void Add(double score) {
    if (score < lo_) lo_ = score;
    if (score > hi_) hi_ = score;
  }

  // The engine's rule: (s - min) / max(max - min, 1e-12), so a list of
  // equal scores normalises to all zeros.
  double Floored(double score) const { return (score - lo_) / std::max(hi_ - lo_, 1e-12); }

  // The standalone WeightedReRanker's rule: (s - min) / (max - min) when
  // that range exceeds the machine epsilon, else 1 for every score.
  double OrOne(double score) const {
    const double range = hi_ - lo_;
    return range > DBL_EPSILON ? (score - lo_) / range : 1.0;
  }

 private:
  double lo_ = std::numeric_limits<double>::infinity();
  double hi_ = -std::numeric_limits<double>::infinity();
};

struct FusionRequest {
  struct SubQuery {
    Query query;
    double weight = 1.0;
    uint64_t k = 20;
  };
  std::vector<SubQuery> queries;
  bool rrf = false;     // else weighted
  bool minmax = false;  // else no normalization
  double rank_constant = 60;
  std::optional<std::string> filter;
  uint64_t topk = 10;
};
std::vector<Doc> FuseQueries(const CollectionEngine& engine, FusionRequest request, uint32_t metric,
                             const Projection& projection = {});

}  // namespace tarn::query

#endif  // TARN_CORE_QUERY_FUSION_H_
