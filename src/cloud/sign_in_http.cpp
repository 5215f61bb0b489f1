/*
 * Reads one HTTP request from a loopback sign-in connection and writes one reply.
 * read_sign_in_request duplicates the socket handle and wraps it in a BudgetReader, which refills
 * an 8 KiB buffer under a byte budget and a deadline for the whole request. From that reader it
 * parses the request line, the headers up to the blank line and a body of Content-Length bytes.
 * write_sign_in_response builds the whole response in one string and sends it in a loop;
 * close_sign_in_connection then drains what the client still sends before closing. The LastHeard
 * stamp is the only state a reader shares with other threads.
 */
#include "cloud/sign_in_http.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/text.h"

namespace quillmor::cloud {

namespace {

using Clock = std::chrono::steady_clock;

// A buffered reader over a socket that stops at the byte budget (as if the
// stream ended there) and fails past the request deadline.
class BudgetReader {
 public:
  // The deadline starts here, so it bounds the whole request rather than each read.
  BudgetReader(int fd, const SignInHttpLimits& limits, LastHeard* heard)
      : fd_(fd),
        limits_(limits),
        heard_(heard),
        remaining_(limits.read_budget),
        deadline_(Clock::now() + limits.request_deadline) {}

  // Appends one line, LF included when there is one; answers the bytes
  // taken (0 at the end of the stream), or none on failure.
  std::optional<std::size_t> read_line(std::string& line) {
    // Reading goes on across refills until an LF is seen; a last line without LF answers its
    // length, and an end before any byte answers 0.
    std::size_t taken = 0;
    while (true) {
      if (start_ == end_ && !fill()) return failed_ ? std::nullopt : std::optional(taken);
      const char* from = buffer_ + start_;
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
      // n takes the LF too: with "ab\ncd" buffered, n is 3 and "cd" stays for the next call.
      std::size_t n = lf ? static_cast<std::size_t>(lf - from) + 1 : end_ - start_;
      line.append(from, n);
      start_ += n;
      taken += n;
      if (lf) return taken;
    }
  }

  // Appends exactly n bytes; false when the stream, the budget or the deadline ends first, with
  // the part read so far already appended.
  bool read_exact(std::string& out, std::size_t n) {
    while (n > 0) {
      if (start_ == end_ && !fill()) return false;
      std::size_t take = std::min(n, end_ - start_);
      out.append(buffer_ + start_, take);
      start_ += take;
      n -= take;
    }
    return true;
  }

 private:
  // False at the end of the stream (or budget), and on failure with failed_ set.
  bool fill() {
    // A spent budget reads as a plain end, not a failure, so callers see a cut request.
    if (remaining_ == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    // Requiring a positive millisecond count also keeps the time-out at 1 ms or more, since a zero
    // SO_RCVTIMEO would wait without limit.
    if (left.count() <= 0) return failed_ = true, false;
    // Each recv waits the smaller of the per-read time-out and what is left of the deadline; 2500
    // ms becomes 2 s and 500000 us.
    auto wait = std::min(left, limits_.read_timeout);
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Never asking for more than the budget left keeps the total at read_budget: with 100 bytes
    // left, recv takes at most 100.
    std::size_t want = std::min(sizeof buffer_, remaining_);
    ssize_t got;
    do got = ::recv(fd_, buffer_, want, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return failed_ = true, false;
    if (got == 0) return false;
    // Stamped only when bytes arrive, so a silent connection keeps its old time.
    if (heard_) heard_->store(sign_in_clock_now());
    remaining_ -= static_cast<std::size_t>(got);
    start_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  const SignInHttpLimits& limits_;
  LastHeard* heard_;
  std::size_t remaining_;
  Clock::time_point deadline_;
  char buffer_[8192];
  std::size_t start_ = 0, end_ = 0;
  bool failed_ = false;
};

// Digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  // "+12" gives 12; "", "+", "-1", "12a" and values past 2^64-1 give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 500: return "Internal Server Error";
    default: return "OK";
  }
}

// Closes the duplicate handle however reading ends.
struct OwnedFd {
  int fd;
  // A failed duplication leaves -1, which is not closed.
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string_view> SignInHttpRequest::header(std::string_view lower_name) const {
  auto found = headers.find(lower_name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

// Steady-clock ticks, the unit the reader stores in LastHeard.
std::int64_t sign_in_clock_now() { return Clock::now().time_since_epoch().count(); }

std::optional<SignInHttpRequest> read_sign_in_request(int fd, const SignInHttpLimits& limits, LastHeard* heard) {
  constexpr std::nullopt_t bad = std::nullopt;
  // The duplicate is close-on-exec and is closed when reading ends; the caller's fd stays open for
  // the response.
  OwnedFd reading{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
  if (reading.fd < 0) return bad;
  BudgetReader reader(reading.fd, limits, heard);

  std::string line;
  // An empty stream passes here, since 0 bytes is still an answer, and fails at the first header
  // read.
  if (!reader.read_line(line) || !core::is_valid_utf8(line)) return bad;
  SignInHttpRequest request;
  // "GET /cb?code=1 HTTP/1.1" gives method GET, path "/cb", query "code=1"; missing fields stay
  // empty.
  auto parts = core::split_white_space(line);
  std::string_view target;
  if (!parts.empty()) request.method = parts[0];
  if (parts.size() > 1) target = parts[1];
  auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string_view::npos) request.query = target.substr(question + 1);

  // Lengths that disagree leave the body's end in doubt: the request is refused.
  std::optional<std::string> first_length;
  while (true) {
    line.clear();
    auto taken = reader.read_line(line);
    // Zero bytes here means the stream ended before the blank line.
    if (!taken || *taken == 0 || !core::is_valid_utf8(line)) return bad;
    if (line == "\n" || line == "\r\n") break;
    auto colon = line.find(':');
    // Header lines without a colon are skipped, not refused.
    if (colon == std::string::npos) continue;
    auto name = core::ascii_lower(core::trim_white_space(std::string_view(line).substr(0, colon)));
    auto value = core::trim_white_space(std::string_view(line).substr(colon + 1));
    if (name == "content-length") {
      // Values are compared as parsed numbers, so "5" and "+5" agree.
      if (!first_length) first_length = std::string(value);
      else if (parse_content_length(*first_length) != parse_content_length(value)) return bad;
    }
    request.headers.insert_or_assign(std::move(name), std::string(value));
  }

  // Only a Content-Length makes a body be read; bytes past it are never read.
  if (auto length_text = request.header("content-length")) {
    auto length = parse_content_length(*length_text);
    if (!length || *length > limits.max_body) return bad;
    if (!reader.read_exact(request.body, static_cast<std::size_t>(*length))) return bad;
  }
  return request;
}

void write_sign_in_response(int fd, int status, std::string_view content_type, std::string_view body,
                           const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : extra_headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send resumes from `sent`,
    // and any other error or a zero send gives up.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void close_sign_in_connection(int fd) {
  constexpr std::size_t kDrainBudget = 1 << 20;
  constexpr auto kDrainTime = std::chrono::seconds(2);
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + kDrainTime;
  char buffer[8192];
  for (std::size_t drained = 0; drained < kDrainBudget;) {
    // The time-out is reset each pass to what is left of the 2 s, so draining never outlasts it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
  ::close(fd);
}

}  // namespace quillmor::cloud
