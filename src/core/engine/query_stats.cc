/*
 * Updates a collection's query counters. Each record call bumps the stage's counter, adds the
 * candidate count to the running total and the running maximum, and pushes it into the all-queries
 * window and the stage's window. Counters use relaxed atomics, and each window locks its own
 * mutex.
 */
#include "core/engine/query_stats.h"

#include <algorithm>

namespace tarn {

void RecentWindow::Push(uint64_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  counts_.push_back(count);
  while (counts_.size() > kCapacity) counts_.pop_front();
}

// An empty window returns all zeros. The average is rounded down by integer division, so counts 3
// and 4 give avg 3.
RecentWindow::Summary RecentWindow::Summarize() const {
  std::lock_guard<std::mutex> lock(mu_);
  Summary s;
  if (counts_.empty()) return s;
  uint64_t sum = 0;
  for (uint64_t c : counts_) {
    sum += c;
    s.max = std::max(s.max, c);
  }
  s.size = counts_.size();
  s.avg = sum / s.size;
  return s;
}

void QueryStats::AddCandidates(uint64_t c) {
  candidates_total.fetch_add(c, std::memory_order_relaxed);
  uint64_t seen = candidates_max.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads `seen`. The loop stops once the stored maximum is at
  // least c. With a maximum of 7, c = 9 stores 9 and c = 5 changes nothing.
  while (c > seen && !candidates_max.compare_exchange_weak(seen, c, std::memory_order_relaxed)) {
  }
}

// Unlike RecordDiskAnnQuery, this does not increment query_count.
void QueryStats::RecordAnnSearch(SearchStage stage, uint64_t candidates) {
  RecentWindow* window = &exhaustive_window;
  switch (stage) {
    case SearchStage::kGraph:
      graph_query_count.fetch_add(1, std::memory_order_relaxed);
      window = &graph_window;
      break;
    case SearchStage::kIvf:
      ivf_query_count.fetch_add(1, std::memory_order_relaxed);
      window = &ivf_window;
      break;
    case SearchStage::kExhaustive:
      exhaustive_query_count.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  AddCandidates(candidates);
  all_window.Push(candidates);
  window->Push(candidates);
}

void QueryStats::RecordDiskAnnQuery(uint64_t candidates) {
  query_count.fetch_add(1, std::memory_order_relaxed);
  diskann_query_count.fetch_add(1, std::memory_order_relaxed);
  AddCandidates(candidates);
  all_window.Push(candidates);
  diskann_window.Push(candidates);
}

}  // namespace tarn
