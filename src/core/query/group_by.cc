// Grouping of one query's results by a field.
#include "core/query/group_by.h"

#include <algorithm>
#include <unordered_map>

#include "core/base/numeric.h"
#include "core/json/writer.h"
#include "core/query/query_internal.h"

namespace tarn::query {

using internal::Hit;
using internal::ScoreBefore;

namespace {

// The group key is the field's string value as is, compact JSON text for any other value, and
// "__null__" when the document lacks the field.
std::string GroupKey(const CollectionEngine& engine, Slot s, const std::string& field) {
  const json::Value* v = engine.fields(s).Find(field);
  if (v == nullptr) return "__null__";
  if (v->is_string()) return std::string(v->as_string());
  return json::ToCompact(*v);
}

}  // namespace

std::vector<std::pair<std::string, std::vector<Doc>>> GroupQuery(const CollectionEngine& engine,
                                                                 GroupByRequest request,
                                                                 uint32_t metric,
                                                                 const Projection& projection) {
  // Size of the ranked pool to group, which should hold group_topk hits for each expected group:
  // e.g. group_topk 1 with max_groups 0 gives 4*1*128 = 512, and group_topk 2 with max_groups 10
  // gives 80, raised to the floor of 256.
  const uint64_t group_topk = std::max<uint64_t>(request.group_topk, 1);
  const uint64_t groups_basis = request.max_groups != 0 ? request.max_groups : 128;
  const uint64_t budget =
      std::max<uint64_t>(SaturatingMul(SaturatingMul(4, group_topk), groups_basis), 256);
  Query& q = request.query;
  // A query without a parameter map is searched with an HNSW-typed map.
  if (!q.param) q.param = json::Value(json::Object{{"type", json::Value("hnsw")}});
  const std::vector<Hit> hits = internal::RankQuery(engine, q, budget, metric);

  // Results arrive best first, so groups come out in first-seen order, which
  // is also the order of their best scores.
  std::vector<std::pair<std::string, std::vector<Hit>>> groups;
  std::unordered_map<std::string, size_t> slot;
  // Hits past a group's group_topk are dropped but can still open a new group, so every group has
  // at least one member.
  for (const Hit& h : hits) {
    std::string key = GroupKey(engine, h.slot, request.group_field);
    auto [it, inserted] = slot.emplace(key, groups.size());
    if (inserted) groups.emplace_back(std::move(key), std::vector<Hit>());
    std::vector<Hit>& members = groups[it->second].second;
    if (members.size() < group_topk) members.push_back(h);
  }
  // front() is each group's best hit; the stable sort keeps first-seen order among equal best
  // scores before the surplus groups are cut.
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
