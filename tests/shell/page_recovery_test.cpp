#include "shell/page_recovery.h"

#include <gtest/gtest.h>

namespace quillmor::shell {
namespace {

using namespace std::chrono_literals;

// The mark travels beside the address, never in it: an address is what any
// page that can navigate the window could write.
TEST(PageRecovery, ThePageIsLoadedAgainMarkedWhenItIsTheApplications) {
  const auto now = PageRecoveryPolicy::Clock::now();
  struct Case {
    const char* page;
    const char* start;
    PageProcessEnd why;
    const char* expected;  // "": not reloaded
    const char* mark;
  };
  const Case cases[] = {
      {"quillmor://localhost/index.html?lat=1#x", "quillmor://localhost/index.html", PageProcessEnd::Crashed,
       "quillmor://localhost/index.html", "crashed"},
      {"", "quillmor://localhost/index.html", PageProcessEnd::ExceededMemory, "quillmor://localhost/index.html",
       "memory"},
      // A popup: its own page again, the application's marked.
      {"quillmor://localhost/oauth-callback.html?code=1", "", PageProcessEnd::Crashed,
       "quillmor://localhost/oauth-callback.html", "crashed"},
      {"https://sign-in.example/authorize?x=1", "", PageProcessEnd::Crashed, "https://sign-in.example/authorize?x=1",
       ""},
      // A page that only claimed to be recovered is not taken at its word.
      {"quillmor://localhost/index.html?recovered=crashed", "quillmor://localhost/index.html",
       PageProcessEnd::EndedByApplication, "quillmor://localhost/index.html", "ended"},
      {"", "", PageProcessEnd::Crashed, "", ""},
  };
  for (const auto& c : cases) {
    PageRecoveryPolicy policy;
    auto recovery = policy.on_end(c.page, c.start, c.why, now);
    EXPECT_EQ(recovery.reload, *c.expected != '\0') << c.page;
    EXPECT_EQ(recovery.url, c.expected) << c.page;
    EXPECT_EQ(recovery.mark, c.mark) << c.page;
    EXPECT_EQ(recovery.log_line.find("x=1"), std::string::npos) << "the log names the address";
  }
}

TEST(PageRecovery, APageThatKeepsEndingIsNotReloadedForEver) {
  PageRecoveryPolicy policy;
  const std::string start = "quillmor://localhost/index.html";
  auto at = PageRecoveryPolicy::Clock::now();
  for (int i = 0; i < kMaxRecoveries; ++i) EXPECT_TRUE(policy.on_end(start, start, PageProcessEnd::Crashed, at + i * 10s).reload);
  auto gave_up = policy.on_end(start, start, PageProcessEnd::Crashed, at + 30s);
  EXPECT_FALSE(gave_up.reload);
  EXPECT_NE(gave_up.log_line.find("not loaded again"), std::string::npos);
  // Once the earlier ends are a minute old it is reloaded again.
  EXPECT_TRUE(policy.on_end(start, start, PageProcessEnd::Crashed, at + 81s).reload);
}

}  // namespace
}  // namespace quillmor::shell
