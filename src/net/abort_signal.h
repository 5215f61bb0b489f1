#pragma once
// Abort of a running task. The task is handed an AbortSignal; every wait of
// the HTTP client (and `abort_point`) notices the abort at its next
// suspension, stops what it waits for and throws TaskAborted, so the task
// unwinds and releases what it owns. A default-constructed signal never fires.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quillmor::net {

struct TaskAborted : std::exception {
  const char* what() const noexcept override { return "task was cancelled"; }
};

class AbortSignal {
  struct State {
    std::mutex mutex;
    bool aborted = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> listeners;
  };

 public:
  AbortSignal() = default;
  static AbortSignal make() {
    AbortSignal signal;
    signal.state_ = std::make_shared<State>();
    return signal;
  }

  bool aborted() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->aborted;
  }

  // Fires the signal once; its listeners run on the calling thread.
  void abort() const {
    if (!state_) return;
    std::map<std::uint64_t, std::function<void()>> listeners;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->aborted) return;
      state_->aborted = true;
      listeners.swap(state_->listeners);
    }
    for (auto& [id, listener] : listeners) listener();
  }

  // Runs `fn` when the signal fires (at once when it already has) for as
  // long as the returned listener lives.
  class Listener {
   public:
    Listener() = default;
    Listener(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Listener(Listener&& other) noexcept : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    Listener& operator=(Listener&&) = delete;
    ~Listener() {
      if (auto state = state_.lock(); state && id_) {
        std::lock_guard lock(state->mutex);
        state->listeners.erase(id_);
      }
    }

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] Listener listen(std::function<void()> fn) const {
    if (!state_) return {};
    std::unique_lock lock(state_->mutex);
    if (state_->aborted) {
      lock.unlock();
      fn();
      return {};
    }
    auto id = state_->next_id++;
    state_->listeners.emplace(id, std::move(fn));
    return Listener(state_, id);
  }

  // Throws TaskAborted once the signal has fired.
  void abort_point() const {
    if (aborted()) throw TaskAborted{};
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillmor::net
