#include "core/index/exact_scan.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <variant>

#include "core/base/numeric.h"
#include "core/base/worker_pool.h"

namespace tarn::vec {

namespace {

using query::FilterTarget;
using query::MatchesFilter;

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
  std::vector<ScoredSlot> Take() {
    std::sort_heap(heap_.begin(), heap_.end(), Before);
    std::vector<ScoredSlot> out;
    out.reserve(heap_.size());
    for (const Entry& e : heap_) out.push_back(ScoredSlot{e.score, e.slot});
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
void RankInto(const CollectionEngine& engine, const ScanQuery& src, uint32_t metric,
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
      admit(SparseDot(*src.sparse, *sv), first_seq + j, s);
    }
    return;
  }
  SlotScorer scorer(engine, r.field, metric);
  scorer.SetQuery(src.dense);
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
          if (metric == kCosine) {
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

// Below this many scored components a scan stays on the calling thread.
constexpr uint64_t kParallelScanWork = uint64_t{1} << 21;
constexpr size_t kMinSlice = 4096;

}  // namespace

std::vector<ScoredSlot> RankIndexResult(const CollectionEngine& engine, const ScanQuery& src,
                                        uint32_t metric, const std::vector<Slot>& slots,
                                        const Ranking& r) {
  if (r.topk == 0) return {};
  TopK top(r.topk, slots.size());
  RankInto(
      engine, src, metric, 0, slots.size(), [&slots](size_t j) { return slots[j]; }, r, &top, true);
  return top.Take();
}

std::vector<ScoredSlot> ScanAll(const CollectionEngine& engine, const ScanQuery& src,
                                uint32_t metric, uint64_t begin, uint64_t count,
                                const AllowedSlots* allowed, const Ranking& r) {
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

}  // namespace tarn::vec
