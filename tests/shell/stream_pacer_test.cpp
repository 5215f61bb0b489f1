// Streams read while the process's memory stays near where it was when they
// began; a level that does not fall becomes the new base after a while.
#include <gtest/gtest.h>

#include <vector>

#include "shell/stream_pacer.h"

namespace quillmor::shell {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMiB = 1u << 20;

TEST(StreamPacer, ReadsWithinTheBudgetAndWaitsWhileTheEngineHoldsMore) {
  StreamPacer pacer(16 * kMiB, 500ms);
  const auto t = StreamPacer::Clock::time_point{} + 1h;
  EXPECT_TRUE(pacer.may_read(100 * kMiB, t));
  EXPECT_TRUE(pacer.may_read(116 * kMiB, t + 1ms));
  EXPECT_FALSE(pacer.may_read(117 * kMiB, t + 2ms));
  EXPECT_FALSE(pacer.may_read(130 * kMiB, t + 400ms));
  // The engine sent what it held: the memory fell, reads go on.
  EXPECT_TRUE(pacer.may_read(110 * kMiB, t + 450ms));
  // A lower level lowers the base.
  EXPECT_TRUE(pacer.may_read(90 * kMiB, t + 460ms));
  EXPECT_FALSE(pacer.may_read(107 * kMiB, t + 470ms));
}

TEST(StreamPacer, MemoryHeldForOtherReasonsStopsTheStreamsOnlyForAWhile) {
  StreamPacer pacer(16 * kMiB, 500ms);
  const auto t = StreamPacer::Clock::time_point{} + 1h;
  EXPECT_TRUE(pacer.may_read(100 * kMiB, t));
  EXPECT_FALSE(pacer.may_read(300 * kMiB, t + 10ms));
  EXPECT_FALSE(pacer.may_read(300 * kMiB, t + 509ms));
  EXPECT_TRUE(pacer.may_read(300 * kMiB, t + 510ms));
  // The level then is the new base, less the budget.
  EXPECT_TRUE(pacer.may_read(300 * kMiB, t + 511ms));
  EXPECT_FALSE(pacer.may_read(301 * kMiB, t + 512ms));
}

TEST(StreamPacer, TheBaseIsForgottenOnceNoStreamIsOpen) {
  StreamPacer pacer(16 * kMiB, 500ms);
  const auto t = StreamPacer::Clock::time_point{} + 1h;
  EXPECT_TRUE(pacer.may_read(100 * kMiB, t));
  EXPECT_FALSE(pacer.may_read(200 * kMiB, t + 1ms));
  pacer.forget();
  EXPECT_TRUE(pacer.may_read(200 * kMiB, t + 2ms));
}

TEST(StreamPacer, ReadsTheProcesssOwnMemory) {
  auto before = anonymous_resident_bytes();
  ASSERT_TRUE(before);
  std::vector<char> held(64 * kMiB, 1);
  auto after = anonymous_resident_bytes();
  ASSERT_TRUE(after);
  EXPECT_GE(*after, *before + 60 * kMiB);
  EXPECT_EQ(held[12345], 1);
}

}  // namespace
}  // namespace quillmor::shell
