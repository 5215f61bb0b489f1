// The environment variables the page may read, and only those.
#include <gtest/gtest.h>

#include <cstdlib>

#include "local/env_allow_list.h"
#include "local_test_support.h"

namespace quillmor::local {
namespace {

using core::Json;

// Each test starts and ends with every allowed variable unset, so one test's values never reach
// another.
class EnvAllowList : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto name : ALLOWED_ENV_VARS) ::unsetenv(std::string(name).c_str());
  }
  void TearDown() override { SetUp(); }
  // A failed reply is recorded as a test failure and gives an empty Json, so the comparison that
  // follows also fails.
  Json read(const Json& names) {
    auto reply = harness_.call("read_env_vars", Json{{"names", names}});
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    return reply.ok() ? testing::json_of(reply) : Json();
  }
  app::Harness harness_;
};

TEST_F(EnvAllowList, AnswersAllowedNamesWithTrimmedValuesOnly) {
  ::setenv("OPENAI_API_KEY", "  sk-test \n", 1);
  ::setenv("ANTHROPIC_API_KEY", " \t ", 1);
  ::setenv("OLLAMA_MODEL", "", 1);
  ::setenv("TAVILY_API_KEY", "\xff", 1);
  ::setenv("GEMINI_API_KEY", "g", 1);
  // Only OPENAI_API_KEY and GEMINI_API_KEY come back. Names that are unlisted, in the wrong case
  // or padded get nothing, and a repeated name appears once. Values that trim to empty, or that
  // hold a non-UTF-8 byte, are left out.
  EXPECT_EQ(read(Json::array({"PATH", "HOME", "openai_api_key", " OPENAI_API_KEY", "OPENAI_API_KEY", "OPENAI_API_KEY",
                              "ANTHROPIC_API_KEY", "OLLAMA_MODEL", "TAVILY_API_KEY", "GEMINI_API_KEY", "OLLAMA_HOST"})),
            (Json{{"OPENAI_API_KEY", "sk-test"}, {"GEMINI_API_KEY", "g"}}));
}

TEST_F(EnvAllowList, NothingSetAnswersAnEmptyObject) {
  Json all = Json::array();
  for (auto name : ALLOWED_ENV_VARS) all.push_back(name);
  // Every allowed name is asked while none is set, and the answer is an empty object.
  EXPECT_EQ(read(all), Json::object());
}

TEST_F(EnvAllowList, NamesMustBeAListOfTexts) {
  // A bare string for names, or no names member at all, is refused.
  EXPECT_FALSE(harness_.call("read_env_vars", Json{{"names", "OPENAI_API_KEY"}}).ok());
  EXPECT_FALSE(harness_.call("read_env_vars", Json::object()).ok());
}

}  // namespace
}  // namespace quillmor::local
