// Randomised agreement between the slot store and a plain model of the
// document rules: an ordered list of documents with linear lookups. Seeded
// runs interleave insert, upsert, update, delete, index builds, queries and
// reopens over a small id space (so ids repeat) and compare after every step:
// every document in order, get, fetch, count, the snapshot text, and query
// results. Each query is compared with the same search done naively on the
// model (plan, graph search, IVF probe or clustering, scan, ranking) and with
// the query on an engine built afresh from the model's documents, which
// resolves every indexed identifier from scratch, so a slot link left stale
// by a write shows up as a difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/engine/schema_change.h"
#include "core/filter/filter.h"
#include "core/index/catalogue.h"
#include "core/index/metrics.h"
#include "core/json/writer.h"
#include "core/model/json_forms.h"
#include "core/query/plan.h"
#include "core/query/run_query.h"
#include "fixtures.h"

namespace tarn {
namespace {

using query::Query;
using tarn::testing::J;
using tarn::testing::StageCounts;
using tarn::testing::Stages;

// Fixed length of column "v". Gen::Dense remembers and reuses only vectors of this length, so ties
// between different ids happen on "v".
constexpr uint32_t kDim = 4;
constexpr int kIds = 14;  // ids "d0" .. "d13"

// "v" has a fixed length, "w" takes the length of its first vector, "s" is a
// sparse column; documents also carry "x", which has no column.
CollectionSchema ModelSchema() {
  // Every RandomRun starts its engine from this schema. Only "v" has a non-zero dimension here, so
  // at first only "v" can make Write expect a refusal. Schema steps may later add columns of
  // dimension 3.
  CollectionSchema s;
  s.name = "model";
  s.fields.push_back(FieldSchema{"g", DataType::kInt64, true, std::nullopt});
  s.vectors.push_back(VectorSchema{"v", DataType::kVectorFp32, kDim, std::nullopt});
  s.vectors.push_back(VectorSchema{"w", DataType::kVectorFp32, 0, std::nullopt});
  s.vectors.push_back(VectorSchema{"s", DataType::kSparseVectorFp32, 0, std::nullopt});
  return s;
}

// ---- The model -------------------------------------------------------------

Doc Project(const Doc& d, const std::vector<std::string>* output_fields, bool include_vector) {
  // The id and score are always kept. A listed name that the document lacks is skipped, so "nope"
  // never shows up. An empty, non-null list leaves no fields at all. A null list keeps every
  // field.
  Doc out = d;
  if (output_fields != nullptr) {
    out.fields = NameMap<json::Value>();
    for (const std::string& name : *output_fields) {
      if (const json::Value* v = d.fields.Find(name)) out.fields.Set(name, *v);
    }
  }
  if (!include_vector) out.vectors = NameMap<StoredVector>();
  return out;
}

// Holds the documents in write order and allows repeated ids, because Insert appends without
// checking. Get, Upsert and Update act on the first document with an id, and Compact keeps the
// last one.
class Model {
 public:
  const std::vector<Doc>& docs() const { return docs_; }

  // With repeated ids from Insert, the earliest document in order wins.
  const Doc* Get(const std::string& id) const {
    for (const Doc& d : docs_) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }

  // No id check: inserting "d1" twice leaves two documents with that id until Compact or Delete.
  void Insert(const std::vector<Doc>& batch) {
    docs_.insert(docs_.end(), batch.begin(), batch.end());
  }

  // A match is replaced where it stands, so it keeps its position. A batch that repeats a new id
  // appends the first copy, and the later copy then replaces it in place.
  void Upsert(const std::vector<Doc>& batch) {
    for (const Doc& d : batch) {
      if (Doc* old = Find(d.id)) {
        *old = d;
      } else {
        docs_.push_back(d);
      }
    }
  }

  // Ids that are absent are skipped. The score changes only when the partial document carries one.
  // Fields and vectors are merged by name, and nothing is ever removed.
  void Update(const std::vector<Doc>& batch) {
    for (const Doc& partial : batch) {
      Doc* d = Find(partial.id);
      if (d == nullptr) continue;
      if (partial.score) d->score = partial.score;
      for (const auto& [name, v] : partial.fields) d->fields.Set(name, v);
      for (const auto& [name, v] : partial.vectors) d->vectors.Set(name, v);
    }
  }

  // Every document with a listed id goes, repeats included. Ids that are missing, and an empty
  // list, change nothing.
  void Delete(const std::vector<std::string>& ids) {
    const std::set<std::string> doomed(ids.begin(), ids.end());
    std::erase_if(docs_, [&](const Doc& d) { return doomed.count(d.id) != 0; });
  }

  // Results follow the request order. Missing ids are skipped, and each id is returned once. For
  // example, {"d1", "d1", "missing"} yields at most one document.
  std::vector<Doc> Fetch(const std::vector<std::string>& ids,
                         const std::vector<std::string>* output_fields, bool include_vector) const {
    std::vector<Doc> out;
    std::set<std::string> seen;
    for (const std::string& id : ids) {
      const Doc* d = Get(id);
      if (d != nullptr && seen.insert(id).second) {
        out.push_back(Project(*d, output_fields, include_vector));
      }
    }
    return out;
  }

  // Re-encodes every dense f32 vector stored under `name`.
  void Quantize(const std::string& name, uint64_t quantize_type) {
    // Only dense f32 vectors are re-encoded; vectors already quantised and sparse ones stay as
    // they are. A code other than 1, 2 or 3 changes nothing.
    for (Doc& d : docs_) {
      StoredVector* v = d.vectors.Find(name);
      const DenseF32* f = v == nullptr ? nullptr : std::get_if<DenseF32>(v);
      if (f == nullptr) continue;
      if (quantize_type == 1) *v = vec::QuantizeFp16(*f);
      if (quantize_type == 2) *v = vec::QuantizeInt8(*f);
      if (quantize_type == 3) *v = vec::QuantizeInt4(*f);
    }
  }

