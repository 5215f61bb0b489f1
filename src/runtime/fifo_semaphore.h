#pragma once
// A counting semaphore that tasks await without holding a worker thread.
// Waiters are served strictly in arrival order: a released permit goes to the
// first waiter, never to a task that arrives later. There is no time-out.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "runtime/runtime.h"

namespace quillmor::runtime {

class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t permits) : available_(permits) {}
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // Completes once the caller holds one permit.
  runtime::Task<void> acquire();
  // Takes a permit only if one is free and nobody waits.
  bool try_acquire();
  // Gives one permit back: to the first waiter, else to the pool.
  void release();

  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::move_only_function<void()>> waiters_;
};

// Holds one permit and gives it back when it ends.
class Permit {
 public:
  Permit() = default;
  explicit Permit(FifoSemaphore& semaphore) : semaphore_(&semaphore) {}
  Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      reset();
      semaphore_ = std::exchange(other.semaphore_, nullptr);
    }
    return *this;
  }
  ~Permit() { reset(); }
  void reset() {
    if (semaphore_) std::exchange(semaphore_, nullptr)->release();
  }

 private:
  FifoSemaphore* semaphore_ = nullptr;
};

// An asynchronous mutex: a semaphore of one; `lock` completes with the guard.
class AsyncMutex {
 public:
  runtime::Task<Permit> lock();

 private:
  FifoSemaphore semaphore_{1};
};

}  // namespace quillmor::runtime
