// One similarity query: source, search stage, exact re-scoring, radius,
// filters, ordering and top-k.
#include "core/query/run_query.h"

#include <algorithm>
#include <atomic>
#include <variant>

#include "core/engine/query_stats.h"
#include "core/index/exact_scan.h"
#include "core/index/hnsw.h"
#include "core/index/ivf.h"
#include "core/index/metrics.h"
#include "core/index/slot_scorer.h"
#include "core/index/state/index_state.h"
#include "core/query/field_search.h"
#include "core/query/plan.h"
#include "core/query/query_internal.h"

namespace tarn::query {

using internal::Hit;

namespace {

// The query vector: dense (f32) or sparse; nothing when it has no source.
struct Source {
  std::optional<std::vector<float>> dense;
  std::optional<SparseVector> stored_sparse;  // the sparse vector of `id`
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
  const Slot s = engine.Find(*q.id);
  if (s == kNoSlot) return false;
  std::optional<StoredVector> v = engine.GetVector(s, q.field_name);
  if (!v) return false;
  if (SparseVector* sp = std::get_if<SparseVector>(&*v)) {
    src->stored_sparse = std::move(*sp);
    src->sparse = &*src->stored_sparse;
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

// The search stage's index searches, graph first, then IVF; nothing when
// neither serves. *scan_all is set when a built graph could not start
// because the column holds no dense f32 vector (it was quantised): the
// first-ef bound of the plan stands in for a graph and must not cut the
// scan that replaces it.
AnnResult SearchIndexes(const AnnContext& ctx, SearchStage* stage, bool* scan_all) {
  *stage = SearchStage::kGraph;
  bool no_vector = false;
  AnnResult found = GraphSearch(ctx, &no_vector);
  if (found) return found;
  *scan_all = ctx.state != nullptr && ctx.state->graph && no_vector;
  *stage = SearchStage::kIvf;
  return IvfSearch(ctx);
}

}  // namespace

namespace internal {

std::vector<Hit> RankQuery(const CollectionEngine& engine, const Query& q, uint64_t topk,
                           uint32_t metric) {
  QueryStats& stats = *engine.stats;
  stats.RecordQuery();
  const uint64_t n = engine.count();
  IndexDesc scratch;
  const IndexDesc& effective = EffectiveDesc(engine, q, &scratch);
  SearchPlan plan = ComputePlan(effective, q, n);
  RecordPlan(stats, plan);
  const CompiledFilter filter = CompiledFilter::Compile(q.filter_expr);

  if (IsFullText(q)) {
    stats.fts_query_count.fetch_add(1, std::memory_order_relaxed);
    return FullTextSearch(engine, q, filter, plan, topk);
  }
  Source src;
  if (!ResolveSource(engine, q, &src)) return {};
  const std::optional<vec::AllowedSlots> allowed = AllowedByIndexes(engine, q);
  const vec::Ranking ranking{
      q.field_name, q.filter && !q.filter->empty() ? &*q.filter : nullptr, filter,
      plan.radius,  src.dense.has_value() && metric == vec::kL2,           topk};
  const vec::ScanQuery scan{src.dense ? vec::FloatSpan(*src.dense) : vec::FloatSpan(), src.sparse};

  if (!plan.is_linear && src.dense) {
    // Identifiers an index holds resolve against the live documents, so the
    // map of every id to its vector is never built.
    const VectorSchema* column = engine.schema().FindVector(q.field_name);
    const vec::LiveDocs live{engine, q.field_name, engine.links(q.field_name),
                             allowed ? &*allowed : nullptr};
    const AnnContext ctx{engine,
                         q,
                         effective,
                         *src.dense,
                         metric,
                         plan,
                         column != nullptr ? column->index_state.get() : nullptr,
                         live};
    SearchStage stage;
    bool scan_all = false;
    AnnResult found = SearchIndexes(ctx, &stage, &scan_all);
    if (found) {
      stats.RecordAnnSearch(stage, found->size());
      return vec::RankIndexResult(engine, scan, metric, *found, ranking);
    }
    if (scan_all) plan.candidates = std::max<uint64_t>(n, 1);
  }
  // Skip plan.prefetch documents, then examine up to plan.candidates of
  // them; the candidates are those of them the allowed set keeps.
  const uint64_t count = std::min(plan.candidates, n - plan.prefetch);
  uint64_t produced = count;
  if (allowed) {
    const Slot* window = engine.order().data() + plan.prefetch;
    produced = 0;
    for (uint64_t i = 0; i < count; ++i) produced += allowed->Has(window[i]);
  }
  stats.RecordAnnSearch(SearchStage::kExhaustive, produced);
  return vec::ScanAll(engine, scan, metric, plan.prefetch, count, allowed ? &*allowed : nullptr,
                      ranking);
}

Doc CopyHit(const CollectionEngine& engine, const Hit& hit, const Projection& projection) {
  Doc out = engine.MakeDoc(hit.slot, projection.output_fields, projection.include_vector);
  out.score = hit.score;
  return out;
}

std::vector<Doc> CopyHits(const CollectionEngine& engine, const std::vector<Hit>& hits,
                          const Projection& projection) {
  std::vector<Doc> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) out.push_back(CopyHit(engine, h, projection));
  return out;
}

}  // namespace internal

AnnResult GraphSearch(const AnnContext& ctx, bool* found_no_vector) {
  if (ctx.state == nullptr || !ctx.state->graph) {
    return std::nullopt;
  }
  vec::SlotScorer scorer(ctx.engine, ctx.query.field_name, ctx.metric);
  scorer.SetQuery(ctx.query_vector);
  auto hits = vec::SearchGraph(*ctx.state->graph, ctx.effective, scorer, ctx.plan.candidates,
                               ctx.live, found_no_vector);
  if (!hits) return std::nullopt;
  // Scores are computed again, exactly, by the ranking.
  std::vector<Slot> slots;
  slots.reserve(hits->size());
  for (const auto& hit : *hits) slots.push_back(hit.first);
  return slots;
}

AnnResult IvfSearch(const AnnContext& ctx) {
  const std::optional<vec::IvfProbeParams> params = vec::ReadIvfProbeParams(ctx.effective);
  if (!params) return std::nullopt;
  if (ctx.state != nullptr && ctx.state->ivf) {
    return vec::ProbeIvf(*ctx.state->ivf, *params, ctx.query_vector, ctx.plan.candidates, ctx.live);
  }
  // No stored lists: cluster the documents past the plan's prefetch, each
  // with the vector its id resolves to.
  const CollectionEngine& e = ctx.engine;
  vec::SlotScorer vectors(e, ctx.query.field_name, ctx.metric);
  std::vector<vec::IvfCandidate> candidates;
  for (uint64_t i = ctx.plan.prefetch; i < e.count(); ++i) {
    const Slot s = e.slot_at(i);
    const bool repeated = e.SameId(e.id(s)) != nullptr;
    const Slot first = repeated ? e.Find(e.id(s)) : s;
    if (!ctx.live.Allowed(first)) continue;
    const Slot holder = repeated ? e.LastF32Holder(e.id(s), ctx.query.field_name) : s;
    vec::FloatSpan v;
    if (holder != kNoSlot && vectors.F32(holder, &v)) candidates.push_back({s, v});
  }
  return vec::ClusterOnTheFly(*params, candidates, ctx.query_vector, ctx.plan.candidates);
}

std::vector<Doc> RunQuery(const CollectionEngine& engine, const Query& q, uint64_t topk,
                          uint32_t metric, const Projection& projection) {
  return internal::CopyHits(engine, internal::RankQuery(engine, q, topk, metric), projection);
}

std::vector<std::string> MatchingIds(const CollectionEngine& engine, const FilterExpr& expr) {
  std::vector<std::string> ids;
  for (Slot s : engine.order()) {
    if (EvalFilter(expr, FilterTarget(engine, s))) ids.emplace_back(engine.id(s));
  }
  return ids;
}

}  // namespace tarn::query
