#pragma once
// Abort of a running task. The task is handed an AbortSignal; every wait of
// the HTTP client (and `abort_point`) notices the abort at its next
// suspension, stops what it waits for and throws TaskAborted, so the task
// unwinds and releases what it owns. A default-constructed signal never fires.
#include <exception>
#include <functional>
#include <optional>

#include "runtime/ready_signal.h"

namespace quillmor::net {

struct TaskAborted : std::exception {
  const char* what() const noexcept override { return "task was cancelled"; }
};

class AbortSignal {
 public:
  AbortSignal() = default;
  static AbortSignal make() {
    AbortSignal signal;
    signal.fired_.emplace();
    return signal;
  }

  bool aborted() const { return fired_ && fired_->is_set(); }

  // Fires the signal once; its listeners run on the calling thread.
  void abort() const {
    if (fired_) fired_->set();
  }

  // Runs `fn` when the signal fires (at once when it already has) for as
  // long as the returned listener lives.
  using Listener = runtime::ReadySignal::Subscription;
  [[nodiscard]] Listener listen(std::move_only_function<void()> fn) const {
    if (!fired_) return {};
    return fired_->on_set(std::move(fn));
  }

  // Throws TaskAborted once the signal has fired.
  void abort_point() const {
    if (aborted()) throw TaskAborted{};
  }

 private:
  std::optional<runtime::ReadySignal> fired_;
};

}  // namespace quillmor::net
