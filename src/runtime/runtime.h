#pragma once
// The process-wide async runtime: a multi-threaded scheduler (one worker per
// processor) created on first use, plus a bounded blocking pool for work that
// would stall a worker (files, dialogs, keychain, child processes, blocking HTTP).
//
// Tasks are C++ coroutines (boost::asio::awaitable). A task that awaits a
// blocking step gives its worker thread back until the step is done.
//
// This header is read by every command body, so it includes only the Asio
// pieces its templates need (the awaitable, initiating an async step, posting
// to an executor); the scheduler, timers and spawning live in runtime.cpp.
//
// <utility> comes first: Asio's awaitable.hpp uses std::exchange without
// including it.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quillmor::runtime {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// Why a blocking step or task could not be joined: it threw ("panicked") or it
// was cancelled before it finished. `description` is the runtime's own text.
struct JoinError {
  enum class Kind { Panicked, Cancelled } kind;
  std::string description;
};

class BlockingPool;

class Runtime {
 public:
  // The one runtime of the process; created on first use and never torn down.
  // From then on a process that exits while blocking work runs or an
  // ExitHold (exit_hold.h) lives ends at once with its status: the work may
  // be inside a library that the exit would tear down under it. Once the
  // process exits, no queued blocking job starts.
  static Runtime& get();
  // True once get() has created the runtime.
  static bool exists();

  // The scheduler's executor, for I/O objects and tasks of the runtime.
  asio::any_io_executor executor();
  // The executor of one thread that watches sockets and runs their
  // completions itself, started on first use. A socket completion on the
  // scheduler wakes a second worker to take over its reactor; here the
  // readiness, the task it resumes and that task's next wait all stay on
  // this one thread. Only for I/O objects whose tasks do little between
  // waits (a database client's reads): a long step here holds up every
  // other socket of this thread.
  asio::any_io_executor socket_executor();
  // Whether the calling thread is the socket thread.
  bool on_socket_thread();
  BlockingPool& blocking_pool() { return *pool_; }
  std::size_t worker_count() const { return workers_; }

  // Runs `task` detached: nothing keeps its handle, its outcome leaves only
  // through what the task itself does.
  void spawn(Task<void> task);
  // As spawn, on the socket thread: for a task that does little besides
  // waiting on that thread's sockets, so that its start, its waits and its
  // end all stay on one thread, with no worker woken on the way.
  void spawn_on_socket_thread(Task<void> task);

 private:
  struct Scheduler;
  Runtime();
  ~Runtime();
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<BlockingPool> pool_;
  std::size_t workers_;
};

// A pool of threads for blocking closures: threads are started on demand up to
// `max_threads` and an idle thread ends after `keep_alive`.
class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;
  explicit BlockingPool(std::size_t max_threads = kMaxThreads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  void submit(std::move_only_function<void()> job);
  // Submits `job` only when a thread can take it at once (an idle one, or a
  // new one within the bound); otherwise hands it back. For work that must
  // not wait behind blocked jobs.
  std::expected<void, std::move_only_function<void()>> try_submit(std::move_only_function<void()> job);
  std::size_t thread_count() const;
  std::size_t max_threads() const { return max_threads_; }
  // Starts no further job, now or later (queued ones are kept, never run), and
  // answers how many jobs are still running. For the end of the process: no
  // thread of the pool ends after it (idle ones stay parked until the pool
  // goes), and those already ending have let go of their OpenSSL state, so
  // none races OpenSSL's exit clean-up.
  std::size_t stop();

 private:
  struct Shared;
  void start_thread();
  std::shared_ptr<Shared> shared_;
  std::size_t max_threads_;
};

namespace detail {
std::string describe_exception(std::exception_ptr error);

template <class T>
using StepResult = std::expected<T, JoinError>;

// Suspends the calling task, runs `fn` on the blocking pool and resumes the
// task on the runtime with the closure's value or the reason it failed.
template <class R, class Fn>
Task<StepResult<R>> run_blocking(Fn fn) {
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [fn = std::move(fn), executor](auto handler) mutable {
    Runtime::get().blocking_pool().submit(
        [fn = std::move(fn), executor, handler = std::move(handler)]() mutable {
          // The closure, and all it captured, ends before the task goes on.
          StepResult<R> result = [owned = std::move(fn)]() mutable -> StepResult<R> {
            try {
              if constexpr (std::is_void_v<R>) {
                owned();
                return {};
              } else {
                return owned();
              }
            } catch (...) {
              return std::unexpected(
                  JoinError{JoinError::Kind::Panicked, describe_exception(std::current_exception())});
            }
          }();
          asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
  };
  // Named, not a temporary inside co_await: g++ 12 may destroy such
  // temporaries twice.
  auto step = asio::async_initiate<decltype(asio::use_awaitable), void(StepResult<R>)>(std::move(initiate),
                                                                                      asio::use_awaitable);
  co_return co_await std::move(step);
}
}  // namespace detail

// Runs a blocking closure on the pool and awaits it. The result is the
// closure's value, or a JoinError when it threw.
template <class Fn>
auto blocking(Fn fn) -> Task<std::expected<std::invoke_result_t<Fn&>, JoinError>> {
  using R = std::invoke_result_t<Fn&>;
  auto step = detail::run_blocking<R>(std::move(fn));
  co_return co_await std::move(step);
}

// Suspends the calling task for `duration` without holding a worker.
Task<void> sleep(std::chrono::steady_clock::duration duration);

// How a task ended: its value, or the exception it ended with.
template <class T>
using TaskOutcome = std::expected<T, std::exception_ptr>;

// Runs `task` detached and hands how it ended to `on_outcome` once the task's
// own frame is gone, on the thread that ran its last step (a worker, or the
// socket thread).
template <class T, class OnOutcome>
void spawn_with_outcome(Task<T> task, OnOutcome on_outcome);

struct TimedOut {};

// Awaits `task` for at most `limit`. On time-out the task keeps running in the
// background and its result is discarded.
template <class T>
Task<std::expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> task);

// Runs a task on the runtime and blocks the calling (non-runtime) thread until
// it ends; for tools and tests. Exceptions from the task are rethrown.
template <class T>
T block_on(Task<T> task);

namespace detail {
// A one-shot timer of the runtime. Its state outlives the object while a wait
// is pending, so the timer may be dropped before it fires.
class Deadline {
 public:
  Deadline();
  // Runs `on_expiry` on a worker once `limit` has passed, unless cancel()
  // came first.
  void start(std::chrono::steady_clock::duration limit, std::move_only_function<void()> on_expiry);
  void cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace detail

}  // namespace quillmor::runtime

#include "runtime/runtime_impl.h"
