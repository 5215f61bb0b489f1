#pragma once
// Waits for a PostgreSQL client socket to become readable or writable without
// holding a worker thread of the async runtime: each socket has a thread of
// its own that waits on it and resumes the waiting task there. The socket stays the
// client library's: this keeps a duplicate of it, so the library may close or
// replace its own descriptor (between connection attempts, or when the server
// goes away) without leaving a stale registration behind.
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "runtime/runtime.h"

namespace quillmor::postgis_tiles {

enum class SocketWait { Ready, TimedOut, Failed };

class PgSocket {
 public:
  PgSocket();
  ~PgSocket();
  PgSocket(const PgSocket&) = delete;
  PgSocket& operator=(const PgSocket&) = delete;

  // Watches a duplicate of `fd` from now on (the previous one is closed).
  std::error_code adopt(int fd);
  // The descriptor that `adopt` was last given, or -1.
  int adopted() const { return adopted_; }
  // Whether the caller runs on this socket's own thread.
  bool on_own_thread() const;

  // Completes when the socket is readable (or writable, with `write`), when
  // `deadline` passes, or when waiting failed. It may complete early: callers
  // ask the client library again after every wake-up.
  runtime::Task<SocketWait> wait(bool read, bool write,
                                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
  int adopted_ = -1;
};

}  // namespace quillmor::postgis_tiles
