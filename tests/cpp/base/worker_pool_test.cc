#include "core/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// The pool is process-wide; whichever test runs first may build it.
WorkerPool& Pool() {
  WorkerPool::Configure(3);
  return WorkerPool::Instance();
}

TEST(WorkerPoolTest, SizedOnceThenFixed) {
  bool fresh = !WorkerPool::Created();
  bool configured = WorkerPool::Configure(3);
  EXPECT_EQ(configured, fresh);
  ASSERT_TRUE(WorkerPool::Created());
  size_t size = WorkerPool::Instance().size();
  if (fresh) {
    EXPECT_EQ(size, 3u);
  }
  EXPECT_FALSE(WorkerPool::Configure(7));
  EXPECT_FALSE(WorkerPool::Configure(0));
  EXPECT_EQ(WorkerPool::Instance().size(), size);
}

TEST(WorkerPoolTest, ParallelForCoversEveryIndexOnceOnSeveralThreads) {
  WorkerPool& pool = Pool();
  constexpr size_t kN = 2000;
  std::vector<std::atomic<int>> hits(kN);
  std::mutex mu;
  std::set<std::thread::id> threads;
  pool.ParallelFor(kN, [&](size_t i) {
    hits[i].fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    std::lock_guard<std::mutex> l(mu);
    threads.insert(std::this_thread::get_id());
  });
  for (size_t i = 0; i < kN; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  if (pool.size() > 0) {
    EXPECT_GT(threads.size(), 1u);
  }
  pool.ParallelFor(0, [&](size_t) { FAIL() << "no index to run"; });
}

TEST(WorkerPoolTest, ParallelForRethrowsAfterAllCallsEnd) {
  WorkerPool& pool = Pool();
  std::atomic<int> running{0};
  EXPECT_THROW(pool.ParallelFor(64,
                                [&](size_t i) {
                                  running.fetch_add(1);
                                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                                  running.fetch_sub(1);
                                  if (i == 5) throw std::runtime_error("chunk failed");
                                }),
               std::runtime_error);
  // No call of fn may still be running once ParallelFor has returned.
  EXPECT_EQ(running.load(), 0);
}

TEST(WorkerPoolTest, NestedParallelForDoesNotDeadlock) {
  WorkerPool& pool = Pool();
  std::atomic<int> total{0};
  pool.ParallelFor(8, [&](size_t) { pool.ParallelFor(8, [&](size_t) { total.fetch_add(1); }); });
  EXPECT_EQ(total.load(), 64);
}

TEST(WorkerPoolTest, SubmitReportsCompletionAndExceptions) {
  WorkerPool& pool = Pool();
  std::atomic<int> ran{0};
  std::future<void> ok = pool.Submit([&] { ran.fetch_add(1); });
  std::future<void> bad = pool.Submit([] { throw std::logic_error("task failed"); });
  ok.get();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_THROW(bad.get(), std::logic_error);
}

}  // namespace
}  // namespace tarn
