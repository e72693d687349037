/*
 * Tests for the process-wide worker pool. They check that it is sized once and then fixed, that
 * ParallelFor runs each index exactly once and spreads the work over several threads, and that a
 * caller gets no helpers while every core is held. They also check that an exception from fn is
 * rethrown only after every call has ended, that nested ParallelFor calls finish, and that Submit
 * reports results through a future. Every test goes through Pool(), so the first test to run fixes
 * the pool's size.
 */
#include "core/base/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// The pool is process-wide; whichever test runs first may build it.
WorkerPool& Pool() {
  // Configure only takes effect if the pool does not exist yet, so calling it before Instance
  // fixes the size at 3 only when this test is the first to build the pool.
  WorkerPool::Configure(3);
  return WorkerPool::Instance();
}

TEST(WorkerPoolTest, SizedOnceThenFixed) {
  // Configure returns true only when it creates the pool, so it returns true exactly when no
  // earlier test has built the pool.
  bool fresh = !WorkerPool::Created();
  bool configured = WorkerPool::Configure(3);
  EXPECT_EQ(configured, fresh);
  ASSERT_TRUE(WorkerPool::Created());
  size_t size = WorkerPool::Instance().size();
  if (fresh) {
    EXPECT_EQ(size, 3u);
  }
  // Once the pool exists, any size is refused, including 0, and the size stays as it was.
  EXPECT_FALSE(WorkerPool::Configure(7));
  EXPECT_FALSE(WorkerPool::Configure(0));
  EXPECT_EQ(WorkerPool::Instance().size(), size);
}

TEST(WorkerPoolTest, ParallelForCoversEveryIndexOnceOnSeveralThreads) {
  WorkerPool& pool = Pool();
  constexpr size_t kN = 2000;
  // One atomic counter per index, so an index run twice or not at all shows up; the sleep
  // lengthens each call so that other threads have time to join.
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
  // Helpers come only for free cores.
  if (pool.size() > 0 && std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(threads.size(), 1u);
  }
  // With a count of zero, fn must never run.
  pool.ParallelFor(0, [&](size_t) { FAIL() << "no index to run"; });
}

// With every core held by a caller, a further caller gets no helper and runs
// every index itself; once they leave, it is helped again.
TEST(WorkerPoolTest, CallersNeverStackMoreThreadsThanCores) {
  WorkerPool& pool = Pool();
  // hardware_concurrency may report 0, hence the floor of 1.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  if (pool.size() == 0 || cores < 2) GTEST_SKIP() << "needs two cores and a worker";
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  size_t holding = 0;
  std::vector<std::thread> holders;
  // One holder per core, each blocked inside a one-index ParallelFor until release is set, so
  // every core counts as held by a caller.
  for (size_t c = 0; c < cores; ++c) {
    holders.emplace_back([&] {
      pool.ParallelFor(1, [&](size_t) {
        std::unique_lock<std::mutex> l(mu);
        ++holding;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      });
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    // The test measures only after every holder is inside fn.
    cv.wait(l, [&] { return holding == cores; });
  }
  std::set<std::thread::id> threads;
  pool.ParallelFor(200, [&](size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::lock_guard<std::mutex> l(mu);
    threads.insert(std::this_thread::get_id());
  });
  // Only the calling thread may appear, so it ran all 200 indices itself.
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : holders) t.join();

  // Alone again: index 0 waits (bounded) until another thread has taken part.
  threads.clear();
  std::atomic<bool> other{false};
  pool.ParallelFor(50, [&](size_t i) {
    {
      std::lock_guard<std::mutex> l(mu);
      threads.insert(std::this_thread::get_id());
    }
    // Index 0 waits up to 5 seconds for another thread to take part, so the pool gets a chance to
    // supply a helper instead of the caller running all 50 indices alone.
    if (i == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!other.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (threads.size() > 1) {
      other.store(true);
    }
  });
  EXPECT_GT(threads.size(), 1u);
}

TEST(WorkerPoolTest, ParallelForRethrowsAfterAllCallsEnd) {
  WorkerPool& pool = Pool();
  std::atomic<int> running{0};
  // Every call raises running while it is active, and index 5 throws. After the exception
  // propagates, running must be back to 0.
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
  // 8 outer calls times 8 inner calls give 64.
  pool.ParallelFor(8, [&](size_t) { pool.ParallelFor(8, [&](size_t) { total.fetch_add(1); }); });
  EXPECT_EQ(total.load(), 64);
}

TEST(WorkerPoolTest, SubmitReportsCompletionAndExceptions) {
  WorkerPool& pool = Pool();
  std::atomic<int> ran{0};
  std::future<void> ok = pool.Submit([&] { ran.fetch_add(1); });
  // The task's exception is stored in its future and rethrown by get(), not thrown from Submit.
  std::future<void> bad = pool.Submit([] { throw std::logic_error("task failed"); });
  ok.get();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_THROW(bad.get(), std::logic_error);
}

}  // namespace
}  // namespace tarn
