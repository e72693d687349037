// One similarity query: source, search stage, exact re-scoring, radius,
// filters, ordering and top-k.
#include "core/query/run_query.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <variant>

#include "core/base/worker_pool.h"
#include "core/engine/query_stats.h"
#include "core/index/catalogue.h"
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
using internal::ScoreBefore;

namespace {

// The best k hits seen so far, ordered by (score desc, arrival asc): what a
// stable sort of every candidate cut to k gives, in O(n log k) time and
// O(k) memory. Arrival numbers are given by the caller, so candidates may
// be pushed in any order (a batch of four, a slice of a parallel scan).
class TopK {
 public:
  struct Entry {
    double score;
    uint64_t seq;
    Slot slot;
  };

  TopK(uint64_t k, uint64_t expected) : k_(k) {
    heap_.reserve(static_cast<size_t>(std::min(k, expected)));
  }

  void Offer(double score, uint64_t seq, Slot slot) {
    const Entry e{score, seq, slot};
    if (heap_.size() < k_) {
      heap_.push_back(e);
      std::push_heap(heap_.begin(), heap_.end(), Before);
      return;
    }
    if (k_ == 0 || !Before(e, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), Before);
    heap_.back() = e;
    std::push_heap(heap_.begin(), heap_.end(), Before);
  }
  // Cheap pre-check: false when `score` cannot enter whatever its arrival.
  bool MayAdmit(double score) const {
    return heap_.size() < k_ || (k_ != 0 && !ScoreBefore(heap_.front().score, score));
  }
  void Merge(const TopK& other) {
    for (const Entry& e : other.heap_) Offer(e.score, e.seq, e.slot);
  }
  // Best first.
  std::vector<Hit> Take() {
    std::sort_heap(heap_.begin(), heap_.end(), Before);
    std::vector<Hit> out;
    out.reserve(heap_.size());
    for (const Entry& e : heap_) out.push_back(Hit{e.score, e.slot});
    return out;
  }

 private:
  // A max-heap under "ranks before" keeps the worst kept hit on top.
  static bool Before(const Entry& a, const Entry& b) {
    if (ScoreBefore(a.score, b.score)) return true;
    if (ScoreBefore(b.score, a.score)) return false;
    return a.seq < b.seq;
  }

