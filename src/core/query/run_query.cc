// One similarity query: source, search stage, exact re-scoring, radius,
// filters, ordering and top-k.
#include <algorithm>
#include <cmath>
#include <variant>

#include "core/query/query.h"
#include "core/query/query_internal.h"
#include "core/engine/query_stats.h"
#include "core/vector/catalogue.h"
#include "core/vector/hnsw.h"
#include "core/model/index_state.h"
#include "core/vector/ivf.h"
#include "core/vector/metrics.h"

namespace tarn::query {

using internal::Hit;
using internal::ScoreBefore;

namespace {

// The best k hits seen so far. Candidates arrive in the order the search
// stage produced them, so ordering by (score desc, arrival asc) gives what a
// stable sort of all of them cut to k would give, in O(n log k) and O(k)
// memory. A newcomer that only ties the worst kept hit arrived later and so
// ranks after it: it is not admitted.
class TopK {
 public:
  TopK(uint64_t k, uint64_t expected) : k_(k) {
    heap_.reserve(static_cast<size_t>(std::min(k, expected)));
  }

  bool Admits(double score) const {
    if (heap_.size() < k_) return true;
    return k_ != 0 && ScoreBefore(score, heap_.front().score);
  }
  // REQUIRES: Admits(score).
  void Push(double score, const Doc* doc) {
    const Entry e{score, seq_++, doc};
    if (heap_.size() == k_) {
      std::pop_heap(heap_.begin(), heap_.end(), Before);
      heap_.back() = e;
    } else {
      heap_.push_back(e);
    }
    std::push_heap(heap_.begin(), heap_.end(), Before);
  }
  // Best first.
  std::vector<Hit> Take() {
    std::sort_heap(heap_.begin(), heap_.end(), Before);
    std::vector<Hit> out;
    out.reserve(heap_.size());
    for (const Entry& e : heap_) out.push_back(Hit{e.score, e.doc});
    return out;
  }

 private:
  struct Entry {
    double score;
    uint64_t seq;
    const Doc* doc;
  };
  // A max-heap under "ranks before" keeps the worst kept hit on top.
  static bool Before(const Entry& a, const Entry& b) {
    if (ScoreBefore(a.score, b.score)) return true;
    if (ScoreBefore(b.score, a.score)) return false;
    return a.seq < b.seq;
  }

  uint64_t k_;
  uint64_t seq_ = 0;
  std::vector<Entry> heap_;
};

// SimilarityScore bound to one query. The cosine keeps the query's norm
// instead of recomputing it for every candidate; every step is the same
// float operation on the same operands, so scores agree bit for bit.
class DenseScorer {
 public:
  DenseScorer(const std::vector<float>& q, uint32_t metric) : q_(q), metric_(metric) {
    if (metric_ == vec::kCosine) {
      query_norm_sq_ = vec::DotF32(q_.data(), q_.data(), q_.size());
      query_norm_ = std::sqrt(query_norm_sq_);
    }
  }

  float operator()(vec::FloatSpan c) const {
    const size_t n = std::min(q_.size(), c.size());
    switch (metric_) {
      case vec::kL2:
        return -vec::SquaredL2F32(q_.data(), c.data(), n);
      case vec::kCosine: {
        const float d = vec::DotF32(q_.data(), c.data(), n);
        const float nb = vec::DotF32(c.data(), c.data(), c.size());
        if (query_norm_sq_ == 0.0f || nb == 0.0f) return 0.0f;
        return d / (query_norm_ * std::sqrt(nb));
      }
      default:
        return vec::DotF32(q_.data(), c.data(), n);
    }
  }

 private:
  const std::vector<float>& q_;
  uint32_t metric_;
  float query_norm_sq_ = 0.0f;
  float query_norm_ = 0.0f;
};

// Scores a candidate's stored vector; false drops the candidate.
class DenseScore {
 public:
  DenseScore(const std::vector<float>& q, uint32_t metric) : scorer_(q, metric) {}
  bool operator()(const StoredVector& v, double* score) {
    if (const DenseF32* f = std::get_if<DenseF32>(&v)) {
      *score = scorer_(vec::FloatSpan(*f));
      return true;
    }
    std::optional<vec::FloatSpan> span = vec::DenseSpan(v, &scratch_);
    if (!span) return false;
    *score = scorer_(*span);
    return true;
  }

 private:
  DenseScorer scorer_;
  DenseF32 scratch_;  // decoded quantised vectors
};

class SparseScore {
 public:
  explicit SparseScore(const SparseVector& q) : q_(q) {}
  bool operator()(const StoredVector& v, double* score) const {
    const SparseVector* s = std::get_if<SparseVector>(&v);
    if (s == nullptr) return false;
    *score = vec::SparseDot(q_, *s);
    return true;
  }

