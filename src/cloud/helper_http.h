#pragma once
// The HTTP/1.1 of the loopback sign-in service: reads one request from a
// connection within fixed budgets and writes one whole response. Used by the
// Earth Engine sign-in service only; nothing here is a general HTTP server.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmor::cloud {

struct HelperLimits {
  std::chrono::milliseconds read_timeout{10'000};  // for each read
  // For the whole request, so that a client dribbling bytes cannot hold a
  // connection for longer than this.
  std::chrono::milliseconds request_deadline{30'000};
  std::size_t read_budget = 65'536;  // bytes read from one connection, in all
  std::uint64_t max_body = 16'384;   // largest Content-Length
};

struct HelperRequest {
  std::string method;
  std::string path;   // the target before its first "?"
  std::string query;  // after it; empty without "?"
  std::map<std::string, std::string, std::less<>> headers;  // lower-case names; a later one replaces
  std::string body;

  std::optional<std::string_view> helper_request_header(std::string_view lower_name) const;
};

// Reads one request from the socket `fd`; any read failure, time-out, early
// end, non-UTF-8 line or bad Content-Length is a failure (the caller answers
// 400). The socket is read through a duplicate of its handle.
std::optional<HelperRequest> read_helper_request(int fd, const HelperLimits& limits);

// Writes status line, "Content-Type: {type}; charset=utf-8", Content-Length,
// the extra headers, "Connection: close", then the body, in one write.
// Failures are ignored.
void write_helper_response(int fd, int status, std::string_view content_type, std::string_view body,
                           const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

}  // namespace quillmor::cloud
