// Fusion of several queries into one ranking.
#include "core/query/fusion.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/query/plan.h"
#include "core/query/query_internal.h"

namespace tarn::query {

using internal::Hit;
using internal::ScoreBefore;

namespace {

void MinMaxNormalize(std::vector<Hit>* hits) {
  MinMaxRange range;
  for (const Hit& h : *hits) range.Add(h.score);
  for (Hit& h : *hits) h.score = range.Floored(h.score);
}

void SortByScore(std::vector<Hit>* hits) {
  std::stable_sort(hits->begin(), hits->end(),
                   [](const Hit& a, const Hit& b) { return ScoreBefore(a.score, b.score); });
}

}  // namespace

std::vector<Doc> FuseQueries(const CollectionEngine& engine, FusionRequest request, uint32_t metric,
                             const Projection& projection) {
  // Fused hits in first-seen order, with an index by id.
  std::vector<Hit> fused;
  std::unordered_map<std::string_view, size_t> slot;
  for (FusionRequest::SubQuery& sub : request.queries) {
    Query& q = sub.query;
    const uint64_t k = std::max<uint64_t>(sub.k, 1);
    if (!q.filter_expr && request.filter) q.filter_expr = request.filter;
    // A graph search is bounded by ef, but so is the scan that stands in
    // for a missing graph; only a column with a graph gets the bound.
    if (!q.param && HasGraphIndex(engine, q.field_name)) {
      q.param = json::Value(json::Object{{"ef", json::Value(k)}, {"type", json::Value("hnsw")}});
    }
    std::vector<Hit> hits = internal::RankQuery(engine, q, k, metric);
    if (request.minmax) MinMaxNormalize(&hits);
    for (size_t r = 0; r < hits.size(); ++r) {
      const double contribution =
          sub.weight * (request.rrf ? RrfContribution(r, request.rank_constant) : hits[r].score);
      auto [it, inserted] = slot.emplace(engine.id(hits[r].slot), fused.size());
      if (inserted) {
        fused.push_back(Hit{contribution, hits[r].slot});
      } else {
        fused[it->second].score += contribution;
      }
    }
  }
  SortByScore(&fused);
  if (fused.size() > request.topk) fused.resize(static_cast<size_t>(request.topk));
  return internal::CopyHits(engine, fused, projection);
}

}  // namespace tarn::query
