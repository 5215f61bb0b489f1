#include "runtime/runtime.h"
#include "runtime/exit_hold.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>

namespace quillmor::runtime {

namespace {
std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<std::size_t> g_exit_holds{0};

void end_if_busy(int status, void*) {
  // Stopped first: no job starts after the check.
  std::size_t running = Runtime::get().blocking_pool().stop();
  if (running == 0 && g_exit_holds.load() == 0) return;
  std::fflush(nullptr);
  std::_Exit(status);
}

// OpenSSL, which any thread's work may use (TLS, hashes), is kept to the
// process end, never torn down under that work. Only the first
// initialisation decides whether OpenSSL registers its exit clean-up, and a
// library (libpq's first TLS connection) may make it before the runtime
// exists, so this one is made at load time, before main.
[[maybe_unused]] const int g_openssl_without_exit_cleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}  // namespace

Runtime& Runtime::get() {
  // Deliberately leaked: the process ends without tearing the runtime down,
  // so no worker is joined (or blocks exit) at shutdown.
  static Runtime* runtime = [] {
    auto* created = new Runtime();
    g_runtime.store(created, std::memory_order_release);
    // Before any task or blocking job exists, so that no exit can pass
    // unchecked. The exit handlers of libraries initialised later run
    // before this check.
    ::on_exit(end_if_busy, nullptr);
    return created;
  }();
  return *runtime;
}

bool Runtime::exists() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

namespace {

// The scheduler's executor, with every hand-over made on a worker marked as
// a continuation of the work that worker is running. Asio then queues it on
// that worker, to run once the current handler returns, instead of waking an
// idle worker for it: a task resumed by its socket, its semaphore or its
// spawn runs on the thread that was already awake. Queued work still spreads
// out: a worker that takes a handler while more wait wakes another one. Hand-
// overs from other threads (the interface, the blocking pool) wake a worker
// as before.
//
// Asio's post asks for a "fork" relationship; this executor does not offer
// that property, so the request leaves it unchanged.
class ContinuingExecutor {
 public:
  using Inner = asio::io_context::executor_type;
  explicit ContinuingExecutor(Inner inner) noexcept
      : inner_(asio::require(inner, asio::execution::relationship.continuation)) {}

  asio::io_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return asio::query(inner_, asio::execution::blocking);
  }
  static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
    return asio::execution::relationship.continuation;
  }
  ContinuingExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return ContinuingExecutor(asio::require(inner_, asio::execution::blocking.never));
  }
  ContinuingExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return ContinuingExecutor(asio::require(inner_, asio::execution::blocking.possibly));
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute(std::forward<Function>(function));
  }

  friend bool operator==(const ContinuingExecutor& a, const ContinuingExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const ContinuingExecutor& a, const ContinuingExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

}  // namespace

// Ends a spawned task without a hand-over: Asio delivers a co_spawn's
// completion through the handler's executor, and the scheduler's would wake
// a worker for it when the task ended on the socket thread.
struct Detached {
  using executor_type = asio::system_executor;
  executor_type get_executor() const noexcept { return {}; }
  void operator()(std::exception_ptr) const noexcept {}
};

struct Runtime::Scheduler {
  explicit Scheduler(int concurrency) : io(concurrency), executor(ContinuingExecutor(io.get_executor())) {}
  asio::io_context io;
  asio::any_io_executor executor;
  // The socket thread's own context: one thread, so the scheduler never
  // hands its reactor over, and a hand-over made on that thread stays there.
  asio::io_context socket_io{1};
  std::once_flag socket_thread_started;
  // Tasks spawned from threads outside the runtime, waiting to be started.
  std::mutex inbox_mutex;
  std::vector<Task<void>> inbox;

  // Starts what the inbox holds, on a worker.
  void start_inbox() {
    std::vector<Task<void>> tasks;
    {
      std::lock_guard lock(inbox_mutex);
      tasks.swap(inbox);
    }
    for (auto& task : tasks) asio::co_spawn(executor, std::move(task), Detached{});
  }
};

Runtime::Runtime()
    : scheduler_(std::make_unique<Scheduler>(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))),
      pool_(std::make_unique<BlockingPool>()),
      workers_(std::max(1u, std::thread::hardware_concurrency())) {
  for (std::size_t i = 0; i < workers_; ++i) {
    std::thread([this] {
      auto guard = asio::make_work_guard(scheduler_->io);
      scheduler_->io.run();
    }).detach();
  }
}

Runtime::~Runtime() = default;

asio::any_io_executor Runtime::executor() { return scheduler_->executor; }

asio::any_io_executor Runtime::socket_executor() {
  auto& scheduler = *scheduler_;
  std::call_once(scheduler.socket_thread_started, [&scheduler] {
    std::thread([&scheduler] {
      auto guard = asio::make_work_guard(scheduler.socket_io);
      scheduler.socket_io.run();
    }).detach();
  });
  return scheduler.socket_io.get_executor();
}

bool Runtime::on_socket_thread() { return scheduler_->socket_io.get_executor().running_in_this_thread(); }

