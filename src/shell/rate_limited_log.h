#pragma once
// Keeps a flood of one kind of diagnostic from filling standard error: at
// most `limit` lines are written per interval; the lines held back are
// counted, and the first line of a later interval is preceded by one summary
// line with their number. A page can make such lines as fast as it likes
// (every call without the invoke key makes one).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quillmor::shell {

class RateLimitedLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(std::string_view line)>;
  // `summary` turns the number of lines held back into the summary line.
  RateLimitedLog(std::size_t limit, std::chrono::steady_clock::duration interval,
                 std::function<std::string(std::uint64_t held_back)> summary, Sink sink = {}, Clock clock = {});

  // Writes `line` (without its newline) unless this interval's lines are used up.
  void write(std::string_view line);

 private:
  std::size_t limit_;
  std::chrono::steady_clock::duration interval_;
  std::function<std::string(std::uint64_t)> summary_;
  Sink sink_;
  Clock clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point interval_start_{};
  bool started_ = false;
  std::size_t written_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace quillmor::shell