 private:
  const SparseVector& q_;
};

// What every candidate is tested against after the search stage.
struct Ranking {
  const std::string& field;
  const NameMap<json::Value>* eq;  // null when absent or empty
  const CompiledFilter& filter;
  std::optional<double> radius;
  bool radius_is_upper_bound;  // L2 scores: keep score <= r
  uint64_t topk;

  bool Filtering() const { return eq != nullptr || !filter.is_none(); }
  bool WithinRadius(double s) const {
    if (!radius) return true;
    return radius_is_upper_bound ? s <= *radius : s >= *radius;
  }
};

inline void Prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// Documents, their field and vector entries and their components live in
// separate allocations, so scoring a document is a chain of dependent
// loads. The scan walks it as a pipeline, each link a few documents ahead
// of the one being scored, so that the misses overlap the arithmetic:
// the document record kAheadDoc ahead, its entry arrays kAheadEntries
// ahead, and the filter, the vector lookup and the components kAheadVector
// ahead.
constexpr size_t kAheadDoc = 24;
constexpr size_t kAheadEntries = 16;
constexpr size_t kAheadVector = 8;
constexpr size_t kRing = 16;  // > kAheadVector, a power of two
// Beyond this many bytes the hardware prefetcher has caught the stream.
constexpr size_t kMaxPrefetchBytes = 2048;

// Documents hold a handful of vectors: a linear scan makes one string
// comparison per entry where NameMap's binary search makes two.
inline const StoredVector* FindVector(const Doc& d, std::string_view name) {
  if (d.vectors.size() > 4) return d.vectors.Find(name);
  for (const auto& [key, v] : d.vectors) {
    if (key == name) return &v;
  }
  return nullptr;
}

// A candidate that passed the filters and has a vector of the column.
struct Resolved {
  const Doc* doc = nullptr;
  const StoredVector* vector = nullptr;
};

// Scores the candidates doc_at(0 .. count-1), in that order, and keeps the
// best r.topk; doc_at gives nullptr for a candidate to skip.
template <class DocAt, class ScoreFn>
std::vector<Hit> Rank(size_t count, DocAt doc_at, const Ranking& r, ScoreFn score_of) {
  TopK top(r.topk, count);
  const bool filtering = r.Filtering();
  // Filter first (the filter decides whether the vector is looked at), then
  // find the vector and start loading its components.
  auto resolve = [&](size_t j) {
    const Doc* d = doc_at(j);
    if (d == nullptr) return Resolved();
    if (filtering && !MatchesFilter(*d, r.eq, r.filter)) return Resolved();
    const StoredVector* v = FindVector(*d, r.field);
    if (v == nullptr) return Resolved();
    if (const DenseF32* f = std::get_if<DenseF32>(v)) {
      const char* p = reinterpret_cast<const char*>(f->data());
      const size_t bytes = std::min(f->size() * sizeof(float), kMaxPrefetchBytes);
      for (size_t off = 0; off < bytes; off += 64) Prefetch(p + off);
    }
    return Resolved{d, v};
  };
  Resolved ring[kRing];
  for (size_t j = 0; j < std::min(count, kAheadVector); ++j) ring[j] = resolve(j);
  for (size_t j = 0; j < count; ++j) {
    if (j + kAheadDoc < count) {
      if (const Doc* d = doc_at(j + kAheadDoc)) Prefetch(d);
    }
    if (j + kAheadEntries < count) {
      if (const Doc* d = doc_at(j + kAheadEntries)) {
        if (!d->vectors.empty()) Prefetch(&*d->vectors.begin());
        if (filtering && !d->fields.empty()) Prefetch(&*d->fields.begin());
      }
    }
    if (j + kAheadVector < count) ring[(j + kAheadVector) % kRing] = resolve(j + kAheadVector);
    const Resolved& c = ring[j % kRing];
    if (c.vector == nullptr) continue;
    double score;
    if (!score_of(*c.vector, &score)) continue;
    if (!r.WithinRadius(score)) continue;
    if (top.Admits(score)) top.Push(score, c.doc);
  }
  return top.Take();
}

// The query vector: dense (f32) or sparse; nothing when it has no source.
struct Source {
  std::optional<std::vector<float>> dense;
  const SparseVector* sparse = nullptr;
};

// First match wins: vector, sparse_vector, then the stored vector of `id`.
bool ResolveSource(const CollectionEngine& engine, const Query& q, Source* src) {
  if (q.vector) {
    src->dense.emplace(q.vector->size());
    std::transform(q.vector->begin(), q.vector->end(), src->dense->begin(),
                   [](double x) { return static_cast<float>(x); });
    return true;
  }
  if (q.sparse_vector) {
    src->sparse = &*q.sparse_vector;
    return true;
  }
  if (!q.id) return false;
  const Doc* d = engine.Find(*q.id);
  if (d == nullptr) return false;
  const StoredVector* v = d->vectors.Find(q.field_name);
  if (v == nullptr) return false;
  if (const SparseVector* s = std::get_if<SparseVector>(v)) {
    src->sparse = s;
    return true;
  }
  src->dense = vec::DenseView(*v);
  return src->dense.has_value();
}

bool IsFullText(const Query& q) {
  if (!q.fts) return false;
  return (q.fts->query_string && !q.fts->query_string->empty()) ||
         (q.fts->match_string && !q.fts->match_string->empty());
}

void RecordPlan(QueryStats& stats, const SearchPlan& plan) {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  if (plan.has_filter) stats.filtered_query_count.fetch_add(1, kRelaxed);
  if (plan.radius) stats.radius_query_count.fetch_add(1, kRelaxed);
  if (plan.is_using_refiner) stats.refiner_query_count.fetch_add(1, kRelaxed);
  if (plan.uses_prefetch) stats.prefetch_query_count.fetch_add(1, kRelaxed);
}

template <class DocAt>
std::vector<Hit> RankWith(const Source& src, uint32_t metric, size_t count, DocAt doc_at,
                          const Ranking& r) {
  if (r.topk == 0) return {};
  if (src.dense) return Rank(count, doc_at, r, DenseScore(*src.dense, metric));
  return Rank(count, doc_at, r, SparseScore(*src.sparse));
}

// Ranks the documents an index search produced, in its order. The index
// has applied the allowed set itself.
std::vector<Hit> RankIndexResult(const Source& src, uint32_t metric,
                                 const std::vector<const Doc*>& docs, const Ranking& r) {
  return RankWith(src, metric, docs.size(), [&docs](size_t j) { return docs[j]; }, r);
}

// The exhaustive scan: skip plan.prefetch documents, then examine up to
// plan.candidates of them, allowed or not (every one counts).
std::vector<Hit> ScanAll(const CollectionEngine& engine, const Source& src, uint32_t metric,
                         const SearchPlan& plan, const std::vector<uint32_t>* allowed,
                         const Ranking& r) {
  const uint64_t n = engine.count();
  const uint64_t begin = plan.prefetch;
  const uint64_t count = std::min(plan.candidates, n - begin);
  engine.stats->RecordAnnSearch(SearchStage::kExhaustive, count);
  std::vector<bool> allowed_mask;
  if (allowed != nullptr) {
    allowed_mask.assign(n, false);
    for (uint32_t pos : *allowed) {
      if (pos < n) allowed_mask[pos] = true;
    }
  }
  const bool masked = allowed != nullptr;
  return RankWith(src, metric, count,
                  [&engine, &allowed_mask, begin, masked](size_t j) -> const Doc* {
                    const size_t pos = begin + j;
                    if (masked && !allowed_mask[pos]) return nullptr;
                    return &engine.doc(pos);
                  },
                  r);
}

// The search stage's index searches, graph first, then IVF; nothing when
// neither serves. *scan_all is set when a built graph could not start
// because the column holds no dense f32 vector (it was quantised): the
// first-ef bound of the plan stands in for a graph and must not cut the
// scan that replaces it.
AnnResult SearchIndexes(const AnnContext& ctx, const vec::EngineResolver& resolver,
                        SearchStage* stage, bool* scan_all) {
  *stage = SearchStage::kGraph;
  AnnResult found = GraphSearch(ctx);
  if (found) return found;
  *scan_all = ctx.state != nullptr && ctx.state->graph && resolver.FoundNoVector();
  *stage = SearchStage::kIvf;
  return IvfSearch(ctx);
}

}  // namespace

namespace internal {

std::vector<Hit> FullTextSearch(const CollectionEngine& engine, const Query& q,
                                const CompiledFilter& filter, const SearchPlan& plan,
                                uint64_t topk) {
  return {};
}

std::optional<std::vector<uint32_t>> AllowedPositions(const CollectionEngine& engine,
                                                      const Query& q) {
  return std::nullopt;
}

std::vector<Hit> RankQuery(const CollectionEngine& engine, const Query& q, uint64_t topk,
                           uint32_t metric) {
  QueryStats& stats = *engine.stats;
  stats.RecordQuery();
  const uint64_t n = engine.count();
  json::Value merged;
  const json::Value* effective = EffectiveParamsView(engine, q, &merged);
  SearchPlan plan = ComputePlan(effective, q, n);
  RecordPlan(stats, plan);
  const CompiledFilter filter = CompiledFilter::Compile(q.filter_expr);

  if (IsFullText(q)) {
    stats.fts_query_count.fetch_add(1, std::memory_order_relaxed);
    return FullTextSearch(engine, q, filter, plan, topk);
  }
  Source src;
  if (!ResolveSource(engine, q, &src)) return {};
  const std::optional<std::vector<uint32_t>> allowed = AllowedPositions(engine, q);
  const Ranking ranking{q.field_name,
                        q.filter && !q.filter->empty() ? &*q.filter : nullptr,
                        filter,
                        plan.radius,
                        src.dense.has_value() && metric == vec::kL2,
                        topk};

  if (!plan.is_linear && src.dense) {
    // Identifiers an index holds resolve against the live documents, so the
    // map of every id to its vector is never built.
    const VectorSchema* column = engine.schema().FindVector(q.field_name);
    const vec::EngineResolver resolver(engine, q.field_name, allowed ? &*allowed : nullptr);
    const AnnContext ctx{engine, q, effective, *src.dense, metric, plan,
                         column != nullptr ? column->index_state.get() : nullptr, resolver};
    SearchStage stage;
    bool scan_all = false;
    AnnResult found = SearchIndexes(ctx, resolver, &stage, &scan_all);
    if (found) {
      stats.RecordAnnSearch(stage, found->size());
      return RankIndexResult(src, metric, *found, ranking);
    }
    if (scan_all) plan.candidates = std::max<uint64_t>(n, 1);
  }
  return ScanAll(engine, src, metric, plan, allowed ? &*allowed : nullptr, ranking);
}

Doc CopyHit(const Hit& hit, const Projection& projection) {
  const Doc& d = *hit.doc;
  Doc out;
  out.id = d.id;
  out.score = hit.score;
  if (projection.output_fields == nullptr) {
    out.fields = d.fields;
  } else {
    for (const std::string& name : *projection.output_fields) {
      if (const json::Value* v = d.fields.Find(name)) out.fields.Set(name, *v);
    }
  }
  if (projection.include_vector) out.vectors = d.vectors;
  return out;
}

std::vector<Doc> CopyHits(const std::vector<Hit>& hits, const Projection& projection) {
  std::vector<Doc> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) out.push_back(CopyHit(h, projection));
  return out;
}

}  // namespace internal