  // Schema changes and maintenance, as the rules state them.
  void Fill(const std::string& name, bool vector, const std::optional<json::Value>& fill) {
    // Without a default nothing is filled. Otherwise only documents lacking the name get the
    // default, and an existing value, null included, is kept.
    if (!fill) return;
    for (Doc& d : docs_) {
      if (vector && d.vectors.Find(name) == nullptr) d.vectors.Set(name, VectorFromDefault(*fill));
      if (!vector && d.fields.Find(name) == nullptr) d.fields.Set(name, *fill);
    }
  }
  // The metric entry goes too, so a later query on a column of that name expects the default
  // metric 2.
  void Drop(const std::string& name) {
    for (Doc& d : docs_) {
      d.fields.Erase(name);
      d.vectors.Erase(name);
    }
    metric.erase(name);
  }
  // Each value is copied before Erase, because Erase may drop the storage that the pointer refers
  // to. Set then overwrites any value already stored under the target name.
  void Rename(const std::string& from, const std::string& to, bool vector) {
    for (Doc& d : docs_) {
      if (vector) {
        if (const StoredVector* v = d.vectors.Find(from)) {
          StoredVector moved = *v;
          d.vectors.Erase(from);
          d.vectors.Set(to, std::move(moved));
        }
      } else if (const json::Value* v = d.fields.Find(from)) {
        json::Value moved = *v;
        d.fields.Erase(from);
        d.fields.Set(to, std::move(moved));
      }
    }
    // The metric follows the column. When the source had no entry, the target's old entry is
    // erased, so it cannot carry over to the renamed column.
    if (auto it = metric.find(from); it != metric.end()) {
      metric[to] = it->second;
      metric.erase(from);
    } else {
      metric.erase(to);
    }
  }
  // Walking backwards keeps the last document for each id, and the final reversal restores write
  // order. For example, [a1, b, a2] gives kept = [a2, b] and then [b, a2].
  void Compact() {
    std::set<std::string> seen;
    std::vector<Doc> kept;
    for (auto it = docs_.rbegin(); it != docs_.rend(); ++it) {
      if (seen.insert(it->id).second) kept.push_back(*it);
    }
    docs_.assign(kept.rbegin(), kept.rend());
  }
  void Sort() {
    // A stable sort keeps the order of documents that share an id. Ids compare bytewise, so the
    // empty id sorts first.
    std::stable_sort(docs_.begin(), docs_.end(),
                     [](const Doc& a, const Doc& b) { return a.id < b.id; });
  }
  void Prune(const CollectionSchema& schema) {
    // Removes every field and vector whose name is not a column of the given schema. For example,
    // vector "x" goes unless a schema step has added it.
    for (Doc& d : docs_) {
      std::erase_if(d.fields.items(),
                    [&](const auto& e) { return schema.FindField(e.first) == nullptr; });
      std::erase_if(d.vectors.items(),
                    [&](const auto& e) { return schema.FindVector(e.first) == nullptr; });
    }
  }

  // Metric of each column's index map (2 when it has none).
  std::map<std::string, uint32_t> metric;

 private:
  Doc* Find(const std::string& id) {
    for (Doc& d : docs_) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }

