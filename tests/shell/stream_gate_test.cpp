// At most a few streams open at once; the rest wait their turn, in order.
#include <gtest/gtest.h>

#include <vector>

#include "shell/stream_gate.h"

namespace quillmor::shell {
namespace {

TEST(StreamGate, StartsUpToTheLimitAndTheRestInTurnAsStreamsClose) {
  StreamGate gate(2);
  std::vector<int> started;
  // Request 3 is refused when its turn comes: it holds no place.
  for (int n = 1; n <= 5; ++n)
    gate.enter([&started, n] {
      started.push_back(n);
      return n != 3;
    });
  EXPECT_EQ(started, (std::vector<int>{1, 2}));
  EXPECT_EQ(gate.open(), 2u);
  EXPECT_EQ(gate.waiting(), 3u);

  gate.leave();  // 3 starts and is refused, so 4 starts too
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(gate.open(), 2u);
  gate.leave();
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4, 5}));
  for (int n = 0; n < 2; ++n) gate.leave();
  EXPECT_EQ(gate.open(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(StreamGate, AStreamThatClosesWhileStartingLetsTheNextStart) {
  StreamGate gate(1);
  std::vector<int> started;
  gate.enter([] { return true; });
  // An empty file: its stream is closed before its start returns.
  gate.enter([&] {
    started.push_back(1);
    gate.leave();
    return true;
  });
  gate.enter([&] {
    started.push_back(2);
    return true;
  });
  gate.leave();
  EXPECT_EQ(started, (std::vector<int>{1, 2}));
  EXPECT_EQ(gate.open(), 1u);
}

}  // namespace
}  // namespace quillmor::shell