  uint64_t k_;
  std::vector<Entry> heap_;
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

// Bytes of the last-level cache (64 MiB when the system does not say).
size_t LastLevelCache() {
  static const size_t bytes = [] {
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return l3 > 0 ? static_cast<size_t>(l3) : size_t{64} << 20;
  }();
  return bytes;
}

// How far ahead of scoring a scan fetches rows: far enough to cover the
// memory latency, near enough that the rows are still in cache when scored.
constexpr size_t kFetchAheadBytes = 16384;

// Scores the candidates slot_at(0 .. count-1) in that arrival order into
// `top`; slot_at gives kNoSlot for a candidate to skip. Dense f32 vectors
// of the column's arrays are scored a block at a time. With `fetch_ahead`,
// rows are fetched ahead of their turn: candidates lie scattered over the
// column, and a row's lines are asked for long before the kernel reads
// them. `plain`, when set, is the array slot_at reads with nothing skipped.
// Runs of neighbouring slots in it, the usual layout of a scan, are measured
// in one sweep and then scored from their first slot: row addresses need no
// load, no load that misses the cache waits between kernel calls, and the
// rows are left to the hardware prefetcher, which streams them faster than
// fetch instructions do (those cost a fifth of the scan time at 100k and 1M).
template <class SlotAt>
void RankInto(const CollectionEngine& engine, const Source& src, uint32_t metric,
              uint64_t first_seq, size_t count, SlotAt slot_at, const Ranking& r, TopK* top,
              bool fetch_ahead = false, const Slot* plain = nullptr) {
  const bool filtering = r.Filtering();
  auto admit = [&](double score, uint64_t seq, Slot s) {
    if (r.WithinRadius(score) && top->MayAdmit(score)) top->Offer(score, seq, s);
  };
  if (src.sparse != nullptr) {
    for (size_t j = 0; j < count; ++j) {
      const Slot s = slot_at(j);
      if (s == kNoSlot) continue;
      if (filtering && !MatchesFilter(FilterTarget(engine, s), r.eq, r.filter)) continue;
      const StoredVector* v = engine.side_vectors(s).Find(r.field);
      const SparseVector* sv = v == nullptr ? nullptr : std::get_if<SparseVector>(v);
      if (sv == nullptr) continue;
      admit(vec::SparseDot(*src.sparse, *sv), first_seq + j, s);
    }
    return;
  }
  vec::SlotScorer scorer(engine, r.field, metric);
  scorer.SetQuery(*src.dense);
  const VectorColumn* column = scorer.column();
  // Rows a filter will reject would be fetched for nothing.
  if (column == nullptr || filtering) fetch_ahead = false;
  const size_t ahead =
      fetch_ahead ? std::max<size_t>(2, kFetchAheadBytes / (sizeof(float) * column->dim() + 1)) : 0;
  // A column larger than the last-level cache streams from memory.
  const bool from_memory =
      fetch_ahead && column->slot_capacity() * column->dim() * sizeof(float) > LastLevelCache();
  if (fetch_ahead) {
    for (size_t j = 0; j < std::min(count, ahead); ++j) {
      const Slot s = slot_at(j);
      if (s != kNoSlot && column->has_f32(s)) column->PrefetchF32(s, from_memory);
    }
  }
  // Column rows are scored a block at a time, kernel call after kernel call.
  constexpr size_t kBlock = 32;
  Slot batch[kBlock];
  uint64_t batch_seq[kBlock];
  float scores[kBlock];
  size_t pending = 0;
  auto score_batch = [&] {
    scorer.ScoreColumn(std::span<const Slot>(batch, pending), scores);
    for (size_t k = 0; k < pending; ++k) admit(scores[k], batch_seq[k], batch[k]);
    pending = 0;
  };
  if (column == nullptr || filtering) plain = nullptr;
  constexpr size_t kRunProbe = 4096;
  size_t probe_from = 0;  // rows of a short run found before go one by one
  for (size_t j = 0; j < count; ++j) {
    if (plain != nullptr && j >= probe_from) {
      const size_t run = column->F32RunLength(plain + j, std::min(kRunProbe, count - j));
      if (run >= kBlock) {
        const Slot first = plain[j];
        for (size_t b = 0; b < run; b += kBlock) {
          const size_t m = std::min(kBlock, run - b);
          if (metric == vec::kCosine) {
            // The norms are a second, thin stream that the hardware
            // prefetcher leaves behind: ask for them a kilobyte ahead.
            constexpr size_t kNormsAhead = 256;
            static_assert(kBlock == 32, "two 64-byte lines of norms a block");
            column->PrefetchNorm(static_cast<Slot>(first + b + kNormsAhead));
            column->PrefetchNorm(static_cast<Slot>(first + b + kNormsAhead + 16));
          }
          scorer.ScoreColumnRun(static_cast<Slot>(first + b), m, scores);
          for (size_t k = 0; k < m; ++k) {
            admit(scores[k], first_seq + j + b + k, static_cast<Slot>(first + b + k));
          }
        }
        j += run - 1;
        continue;
      }
      probe_from = j + std::max<size_t>(run, 1);
    }
    if (fetch_ahead && j + ahead < count) {
      const Slot next = slot_at(j + ahead);
      if (next != kNoSlot && column->has_f32(next)) column->PrefetchF32(next, from_memory);
    }
    const Slot s = slot_at(j);
    if (s == kNoSlot) continue;
    if (filtering && !MatchesFilter(FilterTarget(engine, s), r.eq, r.filter)) continue;
    if (column != nullptr && column->has_f32(s)) {
      batch[pending] = s;
      batch_seq[pending] = first_seq + j;
      if (++pending == kBlock) score_batch();
      continue;
    }
    float score;
    if (scorer.Score(s, &score)) admit(score, first_seq + j, s);
  }
  if (pending > 0) score_batch();
}

// Ranks the documents an index search produced, in its order. The index
// has applied the allowed set itself.
std::vector<Hit> RankIndexResult(const CollectionEngine& engine, const Source& src, uint32_t metric,
                                 const std::vector<Slot>& slots, const Ranking& r) {
  if (r.topk == 0) return {};
  TopK top(r.topk, slots.size());
  RankInto(
      engine, src, metric, 0, slots.size(), [&slots](size_t j) { return slots[j]; }, r, &top, true);
  return top.Take();
}

// Below this many scored components a scan stays on the calling thread.
constexpr uint64_t kParallelScanWork = uint64_t{1} << 21;
constexpr size_t kMinSlice = 4096;

// The exhaustive scan: skip plan.prefetch documents, then examine up to
// plan.candidates of them, allowed or not (every one counts). Large scans
// are cut into slices ranked on the worker pool; the arrival numbers make
// the merged result that of one pass.
std::vector<Hit> ScanAll(const CollectionEngine& engine, const Source& src, uint32_t metric,
                         const SearchPlan& plan, const vec::AllowedSlots* allowed,
                         const Ranking& r) {
  const uint64_t n = engine.count();
  const uint64_t begin = plan.prefetch;
  const uint64_t count = std::min(plan.candidates, n - begin);
  engine.stats->RecordAnnSearch(SearchStage::kExhaustive, count);
  if (r.topk == 0) return {};
  const Slot* order = engine.order().data() + begin;
  auto slot_at = [order, allowed](size_t j) -> Slot {
    const Slot s = order[j];
    return allowed != nullptr && !allowed->Has(s) ? kNoSlot : s;
  };
  const VectorColumn* column = engine.column(r.field);
  const uint64_t width = column != nullptr && column->dim() > 0 ? column->dim() : 1;
  size_t slices = 1;
  if (count * width >= kParallelScanWork) {
    // The caller takes a slice too; more slices than hardware threads only
    // make the slices take turns.
    const size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min(WorkerPool::Instance().size() + 1, hw);
    slices = static_cast<size_t>(std::min<uint64_t>(workers, count / kMinSlice));
  }
  if (slices <= 1) {
    TopK top(r.topk, count);
    RankInto(engine, src, metric, 0, static_cast<size_t>(count), slot_at, r, &top, true,
             allowed == nullptr ? order : nullptr);
    return top.Take();
  }
  // One top-k per thread, fed by chunks claimed in turn: a thread that
  // starts late or loses its core for a while takes fewer chunks instead
  // of holding up the result.
  const size_t chunks = static_cast<size_t>(
      std::max<uint64_t>(slices, std::min<uint64_t>(slices * 8, count / kMinSlice)));
  std::atomic<size_t> next{0};
  std::vector<TopK> tops(slices, TopK(r.topk, count / slices + 1));
  WorkerPool::Instance().ParallelFor(slices, [&](size_t t) {
    for (size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
      const uint64_t lo = count * c / chunks, hi = count * (c + 1) / chunks;
      RankInto(
          engine, src, metric, lo, static_cast<size_t>(hi - lo),
          [&slot_at, lo](size_t j) { return slot_at(lo + j); }, r, &tops[t], true,
          allowed == nullptr ? order + lo : nullptr);
    }
  });
  for (size_t i = 1; i < slices; ++i) tops[0].Merge(tops[i]);
  return tops[0].Take();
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
  const Ranking ranking{q.field_name, q.filter && !q.filter->empty() ? &*q.filter : nullptr, filter,
                        plan.radius,  src.dense.has_value() && metric == vec::kL2,           topk};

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
      return RankIndexResult(engine, src, metric, *found, ranking);
    }
    if (scan_all) plan.candidates = std::max<uint64_t>(n, 1);
  }
  return ScanAll(engine, src, metric, plan, allowed ? &*allowed : nullptr, ranking);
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
