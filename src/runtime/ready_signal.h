#pragma once
// A readiness signal: any thread sets it, and tasks of the async runtime and
// plain threads wait for it. Copies share one signal.
//
// It stays set until `reset`, so a waiter that arrives late returns at once.
// To wait for a condition on state guarded by a mutex of its own, a waiter
// checks the condition and resets the signal under that mutex, then waits;
// whoever changes the state sets the signal after the change. A change made
// after the check therefore always wakes the waiter.
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/runtime.h"

namespace quillmor::runtime {

class ReadySignal {
  struct State;

 public:
  ReadySignal();

  // Sets the signal and wakes every waiter: blocked threads, suspended tasks
  // (each resumed on its own executor) and `on_set` actions (run here, on the
  // setting thread). Setting a set signal does nothing.
  void set() const;
  // Clears the signal; waits that begin afterwards wait for the next `set`.
  void reset() const;
  bool is_set() const;

  // Blocks the calling thread until the signal is set.
  void wait() const;
  // Suspends the calling task until the signal is set, without holding a
  // worker; it resumes on the task's own executor.
  Task<void> async_wait() const;

  // Keeps an `on_set` action registered for as long as it lives.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

   private:
    friend class ReadySignal;
    Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Runs `action` once when the signal is set: at once, on the calling
  // thread, when it already is. Dropping the subscription first cancels it.
  [[nodiscard]] Subscription on_set(std::move_only_function<void()> action) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillmor::runtime