AnnResult GraphSearch(const AnnContext& ctx) {
  if (ctx.effective == nullptr || ctx.state == nullptr || !ctx.state->graph) {
    return std::nullopt;
  }
  auto hits = vec::SearchGraph(*ctx.state->graph, *ctx.effective, ctx.query_vector, ctx.metric,
                               ctx.plan.candidates, ctx.resolver);
  if (!hits) return std::nullopt;
  // Scores are computed again, exactly, by the ranking.
  std::vector<const Doc*> docs;
  docs.reserve(hits->size());
  for (const auto& hit : *hits) docs.push_back(hit.first);
  return docs;
}

AnnResult IvfSearch(const AnnContext& ctx) {
  if (ctx.effective == nullptr) return std::nullopt;
  const std::optional<vec::IvfProbeParams> params = vec::ReadIvfProbeParams(*ctx.effective);
  if (!params) return std::nullopt;
  if (ctx.state != nullptr && ctx.state->ivf) {
    return vec::ProbeIvf(*ctx.state->ivf, *ctx.effective, ctx.query_vector, ctx.plan.candidates,
                         ctx.resolver);
  }
  // No stored lists: cluster the documents past the plan's prefetch, each
  // with the vector its id resolves to.
  std::vector<vec::IvfCandidate> candidates;
  for (uint64_t i = ctx.plan.prefetch; i < ctx.engine.count(); ++i) {
    const Doc& d = ctx.engine.doc(i);
    if (!ctx.resolver.Allowed(d.id)) continue;
    if (const DenseF32* v = ctx.resolver.Vector(d.id)) candidates.push_back({&d, *v});
  }
  return vec::ClusterOnTheFly(*params, candidates, ctx.query_vector, ctx.plan.candidates);
}

std::vector<Doc> RunQuery(const CollectionEngine& engine, const Query& q, uint64_t topk,
                          uint32_t metric, const Projection& projection) {
  return internal::CopyHits(internal::RankQuery(engine, q, topk, metric), projection);
}

std::vector<std::string> MatchingIds(const CollectionEngine& engine, const FilterExpr& expr) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < engine.count(); ++i) {
    const Doc& d = engine.doc(i);
    if (EvalFilter(expr, d)) ids.push_back(d.id);
  }
  return ids;
}

}  // namespace tarn::query