void Runtime::spawn(Task<void> task) {
  auto& scheduler = *scheduler_;
  if (scheduler.io.get_executor().running_in_this_thread())
    return asio::co_spawn(scheduler.executor, std::move(task), Detached{});
  // From outside (the interface thread, say), every hand-over to the
  // scheduler wakes a worker, a costly step when the page sends a burst of
  // calls. Tasks spawned while a hand-over is pending join it instead: a
  // burst costs one wake-up of the caller's thread, and a worker starts the
  // tasks (waking the others as they share the work out).
  bool first;
  {
    std::lock_guard lock(scheduler.inbox_mutex);
    first = scheduler.inbox.empty();
    scheduler.inbox.push_back(std::move(task));
  }
  if (first) asio::post(scheduler.io, [&scheduler] { scheduler.start_inbox(); });
}

void Runtime::spawn_on_socket_thread(Task<void> task) {
  asio::co_spawn(socket_executor(), std::move(task), Detached{});
}

Task<void> sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {
struct Deadline::State {
  explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
};

Deadline::Deadline() : state_(std::make_shared<State>(Runtime::get().executor())) {}

void Deadline::start(std::chrono::steady_clock::duration limit, std::move_only_function<void()> on_expiry) {
  state_->timer.expires_after(limit);
  // The handler keeps the state, and so the timer, alive until it has run.
  state_->timer.async_wait([state = state_, on_expiry = std::move(on_expiry)](boost::system::error_code error) mutable {
    if (!error) on_expiry();
  });
}

void Deadline::cancel() { state_->timer.cancel(); }
}  // namespace detail

struct BlockingPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  // Threads that left their loop and are letting go of their OpenSSL state.
  std::size_t ending = 0;
  std::condition_variable ended;
  std::chrono::milliseconds keep_alive{};
  bool closing = false;
  bool stopped = false;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : shared_(std::make_shared<Shared>()), max_threads_(max_threads) {
  shared_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() {
  std::lock_guard lock(shared_->mutex);
  shared_->closing = true;
  shared_->wake.notify_all();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  shared_->jobs.push_back(std::move(job));
  // Once stopped, a job is kept but never run.
  if (shared_->stopped) return;
  if (shared_->jobs.size() <= shared_->idle || shared_->threads >= max_threads_) {
    // An idle thread takes it, or it waits for the next thread to free up.
    shared_->wake.notify_one();
    return;
  }
  ++shared_->threads;
  lock.unlock();
  start_thread();
}

std::expected<void, std::move_only_function<void()>> BlockingPool::try_submit(std::move_only_function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopped || shared_->jobs.size() < shared_->idle) {
    shared_->jobs.push_back(std::move(job));
    shared_->wake.notify_one();
    return {};
  }
  if (shared_->threads >= max_threads_) return std::unexpected(std::move(job));
  shared_->jobs.push_back(std::move(job));
  ++shared_->threads;
  lock.unlock();
  start_thread();
  return {};
}

void BlockingPool::start_thread() {
  std::thread([shared = shared_] {
    std::unique_lock worker_lock(shared->mutex);
    for (;;) {
      if (shared->stopped) {
        // The process is exiting: a thread that ended now would free its
        // OpenSSL state while OpenSSL's own exit clean-up (registered when a
        // library initialised OpenSSL first) may free it too. It stays
        // parked until the pool itself goes.
        if (shared->closing) break;
        shared->wake.wait(worker_lock, [&] { return shared->closing; });
        continue;
      }
      if (shared->jobs.empty()) {
        if (shared->closing) break;
        ++shared->idle;
        bool woke = shared->wake.wait_for(worker_lock, shared->keep_alive,
                                          [&] { return !shared->jobs.empty() || shared->closing || shared->stopped; });
        --shared->idle;
        if (!woke) break;
        continue;
      }
      auto next = std::move(shared->jobs.front());
      shared->jobs.pop_front();
      ++shared->running;
      worker_lock.unlock();
      next();
      next = nullptr;
      worker_lock.lock();
      --shared->running;
    }
    // Its OpenSSL state is let go while the thread is still counted as
    // ending, which stop() waits out, not by the thread's exit after it.
    ++shared->ending;
    worker_lock.unlock();
    OPENSSL_thread_stop();
    worker_lock.lock();
    --shared->ending;
    --shared->threads;
    shared->ended.notify_all();
  }).detach();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

std::size_t BlockingPool::stop() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopped = true;
  shared_->wake.notify_all();
  // No thread begins to end from now on; those already ending finish
  // letting go of their OpenSSL state before the exit goes on.
  shared_->ended.wait(lock, [&] { return shared_->ending == 0; });
  return shared_->running;
}

ExitHold::ExitHold() { g_exit_holds.fetch_add(1); }
ExitHold::ExitHold(const ExitHold&) { g_exit_holds.fetch_add(1); }
ExitHold::~ExitHold() { g_exit_holds.fetch_sub(1); }
std::size_t ExitHold::count() { return g_exit_holds.load(); }

namespace detail {
std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}
}  // namespace detail

}  // namespace quillmor::runtime
