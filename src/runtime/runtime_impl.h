#pragma once
// Template bodies of runtime.h; include runtime.h instead.
#include <functional>
#include <future>
#include <mutex>
#include <variant>

namespace quillmor::runtime {

namespace detail {
// The outcome of a task awaited from outside its own coroutine.
template <class T>
using Outcome = std::variant<std::exception_ptr, std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

template <class T, class Sink>
void spawn_with_outcome(asio::io_context::executor_type executor, Task<T> task, Sink sink) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(executor, std::move(task), [sink = std::move(sink)](std::exception_ptr error) mutable {
      if (error) sink(Outcome<T>(std::in_place_index<0>, error));
      else sink(Outcome<T>(std::in_place_index<1>));
    });
  } else {
    asio::co_spawn(executor, std::move(task), [sink = std::move(sink)](std::exception_ptr error, T value) mutable {
      if (error) sink(Outcome<T>(std::in_place_index<0>, error));
      else sink(Outcome<T>(std::in_place_index<1>, std::move(value)));
    });
  }
}
}  // namespace detail

template <class T>
Task<std::expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> task) {
  using Result = std::expected<T, TimedOut>;
  using Outcome = detail::Outcome<T>;
  // Whichever of the task and the timer ends first completes the wait; the
  // other finds `finished` set and does nothing.
  struct Race {
    explicit Race(asio::io_context::executor_type ex) : timer(ex) {}
    std::mutex mutex;
    bool finished = false;
    asio::steady_timer timer;
    std::move_only_function<void(std::optional<Outcome>)> resume;
  };
  auto executor = Runtime::get().executor();
  auto race = std::make_shared<Race>(executor);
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
      race->timer.cancel();
      auto resume = std::move(race->resume);
      resume(std::move(outcome));
    };
    race->timer.expires_after(limit);
    race->timer.async_wait([finish](boost::system::error_code error) {
      if (!error) finish(std::nullopt);
    });
    detail::spawn_with_outcome<T>(executor, std::move(task),
                                  [finish](Outcome outcome) { finish(std::move(outcome)); });
  };
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Outcome>)>(initiate,
                                                                                              asio::use_awaitable);
  std::optional<Outcome> outcome = co_await std::move(wait);
  if (!outcome) co_return Result(std::unexpect);
  if (outcome->index() == 0) std::rethrow_exception(std::get<0>(*outcome));
  if constexpr (std::is_void_v<T>) co_return Result();
  else co_return Result(std::move(std::get<1>(*outcome)));
}

template <class T>
T block_on(Task<T> task) {
  std::promise<detail::Outcome<T>> promise;
  auto future = promise.get_future();
  detail::spawn_with_outcome<T>(Runtime::get().executor(), std::move(task),
                                [&promise](detail::Outcome<T> outcome) { promise.set_value(std::move(outcome)); });
  auto outcome = future.get();
  if (outcome.index() == 0) std::rethrow_exception(std::get<0>(outcome));
  if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(outcome));
}

}  // namespace quillmor::runtime
