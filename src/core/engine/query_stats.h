// Per-collection query counters: atomics updated by concurrent queries under
// the shared lock, plus windows of the latest 128 candidate counts.
#ifndef TARN_CORE_ENGINE_QUERY_STATS_H_
#define TARN_CORE_ENGINE_QUERY_STATS_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tarn {

// Bounded history of candidate counts. Push drops the oldest once more than kCapacity are held.
// The mutex is mutable so the const Summarize can lock it.
class RecentWindow {
 public:
  static constexpr size_t kCapacity = 128;
  struct Summary {
    uint64_t size = 0, avg = 0, max = 0;
  };
  void Push(uint64_t count);
  Summary Summarize() const;

 private:
  mutable std::mutex mu_;
  std::deque<uint64_t> counts_;
};

// Chooses which stage counter and window RecordAnnSearch updates.
enum class SearchStage : uint8_t { kGraph, kIvf, kExhaustive };

class QueryStats {
 public:
  void RecordQuery() { query_count.fetch_add(1, std::memory_order_relaxed); }
  void RecordAnnSearch(SearchStage stage, uint64_t candidates);
  void RecordDiskAnnQuery(uint64_t candidates);

  // The counters are public atomics. The record methods in this class touch only the query, graph,
  // ivf, exhaustive and diskann counters plus the candidate totals.
  std::atomic<uint64_t> query_count{0};
  std::atomic<uint64_t> fts_query_count{0};
  std::atomic<uint64_t> graph_query_count{0};
  std::atomic<uint64_t> ivf_query_count{0};
  std::atomic<uint64_t> exhaustive_query_count{0};
  std::atomic<uint64_t> filtered_query_count{0};
  std::atomic<uint64_t> radius_query_count{0};
  std::atomic<uint64_t> refiner_query_count{0};
  std::atomic<uint64_t> prefetch_query_count{0};
  std::atomic<uint64_t> diskann_query_count{0};
  std::atomic<uint64_t> candidates_total{0};
  // Running maximum of candidates per search, raised by a compare-and-swap loop and never lowered.
  std::atomic<uint64_t> candidates_max{0};
  RecentWindow all_window, graph_window, ivf_window, exhaustive_window, diskann_window;

 private:
  void AddCandidates(uint64_t c);
};

}  // namespace tarn

#endif  // TARN_CORE_ENGINE_QUERY_STATS_H_
