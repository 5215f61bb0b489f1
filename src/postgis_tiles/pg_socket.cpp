// Asio's epoll reactor, compiled into this file, trips g++ 12's
// null-dereference analysis (a false alarm); the pragma must precede it.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "postgis_tiles/pg_socket.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quillmor::postgis_tiles {

namespace asio = runtime::asio;
using Clock = std::chrono::steady_clock;

// The descriptor, its timer and every handler that touches them run on one
// strand. Handlers keep the state alive, so it outlives the PgSocket when a
// cancelled wait completes late.
struct PgSocket::State {
  explicit State(asio::any_io_executor executor)
      : strand(asio::make_strand(std::move(executor))), descriptor(strand), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
};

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

PgSocket::PgSocket() : state_(std::make_shared<State>(runtime::Runtime::get().executor())) {}

PgSocket::~PgSocket() {
  // Closed on the strand, after any late handler of a cancelled wait.
  asio::post(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    state->timer.cancel();
    state->descriptor.close(ignored);
  });
}

std::error_code PgSocket::adopt(int fd) {
  adopted_ = fd;
  int copy = fd >= 0 ? ::dup(fd) : -1;
  if (fd >= 0 && copy < 0) return {errno, std::generic_category()};
  std::error_code result;
  // No wait is running while the client library changes its socket, so the
  // descriptor is free to be swapped here.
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
    waiting->resume = [handler = std::move(handler)](SocketWait result) mutable {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), result]() mutable { std::move(handler)(result); });
    };
    asio::dispatch(state->strand, [state, waiting, read, write, deadline] {
      // Runs on the strand; the first call wins and stops the others.
      auto finish = [state, waiting](SocketWait result) {
        if (waiting->done) return;
        waiting->done = true;
        boost::system::error_code ignored;
        state->descriptor.cancel(ignored);
        state->timer.cancel();
        auto resume = std::move(waiting->resume);
        resume(result);
      };
      auto on_socket = [finish](boost::system::error_code error) {
        finish(error && error != asio::error::operation_aborted ? SocketWait::Failed : SocketWait::Ready);
      };
      if (read)
        state->descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::bind_executor(state->strand, on_socket));
      if (write)
        state->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     asio::bind_executor(state->strand, on_socket));
      if (deadline) {
        state->timer.expires_at(*deadline);
        state->timer.async_wait(asio::bind_executor(state->strand, [finish](boost::system::error_code error) {
          if (!error) finish(SocketWait::TimedOut);
        }));
      }
      // The reactor reports edges: readiness that came before the wait was
      // queued would never be reported, so look once now.
      if (ready_now(state->descriptor.native_handle(), read, write)) finish(SocketWait::Ready);
    });
  };
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(SocketWait)>(std::move(initiate),
                                                                                      asio::use_awaitable);
  co_return co_await std::move(waiting);
}

}  // namespace quillmor::postgis_tiles
