// Asio's epoll reactor, compiled into this file, trips g++ 12's
// null-dereference analysis (a false alarm); the pragma must precede it.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "postgis_tiles/pg_socket.h"

#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quillmor::postgis_tiles {

namespace asio = runtime::asio;
using Clock = std::chrono::steady_clock;

namespace {

// One wait: finished by the first of readiness, the deadline or an error.
struct Waiting {
  bool done = false;
  std::move_only_function<void(SocketWait)> resume;
};

// The socket's readiness right now, without waiting.
bool ready_now(int fd, bool read, bool write) {
  pollfd probe{fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  return ::poll(&probe, 1, 0) > 0;
}

}  // namespace

// The socket's own thread and reactor, the descriptor, its timer and the
// wait under way, guarded by one mutex: the socket's and the timer's
// completions and a new wait may meet. Handlers keep the state alive, so it
// outlives the PgSocket when a cancelled wait completes late; the thread
// keeps it too, and lets it go once its reactor has no work left.
struct PgSocket::State {
  State() : descriptor(io), timer(io) {}
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  std::mutex mutex;
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;

  bool on_own_thread() { return io.get_executor().running_in_this_thread(); }

  // Ends `waiting` unless another completion ended it first, and stops the
  // other waits. Called with the mutex held; hands back the task to resume.
  std::move_only_function<void(SocketWait)> end_wait(Waiting& waiting) {
    if (waiting.done) return nullptr;
    waiting.done = true;
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
    timer.cancel();
    return std::move(waiting.resume);
  }
};

// Each socket is watched by a thread of its own: a wake-up resumes the task
// there, which reads the answer and goes on (to its reply, or its next wait)
// on that thread, with no other thread woken in between; and connections of
// one pool never queue behind one another's wake-ups.
PgSocket::PgSocket() : state_(std::make_shared<State>()), thread_([state = state_] { state->io.run(); }) {}

PgSocket::~PgSocket() {
  bool own_thread = state_->on_own_thread();
  {
    std::lock_guard lock(state_->mutex);
    boost::system::error_code ignored;
    state_->timer.cancel();
    state_->descriptor.close(ignored);
    // The thread ends once the cancelled handlers have run.
    state_->keep_running.reset();
  }
  // Joined, so no socket thread is still tearing its reactor down while the
  // process ends and destroys what the reactor uses. A socket dropped by a
  // task running on its own thread cannot wait for that thread: it ends as
  // soon as the task's step returns.
  if (own_thread)
    thread_.detach();
  else
    thread_.join();
}

bool PgSocket::on_own_thread() const { return state_->on_own_thread(); }

std::error_code PgSocket::adopt(int fd) {
  adopted_ = fd;
  int copy = fd >= 0 ? ::dup(fd) : -1;
  if (fd >= 0 && copy < 0) return {errno, std::generic_category()};
  std::error_code result;
  // No wait is running while the client library changes its socket, so the
  // descriptor is free to be swapped here.
  std::lock_guard lock(state_->mutex);
  boost::system::error_code error;
  state_->descriptor.close(error);
  if (copy >= 0) {
    state_->descriptor.assign(copy, error);
    if (error) {
      ::close(copy);
      result = std::error_code(error.value(), std::generic_category());
    }
  }
  return result;
}

runtime::Task<SocketWait> PgSocket::wait(bool read, bool write, std::optional<Clock::time_point> deadline) {
  auto state = state_;
  int fd = adopted_;
  if (fd < 0) co_return SocketWait::Failed;
  auto initiate = [state, read, write, deadline](auto handler) {
    auto waiting = std::make_shared<Waiting>();
    auto executor = asio::get_associated_executor(handler);
    // The completion that ends the wait resumes the task on its own thread,
    // the worker that saw the socket ready: no further hand-over.
    waiting->resume = [handler = std::move(handler)](SocketWait result) mutable { std::move(handler)(result); };
    auto finish = [state, waiting](SocketWait result) {
      std::unique_lock lock(state->mutex);
      auto resume = state->end_wait(*waiting);
      lock.unlock();
      if (resume) resume(result);
    };
    auto on_socket = [finish](boost::system::error_code error) {
      finish(error && error != asio::error::operation_aborted ? SocketWait::Failed : SocketWait::Ready);
    };
    std::unique_lock lock(state->mutex);
    if (read) state->descriptor.async_wait(asio::posix::descriptor_base::wait_read, on_socket);
    if (write) state->descriptor.async_wait(asio::posix::descriptor_base::wait_write, on_socket);
    if (deadline) {
      state->timer.expires_at(*deadline);
      state->timer.async_wait([finish](boost::system::error_code error) {
        if (!error) finish(SocketWait::TimedOut);
      });
    }
    // The reactor reports edges: readiness that came before the wait was
    // queued would never be reported, so look once now. The task is still
    // being suspended here, so it resumes once this handler returns, on the
    // thread it is on (this socket's thread, or a worker).
    if (!ready_now(state->descriptor.native_handle(), read, write)) return;
    auto resume = state->end_wait(*waiting);
    lock.unlock();
    if (!resume) return;
    if (state->on_own_thread()) executor = state->io.get_executor();
    asio::post(executor, [resume = std::move(resume)]() mutable { resume(SocketWait::Ready); });
  };
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(SocketWait)>(std::move(initiate),
                                                                                      asio::use_awaitable);
  co_return co_await std::move(waiting);
}

}  // namespace quillmor::postgis_tiles
