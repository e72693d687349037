#include "core/base/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tarn {

class WorkerPool::Impl {
 public:
  explicit Impl(size_t threads) {
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { Loop(); });
      } catch (const std::system_error&) {
        break;  // run with the workers we got; with none, tasks run inline
      }
    }
  }

  size_t size() const { return workers_.size(); }

  // Threads doing pool work now: callers inside ParallelFor, helpers they
  // reserved, submitted tasks. Helpers are given only for the cores this
  // leaves free, so concurrent callers never stack more threads than cores.
  std::atomic<size_t> running{0};
  // The cores the calling thread may run on, as of the last reservation (a
  // process pinned to fewer cores than the machine has gets fewer helpers).
  std::atomic<size_t> cores{AllowedCores()};

  static size_t AllowedCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      const int n = CPU_COUNT(&set);
      if (n > 0) return static_cast<size_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? size_t{1} : size_t{n};
  }

  // Reserves up to `want` helpers on free cores; returns how many.
  size_t ReserveHelpers(size_t want) {
    const size_t cores_now = AllowedCores();
    cores.store(cores_now, std::memory_order_relaxed);
    size_t cur = running.load();
    size_t take;
    do {
      take = std::min(want, cores_now > cur ? cores_now - cur : 0);
    } while (take > 0 && !running.compare_exchange_weak(cur, cur + take));
    return take;
  }

  void Push(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back(std::move(task));
      queued_.fetch_add(1, std::memory_order_relaxed);
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> task;
      SpinForTask();
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
      }
      task();  // tasks catch their own exceptions (Submit, ParallelFor)
    }
  }

  // Wait a while for the next task before sleeping. Waking a sleeping
  // thread can cost a millisecond in a virtual machine whose idle processor
  // the host has parked, longer than a whole scan of 100k vectors, and
  // queries tend to come back to back with the caller's own work between
  // them (building results, the next request).
  // The spin stops at once when every core has a thread doing pool work:
  // it would take a core from them.
  void SpinForTask() {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (queued_.load(std::memory_order_relaxed) == 0) {
      for (int i = 0; i < 32; ++i) Pause();
      if (std::chrono::steady_clock::now() >= until) return;
      if (running.load(std::memory_order_relaxed) >= cores.load(std::memory_order_relaxed)) {
        return;
      }
    }
  }

  static constexpr std::chrono::microseconds kSpin{1000};
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<size_t> queued_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // Never joined: the pool outlives every caller.
  std::vector<std::thread> workers_;
};

namespace {

std::mutex g_create_mu;
std::atomic<WorkerPool*> g_pool{nullptr};

size_t Clamp(size_t threads) { return std::clamp<size_t>(threads, 1, WorkerPool::kMaxThreads); }

size_t DefaultThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Shared by the caller of ParallelFor and its helper tasks; helpers that
// start after the caller returned only read `next` and leave.
struct ForState {
  size_t n = 0;
  const std::function<void(size_t)>* fn = nullptr;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable idle;
  size_t active = 0;  // helpers inside the claim loop
  std::exception_ptr error;

  void RunClaims() {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        (*fn)(i);
      } catch (...) {
        std::lock_guard<std::mutex> l(mu);
        if (!error) error = std::current_exception();
        failed.store(true);
      }
    }
  }
};

}  // namespace

WorkerPool::WorkerPool(size_t threads) : impl_(new Impl(threads)) {}

bool WorkerPool::Configure(size_t threads) {
  std::lock_guard<std::mutex> l(g_create_mu);
  if (g_pool.load() != nullptr) return false;
  g_pool.store(new WorkerPool(Clamp(threads)));
  return true;
}

bool WorkerPool::Created() { return g_pool.load() != nullptr; }

WorkerPool& WorkerPool::Instance() {
  WorkerPool* pool = g_pool.load();
  if (pool != nullptr) return *pool;
  std::lock_guard<std::mutex> l(g_create_mu);
  if (g_pool.load() == nullptr) g_pool.store(new WorkerPool(Clamp(DefaultThreads())));
  return *g_pool.load();
}

size_t WorkerPool::size() const { return impl_->size(); }

std::future<void> WorkerPool::Submit(std::function<void()> task) {
  auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
  std::future<void> done = packaged->get_future();
  if (impl_->size() == 0) {
    (*packaged)();
  } else {
    Impl* impl = impl_;
    impl_->Push([packaged, impl] {
      impl->running.fetch_add(1);
      (*packaged)();
      impl->running.fetch_sub(1);
    });
  }
  return done;
}

void WorkerPool::ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  auto state = std::make_shared<ForState>();
  state->n = n;
  state->fn = &fn;
  Impl* impl = impl_;
  impl->running.fetch_add(1);  // this caller
  // Only cores no other caller or task is using get a helper: one caller on
  // an idle machine spreads over every core, many callers keep one each.
  const size_t helpers = impl->ReserveHelpers(std::min(impl->size(), n - 1));
  for (size_t h = 0; h < helpers; ++h) {
    impl->Push([state, impl] {
      {
        std::lock_guard<std::mutex> l(state->mu);
        if (state->next.load() >= state->n || state->failed.load()) {
          impl->running.fetch_sub(1);
          return;
        }
        ++state->active;
      }
      state->RunClaims();
      impl->running.fetch_sub(1);
      std::lock_guard<std::mutex> l(state->mu);
      if (--state->active == 0) state->idle.notify_all();
    });
  }
  state->RunClaims();
  impl->running.fetch_sub(1);
  // Once the caller's loop ends every index is claimed (or the run failed),
  // so a helper registering after this point leaves without touching fn.
  std::unique_lock<std::mutex> l(state->mu);
  state->idle.wait(l, [&] { return state->active == 0; });
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace tarn
