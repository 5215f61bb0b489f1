#pragma once
// The engines that drive the transfers of the HTTP client. Internal to the client, whose face is
// net/http_client.h.
#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/http_transfer.h"

namespace quillmor::net::detail {

class ClientCore;

// One thread of a client and the libcurl multi handle it drives, with its
// own pool of connections. A transfer stays on the engine it started on.
class Engine {
 public:
  enum class Op { Start, Cancel, Resume, Sink };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
    std::optional<core::FileDescriptor> file = std::nullopt;
    std::uint64_t step = 0;
    std::uint64_t limit = 0;
  };

  explicit Engine(const ClientCore& core) : core_(core) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  std::expected<void, std::string> open();

  // Transfers started here and not yet ended.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }
  // The connections this engine keeps to `origin` (busy or idle) less its
  // transfers to it not yet ended: above zero, a transfer started here finds
  // an idle connection to reuse.
  std::ptrdiff_t spare(const std::string& origin) const;

  // Counts a transfer that `start` is about to be given.
  void count_start(const std::string& origin);
  void start(std::shared_ptr<Transfer> transfer);
  void post(Command command);

 private:
  // The client-thread side of `write_to`: what was buffered is written
  // first, then every further piece as it arrives.
  void attach_sink(const std::shared_ptr<Transfer>& held, core::FileDescriptor file, std::uint64_t step,
                   std::uint64_t limit);
  void run();
  // Ends a transfer (if it has not ended yet) and tells its reader.
  void end(std::shared_ptr<Transfer> held, CURLcode result, std::string detail, bool cancelled);
  void begin(std::shared_ptr<Transfer> transfer);
  bool configure(Transfer& t);

  // Idle plain HTTP/1 connections of the pool are watched: bytes that arrive
  // on one while no request is out (a server that wrote past the length it
  // stated) would be read as the next request's answer, so such a
  // connection is ended and the next request opens a new one.
  static int on_prerequest(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* user, curl_socket_t socket);
  // The transfer leaves its connection; an unused plain HTTP/1 one is watched.
  void leave_connection(Transfer& transfer, bool reusable);
  void watch_idle(CURL* easy, const std::string& key);
  void unwatch(curl_socket_t socket);
  void end_written_idle();

  const ClientCore& core_;
  CURLM* multi_ = nullptr;
  std::mutex queue_mutex_;
  std::deque<Command> queue_;
  bool stopping_ = false;
  bool sleeping_ = false;  // the client thread waits in its poll, or is about to
  bool woken_ = false;     // a wake-up was sent since it began to
  std::atomic<std::size_t> load_{0};
  // Per origin: the sockets open to it and the transfers to it not yet ended.
  struct OriginUse {
    std::size_t kept = 0;
    std::size_t busy = 0;
  };
  mutable std::mutex use_mutex_;
  std::map<std::string, OriginUse, std::less<>> use_;
  std::map<curl_socket_t, std::string> socket_origin_;  // the client thread's own
  void count_end(const std::string& origin);
  void count_socket(curl_socket_t socket, const std::string& origin);
  void uncount_socket(curl_socket_t socket);
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // the client thread's own
  int idle_watch_ = -1;  // epoll set of the watched idle connections
  // The watched connections, by socket and by their endpoints (local and
  // remote address and port), which is how a reuse names them.
  std::map<curl_socket_t, std::string> idle_by_socket_;
  std::map<std::string, curl_socket_t, std::less<>> idle_by_endpoints_;
  std::map<std::string, int, std::less<>> in_use_;  // transfers on each connection, by endpoints
  std::thread thread_;
};

}  // namespace quillmor::net::detail
