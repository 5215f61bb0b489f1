// Check-then-open: a folder and a file of the scope are swapped, again and
// again, with links that lead out of it while reads run through the file
// scope and the local-file scheme. No read may answer the outside file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/harness.h"
#include "shell/local_file_response.h"

namespace quillmor::plugins {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr int kAttempts = 2000;

class ScopeRace : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(*harness.root());
    inside = root / "data" / "race";  // in the fs scope ($APPDATA/**)
    fs::create_directories(inside / "sub");
    fs::create_directories(root / "outside");
    std::ofstream(inside / "sub" / "f.txt") << "inside";
    std::ofstream(inside / "f.txt") << "inside";
    std::ofstream(root / "outside" / "f.txt") << "SECRET";
    // Each name has a twin that is a link out of the scope; the flipper
    // exchanges the two atomically, over and over.
    fs::create_symlink(root / "outside", inside / "sub-twin");
    fs::create_symlink(root / "outside" / "f.txt", inside / "f-twin.txt");
    harness.app().asset_scope().allow_directory(inside, true);
  }
  void TearDown() override { fs::remove_all(root); }

  void race(const std::function<std::string(const std::string&)>& read) {
    std::atomic<bool> stop{false};
    std::jthread flipper([&] {
      while (!stop) {
        ::renameat2(AT_FDCWD, (inside / "sub").c_str(), AT_FDCWD, (inside / "sub-twin").c_str(), RENAME_EXCHANGE);
        ::renameat2(AT_FDCWD, (inside / "f.txt").c_str(), AT_FDCWD, (inside / "f-twin.txt").c_str(), RENAME_EXCHANGE);
      }
    });
    int escaped = 0, read_inside = 0;
    for (int i = 0; i < kAttempts; ++i) {
      auto path = (i % 2 ? inside / "sub" / "f.txt" : inside / "f.txt").string();
      auto answer = read(path);
      escaped += answer == "SECRET";
      read_inside += answer == "inside";
    }
    stop = true;
    EXPECT_EQ(escaped, 0);
    EXPECT_GT(read_inside, 0);  // the loop did read through the scope
  }

  app::Harness harness;
  fs::path root, inside;
};

TEST_F(ScopeRace, FilePluginReadsNeverLeaveTheScope) {
  race([&](const std::string& path) {
    auto reply = harness.call("plugin:fs|read_text_file", Json{{"path", path}});
    return reply.ok() ? Json::parse(reply.json_text).get<std::string>() : std::string();
  });
}

TEST_F(ScopeRace, LocalFileSchemeNeverLeavesTheScope) {
  race([&](const std::string& path) {
    auto served = shell::serve_local_file(harness.app().asset_scope(), path, std::nullopt);
    return served.status == 200 ? std::string(served.body.begin(), served.body.end()) : std::string();
  });
}

}  // namespace
}  // namespace quillmor::plugins
