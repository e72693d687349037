// The collection's reader-writer lock. An operation that unwinds by an
// exception while holding it exclusively leaves the engine in an unknown
// state, so the lock is then poisoned and every later acquisition fails.
#ifndef TARN_CORE_ENGINE_ENGINE_LOCK_H_
#define TARN_CORE_ENGINE_ENGINE_LOCK_H_

#include <atomic>
#include <exception>
#include <shared_mutex>

namespace tarn {

class EngineLock {
 public:
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void Poison() { poisoned_.store(true, std::memory_order_release); }
  std::shared_mutex& mutex() { return mu_; }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// Exclusive hold; poisons the lock if released during stack unwinding.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(EngineLock& l) : lock_(l), exceptions_(std::uncaught_exceptions()) {
    lock_.mutex().lock();
  }
  ~ExclusiveHold() {
    if (std::uncaught_exceptions() > exceptions_) lock_.Poison();
    lock_.mutex().unlock();
  }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  EngineLock& lock_;
  int exceptions_;
};

class SharedHold {
 public:
  explicit SharedHold(EngineLock& l) : lock_(l) { lock_.mutex().lock_shared(); }
  ~SharedHold() { lock_.mutex().unlock_shared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  EngineLock& lock_;
};

}  // namespace tarn

#endif  // TARN_CORE_ENGINE_ENGINE_LOCK_H_
