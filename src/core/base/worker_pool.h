// The process-wide worker pool: the only threads the system starts. It runs
// chunked CPU work (codebook training) in parallel; everything else runs on
// the calling thread.
//
// The pool is built once per process: by Configure(n) when that comes first
// (init(query_threads=n)), otherwise on first use with one thread per
// hardware thread. It is never torn down, so no exit path has to join it.
#ifndef TARN_CORE_BASE_WORKER_POOL_H_
#define TARN_CORE_BASE_WORKER_POOL_H_

#include <cstddef>
#include <functional>
#include <future>

namespace tarn {

class WorkerPool {
 public:
  // Requests above this are clamped: the size comes from user input, and a
  // thread per request unit would exhaust the process.
  static constexpr size_t kMaxThreads = 1024;

  // Builds the pool with `threads` workers (clamped to [1, kMaxThreads]).
  // Returns false and changes nothing when the pool already exists.
  static bool Configure(size_t threads);
  // Whether the pool has been built.
  static bool Created();
  // The pool, built on first use when Configure has not built it.
  static WorkerPool& Instance();

  // Number of worker threads actually running (may be fewer than asked when
  // the system refused to start more; 0 means tasks run on the caller).
  size_t size() const;

  // Queues `task`; the future reports its completion or its exception.
  std::future<void> Submit(std::function<void()> task);

  // Calls fn(i) for every i in [0, n), spread over the workers and the
  // calling thread, and returns when all calls have finished. The caller
  // takes part, so this cannot deadlock when called from a worker. The
  // first exception thrown by fn is rethrown here after the others finish.
  void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  class Impl;
  explicit WorkerPool(size_t threads);
  Impl* impl_;  // never freed: the pool lives until the process ends
};

}  // namespace tarn

#endif  // TARN_CORE_BASE_WORKER_POOL_H_
