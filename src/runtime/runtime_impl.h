/*
 * Runs coroutine Tasks on the shared Runtime and hands each one's result or exception to a
 * callback, then builds a timed wait and a blocking wait on top of that. await_outcome turns a
 * Task into a TaskOutcome, which holds either the value or the captured exception, and
 * spawn_with_outcome spawns that wrapper. with_timeout races the spawned task against a Deadline
 * and resumes the awaiting coroutine with whichever finishes first. block_on parks the calling
 * thread on a future until the outcome arrives, and it rethrows a failure there.
 */
#pragma once
// Template bodies of runtime.h; include runtime.h instead.
#include <functional>
#include <future>
#include <mutex>

namespace quillmor::runtime {

namespace detail {
template <class T, class OnOutcome>
Task<void> await_outcome(Task<T> task, OnOutcome on_outcome) {
  // An optional lets the outcome be built in either the try branch or the catch branch and then
  // handed over in one place.
  std::optional<TaskOutcome<T>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.emplace();
    } else {
      T value = co_await std::move(task);
      outcome.emplace(std::move(value));
    }
  } catch (...) {
    // std::unexpect builds the error alternative, holding the exception the task threw.
    outcome.emplace(std::unexpect, std::current_exception());
  }
  // The callback runs outside the try block, so an exception from the callback itself is not
  // recorded as the task's failure.
  on_outcome(std::move(*outcome));
}
}  // namespace detail

template <class T, class OnOutcome>
void spawn_with_outcome(Task<T> task, OnOutcome on_outcome) {
  Runtime::get().spawn(detail::await_outcome<T>(std::move(task), std::move(on_outcome)));
}

template <class T>
Task<std::expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> task) {
  using Result = std::expected<T, TimedOut>;
  using Outcome = TaskOutcome<T>;
  // Whichever of the task and the deadline ends first completes the wait; the
  // other finds `finished` set and does nothing.
  struct Race {
    std::mutex mutex;
    bool finished = false;
    detail::Deadline deadline;
    std::move_only_function<void(std::optional<Outcome>)> resume;
  };
  // Shared ownership lets both finish callbacks, the deadline's and the task's, keep Race alive
  // for as long as either of them can still run.
  auto race = std::make_shared<Race>();
  auto initiate = [&](auto handler) {
    race->resume = [handler = std::move(handler)](std::optional<Outcome> outcome) mutable {
      std::move(handler)(std::move(outcome));
    };
    auto finish = [race](std::optional<Outcome> outcome) {
      {
        std::lock_guard lock(race->mutex);
        if (race->finished) return;
        race->finished = true;
      }
      // The task's finish stops the timer here. When the deadline wins, the task's later call
      // returns at the finished check.
      race->deadline.cancel();
      // The handler is single-use. Moving it out of race means race no longer holds it, and it is
      // invoked after the mutex has been released.
      auto resume = std::move(race->resume);
      resume(std::move(outcome));
    };
    race->deadline.start(limit, [finish] { finish(std::nullopt); });
    spawn_with_outcome<T>(std::move(task), [finish](Outcome outcome) { finish(std::move(outcome)); });
  };
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Outcome>)>(initiate,
                                                                                              asio::use_awaitable);
  std::optional<Outcome> outcome = co_await std::move(wait);
  // An empty outcome means the deadline fired first.
  if (!outcome) co_return Result(std::unexpect);
  // A task that threw rethrows to the awaiter instead of returning a TimedOut-free error.
  if (!*outcome) std::rethrow_exception(outcome->error());
  if constexpr (std::is_void_v<T>) co_return Result();
  else co_return Result(std::move(**outcome));
}

template <class T>
T block_on(Task<T> task) {
  std::promise<TaskOutcome<T>> promise;
  auto future = promise.get_future();
  // future.get below blocks this thread until the callback has delivered the outcome through the
  // referenced promise.
  spawn_with_outcome<T>(std::move(task), [&promise](TaskOutcome<T> outcome) { promise.set_value(std::move(outcome)); });
  auto outcome = future.get();
  if (!outcome) std::rethrow_exception(outcome.error());
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

}  // namespace quillmor::runtime
