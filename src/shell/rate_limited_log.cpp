/*
 * Counts lines per interval under mutex_; a call arriving at least interval_ after the interval's
 * start opens a new one, writing first the summary of lines held back.
 */
#include "shell/rate_limited_log.h"

#include <cstdio>

namespace quillmor::shell {

RateLimitedLog::RateLimitedLog(std::size_t limit, std::chrono::steady_clock::duration interval,
                               std::function<std::string(std::uint64_t)> summary, Sink sink, Clock clock)
    : limit_(limit), interval_(interval), summary_(std::move(summary)), sink_(std::move(sink)), clock_(std::move(clock)) {
  if (!sink_)
    sink_ = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void RateLimitedLog::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  // With limit 2 and interval 1 s, lines at 0, 0.1 and 0.2 s write two and hold one back; a line
  // at 1.5 s first writes summary_(1), then itself. Held-back lines are summarised only when such
  // a later line arrives.
  if (!started_ || now - interval_start_ >= interval_) {
    if (held_back_ > 0) sink_(summary_(held_back_));
    started_ = true;
    interval_start_ = now;
    written_ = 0;
    held_back_ = 0;
  }
  if (written_ < limit_) {
    ++written_;
    sink_(line);
  } else {
    ++held_back_;
  }
}

}  // namespace quillmor::shell
