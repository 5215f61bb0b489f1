#pragma once
// The HTTP/1.1 of the loopback sign-in service: reads one request from a
// connection within fixed budgets and writes one whole response. Used by the
// Earth Engine sign-in service only; nothing here is a general HTTP server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmor::cloud {

struct SignInHttpLimits {
  std::chrono::milliseconds read_timeout{10'000};  // for each read
  // For the whole request, so that a client dribbling bytes cannot hold a
  // connection for longer than this. A browser sends its request at once.
  std::chrono::milliseconds request_deadline{5'000};
  std::size_t read_budget = 65'536;  // bytes read from one connection, in all
  std::uint64_t max_body = 16'384;   // largest Content-Length
  // Once the connections are near their cap, one that has sent nothing for
  // this long is closed, so that idle connections cannot keep a request out.
  std::chrono::milliseconds quiet_close{1'000};
};

// When a connection last delivered bytes (steady clock ticks): kept by the
// reader, looked at by whoever closes quiet connections.
using LastHeard = std::atomic<std::int64_t>;
std::int64_t sign_in_clock_now();

struct SignInHttpRequest {
  std::string method;
  std::string path;   // the target before its first "?"
  std::string query;  // after it; empty without "?"
  std::map<std::string, std::string, std::less<>> headers;  // lower-case names; a later one replaces
  std::string body;

  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// Reads one request from the socket `fd`; any read failure, time-out, early
// end, non-UTF-8 line, bad Content-Length or two Content-Length headers that
// differ is a failure (the caller answers 400). The socket is read through a duplicate of its handle. Each read that
// delivers bytes sets `heard` (when given) to the time.
std::optional<SignInHttpRequest> read_sign_in_request(int fd, const SignInHttpLimits& limits, LastHeard* heard = nullptr);

// Writes status line, "Content-Type: {type}; charset=utf-8", Content-Length,
// the extra headers, "Connection: close", then the body, in one write.
// Failures are ignored.
void write_sign_in_response(int fd, int status, std::string_view content_type, std::string_view body,
                           const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

// Ends a connection after its response: its sending side is shut first and
// what the client still sends (a request refused before it was read whole)
// is read and dropped, for at most 2 s and 1 MiB, before the close. Closing
// with unread bytes would reset the connection, and a client still sending
// would meet the reset instead of the answer.
void close_sign_in_connection(int fd);

}  // namespace quillmor::cloud
