#include "core/os_error.h"

#include <cerrno>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

TEST(OsErrorText, SystemDescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

TEST(OsErrorText, ErrorCodeCategories) {
  EXPECT_EQ(os_error_text(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
  const auto other = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(os_error_text(other), other.message());
}

TEST(OsErrorText, SameTextFromManyThreads) {
  std::vector<std::future<bool>> runs;
  for (int t = 0; t < 8; ++t) {
    runs.push_back(std::async(std::launch::async, [] {
      bool same = true;
      for (int i = 0; i < 2000; ++i) {
        same = same && os_error_text(ENOENT) == "No such file or directory (os error 2)" &&
               os_error_text(100000 + i % 7) ==
                   "Unknown error " + std::to_string(100000 + i % 7) + " (os error " +
                       std::to_string(100000 + i % 7) + ")";
      }
      return same;
    }));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get());
}

}  // namespace
}  // namespace quillmor::core
