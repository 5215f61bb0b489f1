// A flood of one diagnostic: a few lines per interval, then their number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/rate_limited_log.h"

namespace quillmor::shell {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitedLog, WritesAFewLinesPerIntervalThenSummarisesTheRest) {
  std::vector<std::string> lines;
  auto now = std::chrono::steady_clock::time_point{};
  RateLimitedLog log(
      3, 10s, [](std::uint64_t held) { return std::to_string(held) + " more"; },
      [&](std::string_view line) { lines.emplace_back(line); }, [&] { return now; });
  for (int n = 0; n < 24000; ++n) log.write("dropped " + std::to_string(n));
  EXPECT_EQ(lines, (std::vector<std::string>{"dropped 0", "dropped 1", "dropped 2"}));

  now += 9s;
  log.write("still in the first interval");
  EXPECT_EQ(lines.size(), 3u);

  now += 2s;
  log.write("later");
  EXPECT_EQ(lines, (std::vector<std::string>{"dropped 0", "dropped 1", "dropped 2", "23998 more", "later"}));

  // A quiet interval has nothing to report.
  now += 30s;
  log.write("much later");
  EXPECT_EQ(lines.back(), "much later");
  EXPECT_EQ(lines.size(), 6u);
}

}  // namespace
}  // namespace quillmor::shell
