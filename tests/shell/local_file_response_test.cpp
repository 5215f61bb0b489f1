// The local-file scheme's answers for files of any size: the file is never
// read here (the answer names the piece to stream), and an answer larger
// than the local-file ceiling is refused, while a range of such a file is
// served.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shell/asset_scope.h"
#include "shell/local_file_response.h"

namespace quillmor::shell {
namespace {

namespace fs = std::filesystem;

std::string text_of(const LocalFileResponse& response) { return {response.body.begin(), response.body.end()}; }

std::string header(const LocalFileResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return {};
}

TEST(LocalFileResponse, LargeFilesAreServedByRangeAndRefusedWhole) {
  const fs::path folder = fs::path(::testing::TempDir()) / "local-file-response";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path small = folder / "small.tif", huge = folder / "huge.tif";
  std::ofstream(small) << "0123456789";
  std::ofstream(huge).close();
  const std::uint64_t huge_size = std::uint64_t{64} << 30;  // sparse: no disk taken
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(huge_size)), 0);
  AssetScope scope;
  scope.allow_directory(folder, false);

  struct Case {
    const char* name;
    fs::path file;
    std::optional<std::string> range;
    int status;
    std::uint64_t offset, length;  // the piece served
    std::string text;              // a refusal's text
  };
  const std::string size_text = std::to_string(huge_size);
  const Case cases[] = {
      {"small_whole", small, std::nullopt, 200, 0, 10, ""},
      {"small_range", small, "bytes=2-4", 206, 2, 3, ""},
      {"huge_first_bytes", huge, "bytes=0-65535", 206, 0, 65536, ""},
      {"huge_last_bytes", huge, "bytes=-16", 206, huge_size - 16, 16, ""},
      {"huge_whole", huge, std::nullopt, 413, 0, 0, "the file is " + size_text + " bytes, more than the 1 GiB limit"},
      {"huge_open_range", huge, "bytes=1-", 413, 0, 0,
       "the range is " + std::to_string(huge_size - 1) + " bytes, more than the 1 GiB limit"},
  };
  for (const auto& c : cases) {
    auto served = serve_local_file(scope, c.file.string(), c.range);
    EXPECT_EQ(served.status, c.status) << c.name << ": " << text_of(served);
    if (c.status >= 400) {
      EXPECT_FALSE(served.piece) << c.name;
      EXPECT_EQ(text_of(served), c.text) << c.name;
      EXPECT_EQ(header(served, "Accept-Ranges"), "bytes") << c.name;
      continue;
    }
    ASSERT_TRUE(served.piece) << c.name;
    EXPECT_TRUE(served.body.empty()) << c.name;
    EXPECT_EQ(served.piece->offset, c.offset) << c.name;
    EXPECT_EQ(served.piece->length, c.length) << c.name;
  }
  // The piece is the opened file itself.
  auto served = serve_local_file(scope, small.string(), std::string("bytes=2-4"));
  ASSERT_TRUE(served.piece);
  char got[3] = {};
  EXPECT_EQ(::pread(served.piece->fd.get(), got, 3, 2), 3);
  EXPECT_EQ(std::string(got, 3), "234");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quillmor::shell