  std::vector<Doc> docs_;
};

// ---- Queries on the model --------------------------------------------------
//
// The search stage as the rules define it, over the model's documents and
// the column's whole index map (build results in JSON form).

std::optional<uint64_t> NonNegInt(const json::Value* v) {
  // Accepts an unsigned integer, or a signed one that is zero or more. Null, negative, fractional
  // and string values give nullopt.
  if (v == nullptr) return std::nullopt;
  if (v->type() == json::Value::Type::kUInt) return v->as_uint();
  if (v->type() == json::Value::Type::kInt && v->as_int() >= 0) return uint64_t(v->as_int());
  return std::nullopt;
}

// The type may be given as a name or as a numeric code. For example, "hnsw" and 1 both match the
// call with ("hnsw", 1). A null type or a negative code never matches.
bool TypeIs(const json::Value* type, const std::string& name, uint64_t code) {
  if (type == nullptr) return false;
  if (type->is_string()) return type->as_string() == name;
  return NonNegInt(type) == code;
}

// Only a JSON boolean true counts; for example, 1 or "true" does not.
bool IsTrue(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

enum class Stage { kNone, kGraph, kIvf, kExhaustive };  // kNone: no query source

// Candidates are later clamped to at least 1. Prefetch is the number of leading documents that a
// scan or on-the-fly clustering skips.
struct NaivePlan {
  std::optional<double> radius;
  uint64_t candidates = 1;
  uint64_t prefetch = 0;
  bool is_linear = false;
};

// n is the model's document count, repeats included. Example: with n = 10 and
// {"type":"hnsw","ef":3,"prefetch_lines":1,"prefetch_offset":2}, g = 3 and c = 1*8+3 = 11, which
// is clamped to 10, and prefetch = 2.
NaivePlan PlanOf(const json::Value* p, uint64_t n) {
  auto get = [p](const char* key) { return p == nullptr ? nullptr : p->Find(key); };
  const uint64_t b = std::max<uint64_t>(n, 1);
  NaivePlan plan;
  if (get("radius") != nullptr && get("radius")->is_number()) plan.radius = get("radius")->number();
  plan.is_linear = IsTrue(get("is_linear"));
  // For a non-HNSW map, g is the whole collection. An "ef" that is present but not an integer
  // falls back to n; it does not fall through to "ef_construction".
  uint64_t g = b;
  if (p != nullptr && TypeIs(get("type"), "hnsw", 1)) {
    const json::Value* chosen = get("ef") != nullptr ? get("ef") : get("ef_construction");
    const uint64_t value = NonNegInt(chosen).value_or(n);
    g = value == 0 ? 1 : std::min(value, b);
  }
  const uint64_t lines = NonNegInt(get("prefetch_lines")).value_or(0);
  // The refiner takes every document. A linear plan takes n plus 8 per prefetch line. Otherwise
  // the count is g plus the same prefetch term.
  const uint64_t c = IsTrue(get("is_using_refiner")) ? n : lines * 8 + (plan.is_linear ? n : g);
  plan.candidates = c == 0 ? 1 : std::min(c, b);
  // The offset is clamped to n, so the scan's start never passes the end.
  plan.prefetch = std::min(n, NonNegInt(get("prefetch_offset")).value_or(0));
  return plan;
}

// Id to the dense f32 vector of the column, as a map filled in document
// order (the last holder wins), with the ids in first-seen order.
struct VectorMap {
  // The vector held by the last document carrying each id.
  std::map<std::string, DenseF32> vectors;
  // Each id is listed once, at the position of its first holder. NaiveGraph takes its fallback
  // entry from here.
  std::vector<std::string> ids;

  // Only dense f32 vectors count. Quantised and sparse vectors leave the id out, so the graph and
  // clustering never reach it.
  VectorMap(const Model& m, const std::string& field) {
    for (const Doc& d : m.docs()) {
      const StoredVector* v = d.vectors.Find(field);
      const DenseF32* f = v == nullptr ? nullptr : std::get_if<DenseF32>(v);
      if (f == nullptr) continue;
      if (vectors.count(d.id) == 0) ids.push_back(d.id);
      vectors[d.id] = *f;
    }
  }
  // Returns null for an id that has no dense f32 vector in the column.
  const DenseF32* Find(const std::string& id) const {
    auto it = vectors.find(id);
    return it == vectors.end() ? nullptr : &it->second;
  }
};

float SqL2(const DenseF32& a, const DenseF32& b) {
  // Vectors of different lengths compare over the shorter one; a 3-long against a 4-long vector
  // uses 3 components.
  return vec::SquaredL2F32(a.data(), b.data(), std::min(a.size(), b.size()));
}

using Candidates = std::optional<std::vector<const Doc*>>;

Candidates NaiveGraph(const Model& m, const json::Value& p, const DenseF32& q, uint32_t metric,
                      uint64_t k, const VectorMap& vm, bool* no_vector) {
  // Returns nullopt when the type is neither a graph name nor one of the listed codes, or when the
  // map lacks an "adj" object.
  const json::Value* type = p.Find("type");
  const std::set<std::string> names{"hnsw", "hnsw_rabitq", "vamana", "diskann"};
  const std::set<uint64_t> codes{1, 4, 5, 6, 12, 13, 14};
  const bool graph_type =
      type != nullptr && (type->is_string() ? names.count(std::string(type->as_string())) != 0
                                            : codes.count(NonNegInt(type).value_or(0)) != 0);
  const json::Value* graph = p.Find("graph");
  const json::Value* adj = graph == nullptr ? nullptr : graph->Find("adj");
  if (!graph_type || adj == nullptr || !adj->is_object()) return std::nullopt;
  // The first key present decides. A non-integer value there falls back to k, which is the plan's
  // candidate count.
  uint64_t ef = k;
  for (const char* key : {"ef", "ef_construction", "search_list_size", "list_size"}) {
    if (const json::Value* v = p.Find(key)) {
      ef = NonNegInt(v).value_or(k);
      break;
    }
  }
  std::vector<std::string> entries;
  // Entry ids without a dense f32 vector are dropped. "entry_id" is used only when no listed entry
  // survives.
  if (const json::Value* ids = graph->Find("entry_ids"); ids != nullptr && ids->is_array()) {
    for (const json::Value& id : ids->as_array()) {
      if (id.is_string() && vm.Find(std::string(id.as_string())) != nullptr)
        entries.emplace_back(id.as_string());
    }
  }
  const json::Value* entry_id = graph->Find("entry_id");
  if (entries.empty() && entry_id != nullptr && entry_id->is_string() &&
      vm.Find(std::string(entry_id->as_string())) != nullptr) {
    entries.emplace_back(entry_id->as_string());
  }
  if (entries.empty()) {
    // The first id of the map: the engine's iteration order is document order.
    if (vm.ids.empty()) {
      *no_vector = true;
      return std::nullopt;
    }
    entries.push_back(vm.ids.front());
  }
  // Example: ef = 3 allows at most 12 expansions and 24 visits. Both caps grow with the number of
  // entries.
  const uint64_t b = std::max<uint64_t>(ef, 1);
  const uint64_t max_exp = std::max<uint64_t>(4 * b, entries.size());
  const uint64_t max_visit = std::max<uint64_t>(8 * b, 4 * entries.size());
  std::vector<std::pair<std::string, float>> visits;  // in visit order
  std::set<std::string> visited;
  using Item = std::pair<float, std::string>;
  // Pops the higher score first, then the greater id.
  std::vector<Item> heap;
  // std::pair orders by score and then by id, so the max-heap matches the pop order stated above.
  auto push = [&heap](Item item) {
    heap.push_back(std::move(item));
    std::push_heap(heap.begin(), heap.end());
  };
  // Records the visit in order and marks the id, so later neighbour lists skip it.
  auto visit = [&](const std::string& id) {
    const float score = vec::SimilarityScore(q, *vm.Find(id), metric);
    visited.insert(id);
    visits.emplace_back(id, score);
    return score;
  };
  for (const std::string& id : entries) {
    // A repeated entry is pushed again but visited once.
    push({visited.count(id) ? vec::SimilarityScore(q, *vm.Find(id), metric) : visit(id), id});
  }
  uint64_t expanded = 0;
  // An expansion counts even when the id has no neighbour list. The search stops on an empty heap
  // or on either cap.
  while (!heap.empty() && expanded < max_exp && visits.size() < max_visit) {
    std::pop_heap(heap.begin(), heap.end());
    const std::string id = heap.back().second;
    heap.pop_back();
    ++expanded;
    const json::Value* list = adj->Find(id);
    if (list == nullptr || !list->is_array()) continue;
    for (const json::Value& t : list->as_array()) {
      // Neighbours that are not strings, that were visited already, or that lack a dense f32
      // vector in the map are ignored.
      if (!t.is_string() || visited.count(std::string(t.as_string())) ||
          vm.Find(std::string(t.as_string())) == nullptr) {
        continue;
      }
      push({visit(std::string(t.as_string())), std::string(t.as_string())});
      // Hitting the visit cap ends this list, and the loop condition then ends the search.
      if (visits.size() >= max_visit) break;
    }
  }
  // Equal scores keep visit order (the rules leave it open; the engine does so).
  std::stable_sort(visits.begin(), visits.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<const Doc*> out;
  for (const auto& [id, score] : visits) {
    // Keeps at most max(k, 1) ids, best first. m.Get maps each id to the first document that
    // carries it.
    if (out.size() >= std::max<uint64_t>(k, 1)) break;
    if (const Doc* d = m.Get(id)) out.push_back(d);
  }
  return out;
}

// Farthest-point seeds, one assignment pass and the members' means, then the
// members of the clusters nearest the query.
std::vector<const Doc*> NaiveClusterOnTheFly(const Model& m, const DenseF32& q, uint64_t n_list,
                                             uint64_t nprobe, uint64_t limit, uint64_t skip,
                                             const VectorMap& vm) {
  // The skipped prefix is the plan's prefetch. Documents are kept in order, each with its id's
  // vector from the map.
  std::vector<const Doc*> docs;
  std::vector<DenseF32> xs;
  for (size_t i = skip; i < m.docs().size(); ++i) {
    if (const DenseF32* v = vm.Find(m.docs()[i].id)) {
      docs.push_back(&m.docs()[i]);
      xs.push_back(*v);
    }
  }
  if (xs.empty()) return {};
  // There are never more clusters than points; for example, n_list 4 over 2 vectors gives 2.
  const size_t k = std::min<uint64_t>(n_list, xs.size());
  std::vector<DenseF32> c{xs[0]};
  std::vector<bool> chosen(xs.size(), false);
  chosen[0] = true;
  // Each new seed is the unchosen point farthest from its nearest seed. On equal distances the
  // lowest index wins, because a later point must be strictly farther.
  while (c.size() < k) {
    size_t best = xs.size();
    float best_d = 0;
    for (size_t j = 0; j < xs.size(); ++j) {
      if (chosen[j]) continue;
      float d = SqL2(xs[j], c[0]);
      for (const DenseF32& centroid : c) d = std::min(d, SqL2(xs[j], centroid));
      if (best == xs.size() || d > best_d) {
        best = j;
        best_d = d;
      }
    }
    chosen[best] = true;
    c.push_back(xs[best]);
  }
  std::vector<size_t> assign(xs.size(), 0);
  for (size_t j = 0; j < xs.size(); ++j) {
    // Each point goes to its nearest seed, with ties to the lower index. A point equal to an
    // earlier seed can therefore leave its own seed's cluster empty.
    for (size_t i = 1; i < k; ++i) {
      if (SqL2(xs[j], c[i]) < SqL2(xs[j], c[assign[j]])) assign[j] = i;
    }
  }
  for (size_t i = 0; i < k; ++i) {
    DenseF32 sum(c[i].size(), 0.0f);
    uint32_t count = 0;
    for (size_t j = 0; j < xs.size(); ++j) {
      if (assign[j] != i) continue;
      // Components past the centroid's length are ignored, since column "w" can hold vectors of
      // several lengths.
      for (size_t t = 0; t < std::min(sum.size(), xs[j].size()); ++t) sum[t] += xs[j][t];
      ++count;
    }
    // An empty cluster keeps its seed as its centroid.
    if (count == 0) continue;
    for (float& x : sum) x /= static_cast<float>(count);
    c[i] = sum;
  }
  std::vector<std::pair<float, size_t>> ranked;
  for (size_t i = 0; i < k; ++i) ranked.emplace_back(SqL2(q, c[i]), i);
  // Clusters are ranked by squared distance to the query, nearest first. The stable sort keeps
  // lower cluster indices first on ties.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Doc*> out;
  // Members are taken cluster by cluster, in document order within each cluster, until the limit
  // is reached.
  for (size_t v = 0; v < std::min<uint64_t>(k, nprobe); ++v) {
    for (size_t j = 0; j < xs.size(); ++j) {
      if (assign[j] != ranked[v].second) continue;
      out.push_back(docs[j]);
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

Candidates NaiveIvf(const Model& m, const json::Value& p, const DenseF32& q, uint64_t limit,
                    uint64_t skip, const VectorMap& vm) {
  // Returns nullopt unless the type is "ivf" or code 2.
  if (!TypeIs(p.Find("type"), "ivf", 2)) return std::nullopt;
  const uint64_t n_list = NonNegInt(p.Find("n_list")).value_or(0);
  uint64_t nprobe = NonNegInt(p.Find("nprobe")).value_or(0);
  // A missing or zero nprobe becomes ceil(sqrt(n_list)): 2 for both n_list 3 and n_list 4. A
  // missing n_list gives 0, so the check below returns nullopt.
  if (nprobe == 0) nprobe = static_cast<uint64_t>(std::ceil(std::sqrt(double(n_list))));
  if (n_list < 2 || nprobe == 0) return std::nullopt;
  const json::Value* centroids = p.Find("coarse_centroids");
  const json::Value* postings = p.Find("postings");
  if (centroids == nullptr || postings == nullptr) {
    return NaiveClusterOnTheFly(m, q, n_list, nprobe, limit, skip, vm);
  }
  std::vector<std::pair<float, size_t>> ranked;
  // Only centroids whose length equals the query's are ranked. At most n_list of them are ranked,
  // in stored order.
  for (size_t i = 0; i < centroids->as_array().size() && ranked.size() < n_list; ++i) {
    DenseF32 c;
    for (const json::Value& x : centroids->as_array()[i].as_array()) c.push_back(float(x.number()));
    if (c.size() == q.size()) ranked.emplace_back(SqL2(q, c), i);
  }
  if (ranked.empty()) return std::nullopt;
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Doc*> out;
  const json::Array& lists = postings->as_array();
  for (size_t v = 0; v < std::min<uint64_t>(nprobe, ranked.size()); ++v) {
    // A centroid index with no posting list adds nothing. The prefetch skip is not applied on this
    // stored-list path.
    if (ranked[v].second >= lists.size()) continue;
    for (const json::Value& id : lists[ranked[v].second].as_array()) {
      const Doc* d = id.is_string() ? m.Get(std::string(id.as_string())) : nullptr;
      if (d == nullptr) continue;
      out.push_back(d);
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

// The whole query on the model: effective parameters, plan, source, search
// stage, then filters, exact scores, radius, a stable sort and top-k.
std::vector<Doc> NaiveQuery(const Model& m, const std::optional<json::Value>& column_map,
                            const Query& q, uint64_t topk, uint32_t metric, Stage* stage) {
  // The column map alone, the query's param alone, or both. When both are objects, the query's
  // keys overlay the column map. Otherwise the query's param replaces the map.
  std::optional<json::Value> effective = column_map ? column_map : q.param;
  if (column_map && q.param) {
    effective = *q.param;
    if (column_map->is_object() && q.param->is_object()) {
      effective = *column_map;
      for (const auto& [key, value] : q.param->as_object()) effective->Set(key, value);
    }
  }
  const uint64_t n = m.docs().size();
  NaivePlan plan = PlanOf(effective ? &*effective : nullptr, n);
  std::optional<DenseF32> dense;
  std::optional<SparseVector> sparse;
  *stage = Stage::kNone;
  // The source is chosen in a fixed order: the given vector, then the given sparse vector, then
  // the stored vector of the document with that id. A missing document or vector gives no results.
  if (q.vector) {
    dense.emplace(q.vector->begin(), q.vector->end());
  } else if (q.sparse_vector) {
    sparse = *q.sparse_vector;
  } else if (q.id) {
    const Doc* d = m.Get(*q.id);
    const StoredVector* v = d == nullptr ? nullptr : d->vectors.Find(q.field_name);
    if (v == nullptr) return {};
    if (const SparseVector* sv = std::get_if<SparseVector>(v)) {
      sparse = *sv;
    } else {
      // A stored vector that is not sparse goes through DenseView, so a quantised stored vector
      // can still serve as a dense query.
      dense = vec::DenseView(*v);
    }
  }
  if (!dense && !sparse) return {};

  Candidates found;
  // The graph, and then IVF, are tried only for a dense query with some parameters on a plan that
  // is not linear. Sparse queries always scan.
  if (!plan.is_linear && dense && effective) {
    const VectorMap vm(m, q.field_name);
    bool no_vector = false;
    *stage = Stage::kGraph;
    found = NaiveGraph(m, *effective, *dense, metric, plan.candidates, vm, &no_vector);
    // A built graph with no dense f32 vector to start from does not bound
    // the scan that replaces it (the engine's choice).
    if (!found && no_vector) plan.candidates = std::max<uint64_t>(n, 1);
    if (!found) {
      *stage = Stage::kIvf;
      found = NaiveIvf(m, *effective, *dense, plan.candidates, plan.prefetch, vm);
    }
  }
  if (!found) {
    *stage = Stage::kExhaustive;
    found.emplace();
    // The scan takes documents in write order, from the prefetch offset up to the candidate count
    // or the end.
    for (uint64_t i = plan.prefetch; i < std::min(n, plan.prefetch + plan.candidates); ++i) {
      found->push_back(&m.docs()[i]);
    }
  }

  const query::CompiledFilter filter = query::CompiledFilter::Compile(q.filter_expr);
  // An equality filter that is present but empty is treated as no filter.
  const NameMap<json::Value>* eq = q.filter && !q.filter->empty() ? &*q.filter : nullptr;
  std::vector<std::pair<double, const Doc*>> kept;
  for (const Doc* d : *found) {
    if (!query::MatchesFilter(query::FilterTarget(*d), eq, filter)) continue;
    const StoredVector* v = d->vectors.Find(q.field_name);
    // Candidates without a vector in the queried column, or with the wrong kind, are dropped
    // rather than scored.
    if (v == nullptr) continue;
    double score;
    bool keep;
    if (dense) {
      const std::optional<DenseF32> view = vec::DenseView(*v);
      if (!view) continue;
      score = vec::SimilarityScore(*dense, *view, metric);
      // With L2 a radius keeps scores at or below it; with other metrics it keeps scores at or
      // above it. Sparse dot products always use the second rule.
      keep = !plan.radius || (metric == vec::kL2 ? score <= *plan.radius : score >= *plan.radius);
    } else {
      const SparseVector* sv = std::get_if<SparseVector>(v);
      if (sv == nullptr) continue;
      score = vec::SparseDot(*sparse, *sv);
      keep = !plan.radius || score >= *plan.radius;
    }
    if (keep) kept.emplace_back(score, d);
  }
  // Sorted by descending score. The stable sort keeps candidate order on ties, which the coarse
  // grid in Gen makes common. A topk of 0 yields no documents.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Doc> out;
  for (size_t i = 0; i < kept.size() && i < topk; ++i) {
    out.push_back(*kept[i].second);
    // The score goes on the returned copy, never on the model's document.
    out.back().score = kept[i].first;
  }
  return out;
}

// ---- Random input ----------------------------------------------------------

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Both bounds are included. Pick needs a non-empty list.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  const T& Pick(const std::vector<T>& xs) {
    return xs[static_cast<size_t>(Int(0, static_cast<int>(xs.size()) - 1))];
  }

  // A small id space, the empty id included, so that ids repeat.
  std::string Id() { return Chance(0.04) ? std::string() : "d" + std::to_string(Int(0, kIds - 1)); }

  // Components on a coarse grid half of the time, so that scores tie.
  float Component() {
    // Grid values are multiples of 0.25 between -1 and 1.
    if (Chance(0.5)) return static_cast<float>(Int(-4, 4)) / 4.0f;
    return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng_);
  }
  // Now and then a vector given before, so that different ids tie.
  DenseF32 Dense(size_t n) {
    // Up to four kDim vectors are remembered, and 40% of kDim requests return one of them.
    if (n == kDim && !given_.empty() && Chance(0.4)) return Pick(given_);
    DenseF32 v(n);
    for (float& x : v) x = Component();
    if (n == kDim && given_.size() < 4) given_.push_back(v);
    return v;
  }
  SparseVector Sparse() {
    SparseVector s;
    // Each key is present with probability one half, so the vector may be empty.
    for (const char* key : {"a", "b", "c", "d"}) {
      if (Chance(0.5)) s.Set(key, static_cast<double>(Component()));
    }
    return s;
  }
  StoredVector Quantised(size_t n) {
    const DenseF32 v = Dense(n);
    switch (Int(0, 3)) {
      case 0:
        return vec::QuantizeFp16(v);
      case 1:
        return vec::QuantizeInt8(v);
      case 2:
        return vec::QuantizeInt4(v);
      default: {
        // An INT4 form with more nibbles than its dim needs (one with
        // fewer is refused when read back).
        DenseInt4 q = vec::QuantizeInt4(v);
        // For example, a 4-dim vector becomes dim 2 with the nibbles of 4 components.
        q.dim = q.dim >= 2 ? q.dim - 2 : 0;
        return q;
      }
    }
  }

  // A vector for `name`; now and then a dense "v" that the dimension check
  // refuses.
  StoredVector Vector(const std::string& name) {
    const int r = Int(0, 99);
    // For "v": 3% are dense vectors of the wrong length (refused), 5% are quantised at kDim, and
    // 3% are quantised at 3. Quantised vectors are not dense f32, so Write does not expect them
    // refused. Another 4% are sparse, and the rest are dense kDim.
    if (name == "v") {
      if (r < 3) return Dense(Chance(0.5) ? 3 : 5);
      if (r < 8) return Quantised(kDim);
      if (r < 11) return Quantised(3);
      if (r < 15) return Sparse();
      return Dense(kDim);
    }
    if (name == "w") {
      if (r < 10) return Quantised(3);
      if (r < 15) return Sparse();
      if (r < 35) return Dense(static_cast<size_t>(Int(1, 5)));
      return Dense(3);
    }
    // For "s", 10% are dense vectors, so the sparse column also meets the wrong kind. The last
    // line covers "x" and any other name.
    if (name == "s") return r < 10 ? StoredVector(Dense(2)) : StoredVector(Sparse());
    return r < 30 ? StoredVector(Sparse()) : StoredVector(Dense(static_cast<size_t>(Int(0, 5))));
  }

  json::Value Field(const std::string& name) {
    // Each field is null 10% of the time.
    if (Chance(0.1)) return json::Value(nullptr);
    if (name == "g") return json::Value::Integer(Int(-1, 3));
    if (name == "tag") return json::Value(Pick<std::string>({"red", "blue", ""}));
    if (name == "f") return json::Value(static_cast<double>(Component()) * 3.5);
    // Nested: keys in byte order, as canonical values keep them.
    json::Object inner{{"b", json::Value(Chance(0.5))}, {"c", json::Value("z")}};
    json::Array arr{json::Value::Integer(Int(-5, 5)), json::Value(std::move(inner))};
    return json::Value(json::Object{{"a", json::Value(std::move(arr))}, {"z", json::Value()}});
  }

  Doc Document() {
    Doc d;
    d.id = Id();
    // The score is a grid or uniform component scaled by 10, present in 30% of documents.
    if (Chance(0.3)) d.score = static_cast<double>(Component()) * 10;
    const std::pair<const char*, double> vectors[] = {
        {"v", 0.85}, {"w", 0.5}, {"s", 0.4}, {"x", 0.2}};
    for (const auto& [name, p] : vectors) {
      if (Chance(p)) d.vectors.Set(name, Vector(name));
    }
    const std::pair<const char*, double> fields[] = {
        {"g", 0.8}, {"tag", 0.5}, {"f", 0.3}, {"nest", 0.2}};
    for (const auto& [name, p] : fields) {
      if (Chance(p)) d.fields.Set(name, Field(name));
    }
    return d;
  }

  Doc Partial() {
    Doc d;
    d.id = Id();
    // Each name is present with probability 1/4, so a partial document may carry only its id.
    if (Chance(0.3)) d.score = static_cast<double>(Component());
    for (const char* name : {"v", "w", "s", "x"}) {
      if (Chance(0.25)) d.vectors.Set(name, Vector(name));
    }
    for (const char* name : {"g", "tag", "f", "nest"}) {
      if (Chance(0.25)) d.fields.Set(name, Field(name));
    }
    return d;
  }

  std::vector<Doc> Batch(bool partial) {
    std::vector<Doc> batch;
    // Each batch has one to three documents, and their ids may repeat within it.
    const int n = Int(1, 3);
    for (int i = 0; i < n; ++i) batch.push_back(partial ? Partial() : Document());
    return batch;
  }

  std::vector<std::string> Ids(int max) {
    std::vector<std::string> ids;
    const int n = Int(0, max);
    // About 10% of the ids are "missing", which no document ever has.
    for (int i = 0; i < n; ++i) ids.push_back(Chance(0.1) ? "missing" : Id());
    return ids;
  }

  std::optional<std::string> FilterExpr() {
    if (Chance(0.6)) return std::nullopt;
    return Pick<std::string>({"g == 1", "g >= 2", "tag == 'red'", "g in [0, 2]", "not g == 1",
                              "g == 1 or tag == 'blue'", "f > 0"});
  }

  Query MakeQuery(const std::string& field) {
    Query q;
    q.field_name = field;
    const int r = Int(0, 9);
    // Column "s" always gets a sparse query or a query by id. Other columns get a sparse query or
    // an id 10% of the time each, and a dense vector otherwise.
    if (field == "s" || r == 0) {
      if (Chance(0.7)) {
        q.sparse_vector = Sparse();
      } else {
        q.id = Id();
      }
    } else if (r == 1) {
      q.id = Id();
    } else {
      // Queries on "v" are kDim long 90% of the time and 3 long otherwise. Other columns get
      // lengths 2 to 4.
      const size_t n = field == "v" ? (Chance(0.9) ? kDim : 3) : static_cast<size_t>(Int(2, 4));
      const DenseF32 v = Dense(n);
      q.vector.emplace(v.begin(), v.end());
    }
    q.filter_expr = FilterExpr();
    // The equality filter on "g" is added in 15% of queries, on top of any expression.
    if (Chance(0.15)) {
      q.filter.emplace();
      q.filter->Set("g", json::Value::Integer(Int(0, 2)));
    }
    return q;
  }

 private:
  std::mt19937 rng_;
  std::vector<DenseF32> given_;
};

// ---- Comparison ------------------------------------------------------------

std::string EngineSnapshot(const CollectionEngine& e) {
  // The engine's documents are written in its own slot order, to be compared as text with
  // ModelSnapshot.
  std::string out;
  json::Writer w(&out, true);
  w.BeginArray();
  for (Slot s : e.order()) e.WriteDocJson(w, s);
  w.EndArray();
  return out;
}

std::string ModelSnapshot(const std::vector<Doc>& docs) {
  std::string out;
  json::Writer w(&out, true);
  w.BeginArray();
  for (const Doc& d : docs) WriteDoc(w, d);
  w.EndArray();
  return out;
}

// Documents as text for failure messages (gtest would dump their bytes).
std::string Show(const std::vector<Doc>& docs) {
  std::string out;
  for (const Doc& d : docs) out += "\n" + DocRepr(d);
  return out;
}

// The count is asserted first, so the loop below never reads past the engine's end.
void ExpectSameDocs(const CollectionEngine& e, const Model& m) {
  const std::vector<Doc>& want = m.docs();
  ASSERT_EQ(e.count(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // The first document in order must match at each position.
    EXPECT_TRUE(e.DocAt(i) == want[i])
        << "position " << i << ": " << DocRepr(e.DocAt(i)) << "\nwant " << DocRepr(want[i]);
  }
  EXPECT_EQ(EngineSnapshot(e), ModelSnapshot(want));
  // Every id of the space is looked up, plus the empty id and "missing", so an id link that a
  // write left stale shows up.
  for (int i = 0; i < kIds; ++i) {
    const std::string id = "d" + std::to_string(i);
    const std::optional<Doc> got = e.Get(id);
    const Doc* expected = m.Get(id);
    ASSERT_EQ(got.has_value(), expected != nullptr) << id;
    if (got) {
      EXPECT_TRUE(*got == *expected) << id << ": " << DocRepr(*got);
    }
  }
  EXPECT_EQ(e.Get("").has_value(), m.Get("") != nullptr);
  EXPECT_FALSE(e.Get("missing").has_value());
}

void ExpectSameFetch(const CollectionEngine& e, const Model& m, Gen& gen) {
  // The requested ids may repeat, be empty, or be "missing".
  const std::vector<std::string> ids = gen.Ids(6);
  std::optional<std::vector<std::string>> output_fields;
  if (gen.Chance(0.5)) {
    output_fields.emplace();
    for (const char* name : {"g", "tag", "nest", "nope"}) {
      if (gen.Chance(0.4)) output_fields->push_back(name);
    }
  }
  const bool include_vector = gen.Chance(0.5);
  const std::vector<std::string>* fields = output_fields ? &*output_fields : nullptr;
  const std::vector<Doc> got = e.Fetch(ids, fields, include_vector);
  const std::vector<Doc> want = m.Fetch(ids, fields, include_vector);
  EXPECT_TRUE(got == want) << "fetch\ngot" << Show(got) << "\nwant" << Show(want);
}

uint32_t Metric(const CollectionEngine& e, const std::string& field) {
  // A failure is recorded, and then metric 2 is used, which is the model's default.
  Result<uint32_t> metric = query::QueryMetric(e, field);
  EXPECT_TRUE(metric.ok());
  return metric.ok() ? metric.value() : 2;
}

// Query parameters that send a search to the graph, the stored IVF lists,
// IVF clustering on the fly, an exhaustive scan, or their fallbacks.
json::Value QueryParam(Gen& gen) {
  // ef is small (1 to 3) or larger (4 to 12) with even odds.
  const std::string ef = std::to_string(gen.Chance(0.5) ? gen.Int(1, 3) : gen.Int(4, 12));
  switch (gen.Int(0, 9)) {
    case 0:
      return J("{}");
    case 1:
      return J(R"({"type":"hnsw","ef":)" + ef + "}");
    case 2:
      return J(R"({"type":"hnsw","ef":)" + ef + R"(,"radius":-0.5})");
    case 3:
      // Adds 8 candidates for the prefetch line and skips 2 documents in a scan.
      return J(R"({"type":"hnsw","ef":)" + ef + R"(,"prefetch_offset":2,"prefetch_lines":1})");
    case 4:
      return J(R"({"type":"ivf","nprobe":)" + std::to_string(gen.Int(1, 4)) + "}");
    case 5:
      // n_list 3 in the query overrides the column's 4 when both maps are present.
      return J(R"({"type":"ivf","n_list":3,"nprobe":2,"prefetch_offset":1})");
    case 6:
      // The refiner makes the candidate count the whole collection.
      return J(R"({"is_using_refiner":true,"radius":0.25})");
    case 7:
      return J(R"({"is_linear":true,"prefetch_offset":)" + std::to_string(gen.Int(0, 4)) + "}");
    case 8:
      return J(R"({"is_linear":true,"radius":0.0})");
    default:
      return J(R"({"is_linear":true,"radius":-1.0})");
  }
}

// Per-stage counts between two readings, as {graph, ivf, exhaustive}.
StageCounts Minus(const StageCounts& a, const StageCounts& b) {
  return {a.graph - b.graph, a.ivf - b.ivf, a.exhaustive - b.exhaustive};
}
// Stage::kNone gives all zeros: a query with no source must run no stage.
StageCounts OneOf(Stage s) {
  return {s == Stage::kGraph ? 1u : 0u, s == Stage::kIvf ? 1u : 0u,
          s == Stage::kExhaustive ? 1u : 0u};
}

// One query on the kept engine against the model's rules, and against an
// engine built afresh from the model's documents with the same schema (so
// the same build results), which resolves every indexed id from scratch.
void ExpectQueryAgrees(const CollectionEngine& e, const CollectionEngine& fresh, const Model& m,
                       Gen& gen) {
  // "v" is chosen 3 times in 8 and "w" 2 times in 8. "x" and "w2" may not be columns at all.
  const std::string field = gen.Pick<std::string>({"v", "v", "v", "w", "w", "s", "x", "w2"});
  Query q = gen.MakeQuery(field);
  if (gen.Chance(0.9)) q.param = QueryParam(gen);
  const uint64_t topk = static_cast<uint64_t>(gen.Int(0, 10));
  const uint32_t metric = Metric(e, field);
  EXPECT_EQ(metric, m.metric.count(field) ? m.metric.at(field) : 2u);
  const VectorSchema* column = e.schema().FindVector(field);
  std::optional<json::Value> column_map;
  // The column's stored index map, read the same way as the engine reads it.
  if (column != nullptr && column->index_param) column_map = IndexParamJson(*column);

  // The counts are read before the queries. The naive query touches no engine, so the kept
  // engine's delta covers only its own RunQuery.
  const StageCounts before = Stages(e), fresh_before = Stages(fresh);
  const std::vector<Doc> got = query::RunQuery(e, q, topk, metric);
  const std::vector<Doc> again = query::RunQuery(fresh, q, topk, metric);
  Stage stage;
  const std::vector<Doc> want = NaiveQuery(m, column_map, q, topk, metric, &stage);
  const StageCounts delta = Minus(Stages(e), before);
  const std::string what = "query of '" + field + "' with " +
                           (q.param ? json::ToCompact(*q.param) : std::string("no param")) +
                           " metric " + std::to_string(metric) + " topk " + std::to_string(topk);
  EXPECT_TRUE(got == want) << what << "\ngot" << Show(got) << "\nwant" << Show(want);
  EXPECT_TRUE(got == again) << what << "\ngot" << Show(got) << "\nfresh engine" << Show(again);
  // The kept engine must run exactly the stage at which the model's search ended, and the fresh
  // engine must run the same one.
  EXPECT_EQ(delta, OneOf(stage)) << what << ": another search stage";
  EXPECT_EQ(delta, Minus(Stages(fresh), fresh_before)) << what << ": another stage when fresh";
}

// ---- The run ---------------------------------------------------------------

class RandomRun {
 public:
  explicit RandomRun(uint32_t seed)
      : gen_(seed), engine_(std::make_unique<CollectionEngine>(ModelSchema())) {}

  void Step() {
    // Insert 20%, upsert 14%, update 14%, schema step 8%, delete 8%, index step 6%, reopen 5%, and
    // query batch 25%.
    const int r = gen_.Int(0, 99);
    if (r < 20) {
      Write("insert", false);
    } else if (r < 34) {
      Write("upsert", false);
    } else if (r < 48) {
      Write("update", true);
    } else if (r < 56) {
      SchemaOp();
    } else if (r < 64) {
      Delete();
    } else if (r < 70) {
      BuildIndex();
    } else if (r < 75) {
      Reopen();
    } else {
      Queries();
    }
    // After every step, whatever it was, the documents and a random fetch must agree.
    ExpectSameDocs(*engine_, model_);
    ExpectSameFetch(*engine_, model_, gen_);
  }

 private:
  // The dimension check refuses a batch before anything is written.
  void Write(const char* op, bool partial) {
    SCOPED_TRACE(op);
    std::vector<Doc> batch = gen_.Batch(partial);
    bool refused = false;
    for (const Doc& d : batch) {
      // Uses the same rule as Gen: a dense f32 vector whose length differs from a non-zero column
      // dimension. Columns added at dimension 3 count too.
      for (const VectorSchema& column : engine_->schema().vectors) {
        const StoredVector* v = d.vectors.Find(column.name);
        const DenseF32* f = v == nullptr ? nullptr : std::get_if<DenseF32>(v);
        refused |= column.dimension != 0 && f != nullptr && f->size() != column.dimension;
      }
    }
    const Status check = engine_->CheckDocuments(batch);
    // The check must fail exactly when the prediction says it should, and then neither side is
    // written.
    ASSERT_EQ(check.ok(), !refused) << check.Display();
    if (refused) return;
    // Now and then the same write on a read-only engine, which keeps it.
    if (gen_.Chance(0.05)) {
      engine_->read_only = true;
      // The write goes to the engine only, so the comparison that follows shows it left the
      // documents unchanged.
      Apply(op, batch, /*model_too=*/false);
      engine_->read_only = false;
      ExpectSameDocs(*engine_, model_);
    }
    Apply(op, std::move(batch), true);
  }

  void Apply(const std::string& op, std::vector<Doc> batch, bool model_too) {
    // The model reads the batch before the engine takes it by move. Reversing this order would
    // hand the model moved-from documents.
    if (model_too) {
      if (op == "insert") model_.Insert(batch);
      if (op == "upsert") model_.Upsert(batch);
      if (op == "update") model_.Update(batch);
    }
    if (op == "insert") engine_->Insert(std::move(batch));
    if (op == "upsert") engine_->Upsert(std::move(batch));
    if (op == "update") engine_->Update(std::move(batch));
  }

  void Delete() {
    SCOPED_TRACE("delete");
    const std::vector<std::string> ids = gen_.Ids(3);
    // Up to three ids, which may repeat or be "missing".
    model_.Delete(ids);
    engine_->Delete(ids);
  }

  // A column change or a maintenance step ("v" keeps its place: the batches
  // test its dimension check). Now and then the change is undone at once,
  // as a failed checkpoint undoes it.
  void SchemaOp() {
    SCOPED_TRACE("schema change");
    const CollectionSchema& schema = engine_->schema();
    auto used = [&](const std::string& n) {
      return schema.FindField(n) != nullptr || schema.FindVector(n) != nullptr;
    };
    // Each case below replaces this status. The default case returns before it would be read.
    Result<SchemaChange> change = Status::Internal("none");
    std::function<void()> model_change;
    std::string want_error;
    switch (gen_.Int(0, 6)) {
      case 0: {
        const std::string name = gen_.Pick<std::string>({"g", "tag", "f", "nest", "g2"});
        const std::string text = gen_.Pick<std::string>({"7", " ", "'s'", "[1, 2]", "null"});
        const DataType type = gen_.Pick<DataType>({DataType::kInt64, DataType::kString});
        // Expected error texts must match Display() exactly.
        if (used(name)) want_error = "invalid argument: column already exists: " + name;
        change = AddColumn(*engine_, FieldSchema{name, type, true, std::nullopt}, text);
        // DefaultFromExpression decides the fill. Without a default, Fill leaves the documents as
        // they are.
        model_change = [=, this] { model_.Fill(name, false, DefaultFromExpression(text)); };
        break;
      }
      case 1: {
        const std::string name = gen_.Pick<std::string>({"w", "x", "w2", "s"});
        const std::string text = gen_.Pick<std::string>({"", "[1, 2, 3]", "[0.5]", R"({"k": 1})"});
        const bool sparse = gen_.Chance(0.4);
        VectorSchema column{name, sparse ? DataType::kSparseVectorFp32 : DataType::kVectorFp32,
                            sparse ? 0u : 3u, std::nullopt};
        if (used(name)) want_error = "invalid argument: column already exists: " + name;
        change = AddColumn(*engine_, std::move(column), text);
        model_change = [=, this] { model_.Fill(name, true, DefaultFromExpression(text)); };
        break;
      }
      case 2: {
        const std::string name = gen_.Pick<std::string>({"g", "tag", "f", "w", "x", "w2", "s"});
        if (!used(name)) want_error = "not found: column not found for drop_column: " + name;
        change = DropColumn(*engine_, name);
        model_change = [=, this] { model_.Drop(name); };
        break;
      }
      case 3: {
        const bool vector = gen_.Chance(0.5);
        const std::string from = vector ? gen_.Pick<std::string>({"w", "x", "w2", "s"})
                                        : gen_.Pick<std::string>({"g", "tag", "g2", "f"});
        const std::string to = vector ? gen_.Pick<std::string>({"w", "x", "w2", "s"})
                                      : gen_.Pick<std::string>({"g", "tag", "g2", "f"});
        // Whether the source is a field decides which map the model renames, whatever list the
        // name was picked from.
        const bool is_field = schema.FindField(from) != nullptr;
        if (to != from && used(to)) {
          want_error = "invalid argument: rename target already exists: " + to;
        } else if (!is_field && schema.FindVector(from) == nullptr) {
          want_error = "not found: vector column not found: " + from;
        }
        change = AlterColumn(*engine_, from, to, ColumnSpec());
        model_change = [=, this] {
          // A rename onto the same name leaves the model as it is.
          if (to != from) model_.Rename(from, to, !is_field);
        };
        break;
      }
      case 4: {
        const std::string name = gen_.Pick<std::string>({"g", "tag", "f"});
        const DataType type =
            gen_.Pick<DataType>({DataType::kInt32, DataType::kDouble, DataType::kString});
        if (schema.FindField(name) == nullptr) {
          want_error = schema.FindVector(name) != nullptr
                           ? "invalid argument: cannot change vector column to scalar type"
                           : "not found: vector column not found: " + name;
        } else {
          // Absent and null values are skipped. The first non-null value the new type rejects
          // decides the error: integers for kInt32, any number for kDouble, strings for kString.
          for (const Doc& d : model_.docs()) {
            const json::Value* v = d.fields.Find(name);
            if (v == nullptr || v->is_null()) continue;
            const bool ok = type == DataType::kString   ? v->is_string()
                            : type == DataType::kDouble ? v->is_number()
                                                        : v->type() == json::Value::Type::kInt ||
                                                              v->type() == json::Value::Type::kUInt;
            if (!ok) {
              want_error =
                  "invalid argument: existing doc value incompatible with new type for field: " +
                  name;
              break;
            }
          }
        }
        change = AlterColumn(*engine_, name, "", FieldSchema{"", type, false, std::nullopt});
        // On success the stored values stay as they are, so the model does not change.
        model_change = [] {};
        break;
      }
      default: {
        const int step = gen_.Int(0, 2);
        if (step == 0) {
          // CompactDocs must report removing one document per repeated id: the count minus the
          // number of distinct ids.
          EXPECT_EQ(
              engine_->CompactDocs(), model_.docs().size() - [&] {
                std::set<std::string> ids;
                for (const Doc& d : model_.docs()) ids.insert(d.id);
                return ids.size();
              }());
          model_.Compact();
        } else if (step == 1) {
          engine_->SortById();
          model_.Sort();
        } else {
          engine_->PruneOrphanColumns();
          // The model is pruned against the engine's schema after the engine's own prune.
          model_.Prune(engine_->schema());
        }
        return;
      }
    }
    ASSERT_EQ(change.ok() ? std::string("ok") : change.status().Display(),
              want_error.empty() ? std::string("ok") : want_error);
    if (!change.ok()) return;
    // One success in five is reverted at once with the model left alone, so the next comparison
    // checks that the revert restores the documents.
    if (gen_.Chance(0.2)) {
      RevertSchemaChange(*engine_, std::move(change.value()));
      return;
    }
    model_change();
  }

  // The build on the kept engine and on a fresh one over the model's
  // documents must give the same status and the same whole map.
  void BuildIndex() {
    SCOPED_TRACE("create_index");
    const std::string field = gen_.Pick<std::string>({"v", "v", "w"});
    if (gen_.Chance(0.1)) {
      // The column may have been dropped or renamed.
      ASSERT_EQ(vec::DropIndex(*engine_, field).ok(),
                engine_->schema().FindVector(field) != nullptr);
      model_.metric.erase(field);
      return;
    }
    const std::string params = gen_.Pick<std::string>({
        R"({"type":"hnsw","m":4,"metric_type":1})",
        R"({"type":"hnsw","m":4,"metric_type":3})",
        R"({"type":"hnsw","m":4,"metric_type":2,"ef_construction":6})",
        R"({"type":"ivf","n_list":4,"n_iters":2,"metric_type":2})",
        R"({"type":"ivf","n_list":4,"metric_type":1})",
        R"({"type":"ivf","n_list":3,"metric_type":3,"quantize_type":2})",
        R"({"type":"hnsw","m":4,"metric_type":1,"quantize_type":1})",
        R"({"type":3,"quantize_type":3})",
    });
    // Quantising maps are applied only 30% of the time.
    const bool quantises = params.find("quantize_type") != std::string::npos;
    // Quantising is rare: it ends graph and IVF searches on the column.
    if (quantises && gen_.Chance(0.7)) return;
    // Built from the model's documents with the engine's schema, so both builds see the same
    // input.
    CollectionEngine fresh(engine_->schema(), model_.docs());
    const Status want = vec::CreateIndex(fresh, field, J(params), 0);
    const Status got = vec::CreateIndex(*engine_, field, J(params), 0);
    ASSERT_EQ(got.Display(), want.Display()) << params;
    if (!got.ok()) return;
    const VectorSchema* column = engine_->schema().FindVector(field);
    const VectorSchema* fresh_column = fresh.schema().FindVector(field);
    // The whole stored map must match, build results included. The queries rely on this when they
    // compare against the model.
    EXPECT_EQ(json::ToCompact(IndexParamJson(*column)),
              json::ToCompact(IndexParamJson(*fresh_column)))
        << params;
    const json::Value map = J(params);
    const json::Value* metric = map.Find("metric_type");
    // Without "metric_type", the model records metric 2.
    model_.metric[field] = metric != nullptr ? static_cast<uint32_t>(metric->as_uint()) : 2;
    // The model re-encodes its dense f32 vectors the way the build is expected to.
    if (const json::Value* q = map.Find("quantize_type")) model_.Quantize(field, q->as_uint());
  }

  // Rebuilt from its own documents, or from its snapshot text.
  void Reopen() {
    SCOPED_TRACE("reopen");
    // Half the time the engine is rebuilt from its documents in order. The other half goes through
    // the schema and snapshot text and back.
    if (gen_.Chance(0.5)) {
      std::vector<Doc> docs;
      for (size_t i = 0; i < engine_->count(); ++i) docs.push_back(engine_->DocAt(i));
      engine_ = std::make_unique<CollectionEngine>(engine_->schema(), std::move(docs));
      return;
    }
    const std::string schema_text = SchemaToPretty(engine_->schema());
    const std::string docs_text = EngineSnapshot(*engine_);
    CollectionSchema schema;
    std::vector<Doc> docs;
    std::string error;
    ASSERT_TRUE(ParseCollectionSchema(schema_text, &schema, &error)) << error;
    ASSERT_TRUE(ParseDocArray(docs_text, &docs, &error)) << error;
    // The parsed schema must equal the schema it was written from.
    EXPECT_TRUE(schema == engine_->schema()) << schema_text;
    engine_ = std::make_unique<CollectionEngine>(std::move(schema), std::move(docs));
  }

  void Queries() {
    SCOPED_TRACE("query");
    // Built once from the model's documents and reused for five random queries.
    CollectionEngine fresh(engine_->schema(), model_.docs());
    for (int i = 0; i < 5; ++i) ExpectQueryAgrees(*engine_, fresh, model_, gen_);
  }

  Gen gen_;
  Model model_;
  // Replaced on each reopen. The engine's schema lives with it, not in RandomRun.
  std::unique_ptr<CollectionEngine> engine_;
};

TEST(SlotStore, AgreesWithPlainModelUnderRandomOperations) {
  constexpr int kSeeds = 16;
  constexpr int kSteps = 400;
  // Each seed starts a new run, so a failure can be replayed from its seed and step.
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    RandomRun run(seed);
    for (int step = 0; step < kSteps; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      run.Step();
      // Stops at the first failure, so the trace names the first step that diverged.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tarn
