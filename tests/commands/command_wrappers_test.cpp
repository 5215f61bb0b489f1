// What an asynchronous command body sees of the runtime.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillmor::commands
