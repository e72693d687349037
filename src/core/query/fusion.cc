// Fusion of several queries into one ranking, and grouping of one query's
// results by a field.
#include "core/query/fusion.h"

#include <algorithm>
#include <unordered_map>

#include "core/json/writer.h"
#include "core/query/query.h"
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

std::string GroupKey(const CollectionEngine& engine, Slot s, const std::string& field) {
  const json::Value* v = engine.fields(s).Find(field);
  if (v == nullptr) return "__null__";
  if (v->is_string()) return std::string(v->as_string());
  return json::ToCompact(*v);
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

std::vector<std::pair<std::string, std::vector<Doc>>> GroupQuery(const CollectionEngine& engine,
                                                                 GroupByRequest request,
                                                                 uint32_t metric,
                                                                 const Projection& projection) {
  const uint64_t group_topk = std::max<uint64_t>(request.group_topk, 1);
  const uint64_t groups_basis = request.max_groups != 0 ? request.max_groups : 128;
  const uint64_t budget =
      std::max<uint64_t>(SaturatingMul(SaturatingMul(4, group_topk), groups_basis), 256);
  Query& q = request.query;
  if (!q.param) q.param = json::Value(json::Object{{"type", json::Value("hnsw")}});
  const std::vector<Hit> hits = internal::RankQuery(engine, q, budget, metric);

  // Results arrive best first, so groups come out in first-seen order, which
  // is also the order of their best scores.
  std::vector<std::pair<std::string, std::vector<Hit>>> groups;
  std::unordered_map<std::string, size_t> slot;
  for (const Hit& h : hits) {
    std::string key = GroupKey(engine, h.slot, request.group_field);
    auto [it, inserted] = slot.emplace(key, groups.size());
    if (inserted) groups.emplace_back(std::move(key), std::vector<Hit>());
    std::vector<Hit>& members = groups[it->second].second;
    if (members.size() < group_topk) members.push_back(h);
  }
  if (request.max_groups != 0 && groups.size() > request.max_groups) {
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
      return ScoreBefore(a.second.front().score, b.second.front().score);
    });
    groups.resize(static_cast<size_t>(request.max_groups));
  }

  std::vector<std::pair<std::string, std::vector<Doc>>> out;
  out.reserve(groups.size());
  for (auto& [key, members] : groups) {
    out.emplace_back(std::move(key), internal::CopyHits(engine, members, projection));
  }
  return out;
}

}  // namespace tarn::query
