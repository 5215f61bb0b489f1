// What an asynchronous command body sees of the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "commands/command_wrappers.h"

namespace quillmor::commands {
namespace {

using runtime::block_on;
using runtime::Task;

TEST(AsyncContext, JoinFailureUsesTheCommandsText) {
  shell::CommandCall call;
  auto text = block_on([](shell::CommandCall& c) -> Task<std::string> {
    AsyncContext context(c, "Could not join secure storage task: {}");
    auto step = co_await context.blocking([]() -> int { throw std::runtime_error("keychain exploded"); });
    co_return step ? std::string("joined") : step.error();
  }(call));
  EXPECT_EQ(text, "Could not join secure storage task: task panicked: keychain exploded");
}

// Whatever a body holds (a place in a line of writes, the application) has
// ended by the time its answer goes out: the one who waits for the answer
// may end what those refer to at once.
TEST(AsyncCommand, WhatTheBodyHoldsHasEndedWhenTheAnswerGoesOut) {
  // Raises its flag when it ends; one moved from raises nothing.
  struct EndFlag {
    std::shared_ptr<std::atomic<bool>> ended;
    explicit EndFlag(std::shared_ptr<std::atomic<bool>> flag) : ended(std::move(flag)) {}
    EndFlag(EndFlag&&) noexcept = default;
    ~EndFlag() {
      if (ended) *ended = true;
    }
  };
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> ended_at_answer;
  auto answer = ended_at_answer.get_future();
  shell::CommandCall call;
  call.resolver = shell::Resolver([&](shell::CommandReply) { ended_at_answer.set_value(ended->load()); });
  invoke_async(call, "{}", [held = EndFlag(ended)](ArgReader&, AsyncContext& context) -> Task<Outcome> {
    auto step = co_await context.blocking([] { return 1; });
    co_return core::Json(step.has_value() && held.ended != nullptr);
  });
  EXPECT_TRUE(answer.get());
}

}  // namespace
}  // namespace quillmor::commands
