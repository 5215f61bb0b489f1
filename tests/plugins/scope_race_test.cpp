// Check-then-act: a folder and a file of the scope are swapped, again and
// again, with links that lead out of it while reads, listings and writes run
// through the file scope and the local-file scheme. None may reach the
// outside folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/harness.h"
#include "shell/local_file_response.h"

#include "support/files.h"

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
    std::ofstream(root / "outside" / "outside-only") << "";
    // Each name has a twin that is a link out of the scope; the flipper
    // exchanges the two atomically, over and over.
    fs::create_symlink(root / "outside", inside / "sub-twin");
    fs::create_symlink(root / "outside" / "f.txt", inside / "f-twin.txt");
    harness.app().asset_scope().allow_directory(inside, true);
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs `act` on paths of the scope while the flipper swaps; an answer
  // "SECRET" is an escape.
  void race(const std::function<std::string(const std::string&)>& act, bool files_too = true) {
    std::atomic<bool> stop{false};
    std::jthread flipper([&] {
      while (!stop) {
        ::renameat2(AT_FDCWD, (inside / "sub").c_str(), AT_FDCWD, (inside / "sub-twin").c_str(), RENAME_EXCHANGE);
        ::renameat2(AT_FDCWD, (inside / "f.txt").c_str(), AT_FDCWD, (inside / "f-twin.txt").c_str(), RENAME_EXCHANGE);
      }
    });
    int escaped = 0, read_inside = 0;
    for (int i = 0; i < kAttempts; ++i) {
      auto path = (i % 2 || !files_too ? inside / "sub" / "f.txt" : inside / "f.txt").string();
      auto answer = act(path);
      escaped += answer == "SECRET";
      read_inside += answer == "inside";
    }
    stop = true;
    EXPECT_EQ(escaped, 0);
    EXPECT_GT(read_inside, 0);  // the loop did act through the scope
    EXPECT_EQ(test_support::read_text(root / "outside" / "f.txt"), "SECRET");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "outside"), fs::directory_iterator()), 2);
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

TEST_F(ScopeRace, FilePluginListingsNeverLeaveTheScope) {
  race(
      [&](const std::string& path) {
        auto reply = harness.call("plugin:fs|read_dir", Json{{"path", fs::path(path).parent_path().string()}});
        if (!reply.ok()) return std::string();
        return reply.json_text.find("outside-only") != std::string::npos ? std::string("SECRET") : std::string("inside");
      },
      false);
}

TEST_F(ScopeRace, FilePluginWritesNeverLeaveTheScope) {
  race(
      [&](const std::string& path) {
        auto reply = harness.call("plugin:fs|write_text_file", Json{{"path", path}, {"data", "inside"}});
        return reply.ok() ? std::string("inside") : std::string();
      },
      false);
}

TEST_F(ScopeRace, LocalFileSchemeNeverLeavesTheScope) {
  race([&](const std::string& path) {
    auto served = shell::serve_local_file(harness.app().asset_scope(), path, std::nullopt);
    if (served.status != 200 || !served.piece) return std::string();
    // The opened file is what the engine would stream.
    std::string text(served.piece->length, '\0');
    auto got = ::pread(served.piece->fd.get(), text.data(), text.size(), static_cast<off_t>(served.piece->offset));
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
  });
}

// What the scheme opens must be a regular file: a FIFO in the scope would
// block the thread that serves the request for ever.
TEST_F(ScopeRace, LocalFileSchemeServesRegularFilesOnly) {
  ASSERT_EQ(::mkfifo((inside / "pipe.tif").c_str(), 0600), 0);
  auto served = shell::serve_local_file(harness.app().asset_scope(), (inside / "pipe.tif").string(), std::nullopt);
  EXPECT_EQ(served.status, 404);
  EXPECT_EQ(std::string(served.body.begin(), served.body.end()), "could not open the file: not a regular file");
}

}  // namespace
}  // namespace quillmor::plugins
