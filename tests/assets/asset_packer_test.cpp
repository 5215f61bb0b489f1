// Runs the packer program as the build does and checks what it writes.
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "asset_test_support.h"

namespace quillmor::assets {
namespace {

using namespace test_support;

struct PackerRun {
  int exit_code;
  std::string output;  // standard output and error
};

// Wraps text in single quotes for the shell. Each embedded quote becomes '\'' , so it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

PackerRun run_packer(const std::filesystem::path& dist, const std::filesystem::path& out) {
  // 2>&1 merges the error stream into the captured output, so refusal messages can be searched.
  const std::string command =
      quoted(QUILLMOR_ASSET_PACKER) + " " + quoted(dist.string()) + " " + quoted(out.string()) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // If the pipe cannot be opened, the exit code is -1.
  if (pipe == nullptr) return {-1, "popen failed"};
  PackerRun run{0, ""};
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A packer that did not exit normally, for example one killed by a signal, reports -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(AssetPacker, SameFilesGiveByteIdenticalOutput) {
  const TempDir first, second;
  ASSERT_EQ(run_packer(fixture_dist(), first.path() / "out").exit_code, 0);
  // The two output folders have different names, and the byte comparison below requires that
  // nothing of the output path reaches the files.
  ASSERT_EQ(run_packer(fixture_dist(), second.path() / "elsewhere").exit_code, 0);
  for (const char* name : {"assets.bin", "assets_blob.S", "assets_table.cpp"}) {
    const core::Bytes a = read_file(first.path() / "out" / name);
    EXPECT_FALSE(a.empty()) << name;
    EXPECT_TRUE(a == read_file(second.path() / "elsewhere" / name)) << name << " differs between runs";
  }
}

TEST(AssetPacker, RefusesAMissingOrEmptyDistFolder) {
  const TempDir temp;
  // The empty folder holds only a subfolder, which still counts as holding no file.
  std::filesystem::create_directories(temp.path() / "empty/only-folders");
  const struct {
    std::filesystem::path dist;
    const char* message;
  } cases[] = {
      {temp.path() / "no-such-dist", "does not exist"},
      {temp.path() / "empty", "holds no file"},
  };
  for (const auto& c : cases) {
    const PackerRun run = run_packer(c.dist, temp.path() / "out");
    EXPECT_NE(run.exit_code, 0) << c.dist;
    // Each refusal must name the dist folder it was given and the reason.
    EXPECT_NE(run.output.find(c.dist.string()), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // A refused run creates no output folder.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "out"));
  }
}

}  // namespace
}  // namespace quillmor::assets
