/*
 * Answers a dense query on a column indexed by a DiskANN file and scores every result exactly.
 * RankDiskAnnQuery beam-searches the file for kc candidates and rescores each hit from the
 * document's current float vector. It then adds an exact score for each document in `outside`,
 * built beforehand by DocsOutsideFile. All candidates are sorted by distance and walked in order,
 * applying the equality map and the compiled filter, until topk distinct ids are taken. ColumnMap
 * and ListSize read the column's index map and the query's search width, and each hit's score is
 * the negated distance.
 */
#include "core/query/diskann_query.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/base/numeric.h"
#include "core/diskann/search.h"
#include "core/filter/filter.h"
#include "core/index/metrics.h"
#include "core/index/state/index_desc.h"

namespace tarn::query {
namespace {

// For these metrics the distances are negated products, so they skip the square-root round trip
// and outside documents get the negated dot product.
bool NegatedProduct(uint32_t metric) { return metric == vec::kIP || metric == vec::kCosine; }

// Returns null for an unknown column, a missing map or a map that is not an object.
// RankDiskAnnQuery dereferences the result unchecked and relies on TakesDiskAnnPath having passed.
const json::Value* ColumnMap(const CollectionEngine& engine, const std::string& field) {
  const VectorSchema* column = engine.schema().FindVector(field);
  if (column == nullptr || !column->index_param || !column->index_param->is_object()) {
    return nullptr;
  }
  return &*column->index_param;
}

// The list size: the index map's `list_size`, else 300; a query map's `ef`,
// else its `list_size`, replaces it (either one not a non-negative integer
// keeps the base).
uint64_t ListSize(const json::Value& index_map, const Query& q) {
  const uint64_t base = NonNegInt(index_map.Find("list_size")).value_or(300);
  if (!q.param || !q.param->is_object()) return base;
  // `ef` wins whenever it is present, even when it is invalid: with {"ef": "x", "list_size": 50}
  // the base is used, not 50.
  if (const json::Value* ef = q.param->Find("ef")) return NonNegInt(ef).value_or(base);
  if (const json::Value* ls = q.param->Find("list_size")) return NonNegInt(ls).value_or(base);
  return base;
}

// A scored document before filtering. Its distance is negated into the hit score.
struct Candidate {
  float distance;
  Slot doc;
};

}  // namespace

bool TakesDiskAnnPath(const CollectionEngine& engine, const Query& q) {
  if (!q.vector) return false;
  const json::Value* map = ColumnMap(engine, q.field_name);
  if (map == nullptr || !IndexType::Read(map->Find("type")).DiskAnnFile()) return false;
  const json::Value* file = map->Find("file");
  return file != nullptr && file->is_string();
}

// Walks engine.order() and asks the file for each id, so the cost is one lookup per live document.
std::vector<Slot> DocsOutsideFile(const CollectionEngine& engine, const diskann::Reader& reader) {
  std::vector<Slot> out;
  for (Slot s : engine.order()) {
    if (reader.Find(engine.id(s)) == diskann::kNoNode) out.push_back(s);
  }
  return out;
}

std::vector<internal::Hit> RankDiskAnnQuery(const CollectionEngine& engine, const Query& q,
                                            uint64_t topk, const diskann::Reader& reader,
                                            std::span<const Slot> outside) {
  const json::Value& map = *ColumnMap(engine, q.field_name);
  const std::string& column = q.field_name;
  const std::vector<float> query(q.vector->begin(), q.vector->end());
  const uint32_t metric = reader.metric();
  const uint32_t dim = reader.dim();

  // With topk 2 this gives max(8, 18) = 18, and with topk 10 it gives max(40, 26) = 40. The
  // saturating operations keep a huge topk from wrapping.
  const uint64_t kc = std::max(SaturatingMul(topk, 4), SaturatingAdd(topk, 16));
  // The candidate list never holds more than the file's nodes, so a list
  // size above that (or above kc) searches the same.
  const uint64_t lq = std::min<uint64_t>(ListSize(map, q), std::max<uint64_t>(reader.size(), kc));
  // Both counts are clamped to 32 bits because Search takes them as uint32_t.
  const diskann::SearchResult found =
      diskann::Search(reader, query, static_cast<uint32_t>(std::min<uint64_t>(kc, UINT32_MAX)),
                      static_cast<uint32_t>(std::min<uint64_t>(lq, UINT32_MAX)), 2);
  engine.stats->RecordDiskAnnQuery(found.visited);

  std::vector<Candidate> candidates;
  candidates.reserve(found.hits.size() + outside.size());
  for (const diskann::SearchHit& hit : found.hits) {
    const std::string_view id = reader.id(hit.node);
    const Slot doc = engine.Find(id);
    // A hit whose id no longer names a live document is dropped.
    if (doc == kNoSlot) continue;
    // Scored with the document's vector as it is now: a document updated
    // since the build must not keep the score of its old vector.
    const Slot holder = engine.SameId(id) != nullptr ? engine.LastF32Holder(id, column) : doc;
    vec::FloatSpan v;
    // A candidate with no dense float vector in this column is skipped.
    if (holder == kNoSlot || !engine.DenseF32Of(holder, column, &v)) continue;
    float d = diskann::FullDistance(query, v, dim, metric);
    // For distance metrics, the square root and the square again clamp a slightly negative result
    // to zero: -1e-7 becomes 0, while 4 stays 4 up to float rounding.
    if (!NegatedProduct(metric)) {
      const float value = std::sqrt(std::max(d, 0.0f));
      d = value * value;
    }
    candidates.push_back({d, doc});
  }
  // An outside document is compared over the shorter of the two lengths: a 4-value stored vector
  // against an 8-value query compares only the first 4.
  for (Slot s : outside) {
    vec::FloatSpan v;
    if (!engine.DenseF32Of(s, column, &v)) continue;
    const size_t n = std::min(query.size(), v.size());
    const float d = NegatedProduct(metric) ? -vec::DotF32(query.data(), v.data(), n)
                                           : vec::SquaredL2F32(query.data(), v.data(), n);
    candidates.push_back({d, s});
  }
  // The stable sort keeps ties in insertion order: file hits in search order first, then outside
  // documents in document order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return DistanceBefore(a.distance, b.distance);
                   });

  const NameMap<json::Value>* eq = q.filter && !q.filter->empty() ? &*q.filter : nullptr;
  const CompiledFilter filter = CompiledFilter::Compile(q.filter_expr);
  const bool filtering = eq != nullptr || !filter.is_none();
  std::vector<internal::Hit> out;
  std::unordered_set<Slot> taken;
  for (const Candidate& c : candidates) {
    if (out.size() >= topk) break;
    // Duplicates are tracked by the id's first slot, so an id held in several slots yields one
    // hit, the one nearest in the sort.
    const Slot first = engine.Find(engine.id(c.doc));
    if (taken.count(first) != 0) continue;
    // The filter runs before the id is marked as taken, so a rejected slot still lets a later slot
    // with the same id be taken.
    if (filtering && !MatchesFilter(FilterTarget(engine, c.doc), eq, filter)) continue;
    taken.insert(first);
    out.push_back({-static_cast<double>(c.distance), c.doc});
  }
  return out;
}

}  // namespace tarn::query
