// The file-system plugin within its scope, on real folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/harness.h"

#include "support/files.h"

namespace quillmor::plugins {
namespace {

namespace fs = std::filesystem;
using core::Json;

std::string slurp(const fs::path& path) { return test_support::read_text(path); }

class FsPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(*harness.root());
    data = root / "data";
    outside = root / "outside";
    fs::create_directories(data / "maps");
    fs::create_directories(outside);
    std::ofstream(data / "maps" / "a.geojson") << "{\"type\":\"FeatureCollection\"}";
    std::ofstream(outside / "secret.txt") << "secret";
  }
  void TearDown() override { fs::remove_all(root); }

  shell::CommandReply read_text(const fs::path& path) {
    return harness.call("plugin:fs|read_text_file", Json{{"path", path.string()}});
  }

  app::Harness harness;
  fs::path root, data, outside;
};

TEST_F(FsPlugin, PathScopeOnRealFolders) {
  fs::create_symlink(outside / "secret.txt", data / "link.txt");
  fs::create_symlink(outside, data / "linked-folder");
  struct Case {
    std::string path;
    bool admitted;
  };
  const Case cases[] = {
      {(data / "maps" / "a.geojson").string(), true},
      {(data / "maps" / "." / "a.geojson").string(), true},
      {data.string() + "//maps/a.geojson", true},
      {(data / "link.txt").string(), false},                      // a link out of the granted folder
      {(data / "linked-folder" / "secret.txt").string(), false},  // through a linked folder
      {data.string() + "/../outside/secret.txt", false},          // "$APPDATA/../x"
      {(outside / "secret.txt").string(), false},
      {"maps/a.geojson", false},  // relative
  };
  for (const auto& c : cases) {
    auto reply = read_text(c.path);
    if (c.admitted) {
      EXPECT_TRUE(reply.ok()) << c.path << ": " << reply.error_message();
    } else {
      EXPECT_EQ(reply.error_message(), "forbidden path: " + c.path);
    }
  }
}

TEST_F(FsPlugin, PickedFilesJoinBothScopes) {
  auto secret = (outside / "secret.txt").string();
  harness.app().scripted_dialogs().answer_pick(std::vector<std::string>{secret});
  auto picked = harness.call("plugin:dialog|open", Json{{"options", Json{{"multiple", false}}}});
  ASSERT_TRUE(picked.ok()) << picked.error_message();
  EXPECT_EQ(picked.json_text, Json(secret).dump());
  EXPECT_EQ(read_text(secret).json_text, "\"secret\"");
  EXPECT_TRUE(harness.app().asset_scope().allows(secret));
  EXPECT_FALSE(harness.app().asset_scope().allows((data / "maps" / "a.geojson").string()));

  harness.app().scripted_dialogs().answer_pick(std::vector<std::string>{outside.string()});
  fs::create_directories(outside / "deep" / "er");
  std::ofstream(outside / "deep" / "er" / "x.txt") << "x";
  harness.call("plugin:dialog|open", Json{{"options", Json{{"directory", true}}}});
  EXPECT_TRUE(harness.call("plugin:fs|read_dir", Json{{"path", outside.string()}}).ok());
  EXPECT_FALSE(read_text(outside / "deep" / "er" / "x.txt").ok());  // not recursive
}

TEST_F(FsPlugin, WritesReplaceTheFileAndStayOutOfProgramFolders) {
  auto notes = data / "notes.txt";
  std::ofstream(notes) << "old";
  auto written = harness.call("plugin:fs|write_text_file", Json{{"path", notes.string()}, {"data", "new text"}});
  ASSERT_TRUE(written.ok()) << written.error_message();
  EXPECT_EQ(slurp(notes), "new text");
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 2);  // no temporary left

  for (auto program : {data / "martin" / "martin-v1.10.1" / "martin", data / "runtime" / "uv-bin" / "uv",
                       data / "runtime", data / "martin"}) {
    auto reply = harness.invoke_bytes("plugin:fs|write_file", {1, 2}, {.headers = {{"path", program.string()}}}).wait();
    EXPECT_EQ(reply.error_message(), "forbidden path: " + program.string());
    EXPECT_EQ(harness.call("plugin:fs|remove", Json{{"path", program.string()}, {"options", Json{{"recursive", true}}}})
                  .error_message(),
              "forbidden path: " + program.string());
  }
  EXPECT_TRUE(harness.call("plugin:fs|mkdir", Json{{"path", (data / "startup-projects").string()}}).ok());
}

// The saved scopes are out of the page's reach through every command that
// writes, replaces or removes (an allowed "/**" written there would hold
// for every later run), and so is removing the data folder with all it
// holds; a folder below it that holds no denied entry may still be removed.
TEST_F(FsPlugin, SavedScopesAndTheDataFolderItselfAreOutOfReach) {
  const auto saved = data / ".persisted-scope";
  const auto saved_asset = data / ".persisted-scope-asset";
  std::ofstream(saved_asset) << "{}";
  const Json forged = R"({"allowedPaths":["/**"],"forbiddenPaths":[]})";
  const Json relative = {{"baseDir", "APPDATA"}};
  struct Case {
    std::string command;
    Json args;
    std::string path;
  };
  const Case cases[] = {
      {"plugin:fs|write_text_file", {{"path", saved.string()}, {"data", forged.dump()}}, saved.string()},
      {"plugin:fs|write_text_file", {{"path", ".persisted-scope"}, {"data", "x"}, {"options", relative}}, saved.string()},
      {"plugin:fs|write_text_file",
       {{"path", saved_asset.string()}, {"data", "x"}, {"options", {{"append", true}}}},
       saved_asset.string()},
      {"plugin:fs|write_file", {{"path", saved_asset.string()}, {"data", Json::array({'x'})}}, saved_asset.string()},
      {"plugin:fs|open", {{"path", saved.string()}, {"options", {{"write", true}, {"create", true}}}}, saved.string()},
      {"plugin:fs|open", {{"path", saved_asset.string()}, {"options", {{"write", true}, {"truncate", true}}}},
       saved_asset.string()},
      {"plugin:fs|mkdir", {{"path", saved.string()}}, saved.string()},
      {"plugin:fs|read_file", {{"path", saved_asset.string()}}, saved_asset.string()},
      {"plugin:fs|remove", {{"path", saved_asset.string()}}, saved_asset.string()},
      {"plugin:fs|remove", {{"path", data.string()}, {"options", {{"recursive", true}}}}, data.string()},
      {"plugin:fs|remove", {{"path", data.string() + "/."}, {"options", {{"recursive", true}}}}, data.string() + "/."},
      {"plugin:fs|remove", {{"path", root.string()}, {"options", {{"recursive", true}}}}, root.string()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(harness.call(c.command, c.args).error_message(), "forbidden path: " + c.path) << c.command << " " << c.args;
  // The raw form of write_file names its path in a header.
  auto raw = harness.invoke_bytes("plugin:fs|write_file", {'x'}, {.headers = {{"path", saved.string()}}}).wait();
  EXPECT_EQ(raw.error_message(), "forbidden path: " + saved.string());

  EXPECT_TRUE(fs::exists(data / "maps" / "a.geojson"));
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_EQ(slurp(saved_asset), "{}");

  fs::create_directories(data / "exports" / "old");
  EXPECT_TRUE(harness.call("plugin:fs|remove", Json{{"path", (data / "exports").string()}, {"options", {{"recursive", true}}}}).ok());
  EXPECT_FALSE(fs::exists(data / "exports"));
}

TEST_F(FsPlugin, TemporaryImportFileMayBeRemovedButNotRead) {
  auto temp = fs::canonical(fs::temp_directory_path());
  auto import = temp / ("quillmor-gdb-" + std::to_string(::getpid()) + "-x.geojson");
  std::ofstream(import) << "{}";
  EXPECT_EQ(read_text(import).error_message(), "forbidden path: " + import.string());
  EXPECT_TRUE(harness.call("plugin:fs|remove", Json{{"path", import.string()}}).ok());
  EXPECT_FALSE(fs::exists(import));
  auto other = temp / "other.geojson";
  EXPECT_EQ(harness.call("plugin:fs|remove", Json{{"path", other.string()}}).error_message(),
            "forbidden path: " + other.string());
}

TEST_F(FsPlugin, HandlesReadSeekAndClose) {
  auto file = data / "bytes.bin";
  std::ofstream(file) << "0123456789";
  auto rid = harness.call("plugin:fs|open", Json{{"path", file.string()}, {"options", Json{{"read", true}}}});
  ASSERT_TRUE(rid.ok()) << rid.error_message();
  auto id = std::stoul(rid.json_text);
  EXPECT_EQ(harness.call("plugin:fs|seek", Json{{"rid", id}, {"offset", 4}, {"whence", 0}}).json_text, "4");
  auto read = harness.call("plugin:fs|read", Json{{"rid", id}, {"len", 3}});
  EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "456");
  EXPECT_TRUE(harness.call("plugin:resources|close", Json{{"rid", id}}).ok());
  EXPECT_EQ(harness.call("plugin:fs|read", Json{{"rid", id}, {"len", 3}}).error_message(),
            "resource id " + std::to_string(id) + " is invalid");

  std::ofstream(data / "table.csv") << "lon,lat\r\n1,2\n";
  auto lines = harness.call("plugin:fs|read_text_file_lines", Json{{"path", (data / "table.csv").string()}});
  auto lines_id = std::stoul(lines.json_text);
  EXPECT_EQ(harness.call("plugin:fs|read_text_file_lines_next", Json{{"rid", lines_id}}).json_text,
            R"({"line":"lon,lat","done":false})");
}

// Lines end at "\n" or "\r\n", a last line may lack its break; a line is
// held whole, so one longer than the local-file ceiling (a file grown with
// no newline after it was opened) is refused instead of filling memory, and
// the refusal is not taken for the end of the file.
TEST_F(FsPlugin, LinesEndWhereTheyShouldAndALineOverTheCeilingIsRefused) {
  auto next = [&](std::uint64_t rid) {
    return harness.call("plugin:fs|read_text_file_lines_next", Json{{"rid", rid}});
  };
  auto open = [&](const fs::path& path) {
    auto opened = harness.call("plugin:fs|read_text_file_lines", Json{{"path", path.string()}});
    EXPECT_TRUE(opened.ok()) << opened.error_message();
    return std::stoull(opened.json_text);
  };
  std::ofstream(data / "lines.csv") << "a,b\r\n\n\rc\r\nlast";
  auto lines = open(data / "lines.csv");
  for (const char* expected : {R"({"line":"a,b","done":false})", R"({"line":"","done":false})",
                               R"({"line":"\rc","done":false})", R"({"line":"last","done":false})",
                               R"({"line":null,"done":true})", R"({"line":null,"done":true})"})
    EXPECT_EQ(next(lines).json_text, expected);

  const fs::path grown = data / "grown.csv";
  std::ofstream(grown) << "x,y\n1,";
  auto rid = open(grown);
  EXPECT_EQ(next(rid).json_text, R"({"line":"x,y","done":false})");
  ASSERT_EQ(::truncate(grown.c_str(), static_cast<off_t>(std::uint64_t{1} << 30) + 8), 0);  // sparse
  const std::string refused = "Refusing to read \"" + grown.string() + "\": a line is longer than the 1 GiB limit";
  // Reading the 1 GiB the refusal needs takes a while on a loaded machine.
  auto slow_next = [&](std::uint64_t resource) {
    return harness.invoke("plugin:fs|read_text_file_lines_next", Json{{"rid", resource}})
        .wait(std::chrono::minutes(5));
  };
  EXPECT_EQ(slow_next(rid).error_message(), refused);
  EXPECT_EQ(next(rid).error_message(), refused);
  fs::remove(grown);
}

// Many files watched at once, as a project of thousands of layers read from
// files of their own does: every watch starts (the user's inotify instances,
// 128 on many systems, are not one per watch), changes reach the channel of
// each watch of the file, and a closed watch hears nothing more.
TEST_F(FsPlugin, ThousandsOfWatchesStartAndReport) {
  harness.app().fs_scope().allow_directory(data, true);
  constexpr int kFiles = 1500;
  std::vector<std::uint32_t> rids;
  auto descriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
  const auto descriptors_before = descriptors();
  for (int i = 0; i < kFiles; ++i) {
    fs::path file = data / ("layer-" + std::to_string(i) + ".geojson");
    std::ofstream(file) << "{}";
    auto reply = harness.call("plugin:fs|watch", Json{{"paths", Json::array({file.string()})},
                                                      {"options", {{"recursive", false}, {"delayMs", 0}}},
                                                      {"onEvent", app::Harness::channel_arg(i + 1)}});
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error_message();
    rids.push_back(Json::parse(reply.json_text).get<std::uint32_t>());
  }
  // The watches share their descriptors: one each would run out of the
  // process's limit, and the toolkit aborts when it next needs one.
  EXPECT_LT(descriptors() - descriptors_before, 16);
  // A second watch of the first file, and the last file's watch closed.
  auto again = harness.call("plugin:fs|watch", Json{{"paths", Json::array({(data / "layer-0.geojson").string()})},
                                                    {"onEvent", app::Harness::channel_arg(kFiles + 1)}});
  ASSERT_TRUE(again.ok()) << again.error_message();
  ASSERT_TRUE(harness.call("plugin:resources|close", Json{{"rid", rids.back()}}).ok());

  for (int i : {0, kFiles / 2, kFiles - 1}) std::ofstream(data / ("layer-" + std::to_string(i) + ".geojson")) << "[]";
  auto heard = [&](std::uint64_t channel) { return !harness.channel_messages(channel).empty(); };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(heard(1) && heard(kFiles / 2 + 1) && heard(kFiles + 1)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(heard(1));
  EXPECT_TRUE(heard(kFiles / 2 + 1));
  EXPECT_TRUE(heard(kFiles + 1));
  EXPECT_EQ(harness.channel_messages(1)[0]["paths"], Json::array({(data / "layer-0.geojson").string()}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(heard(kFiles));
  EXPECT_FALSE(heard(2));
}

TEST_F(FsPlugin, MissingFilesReportTheSystemError) {
  EXPECT_EQ(read_text(data / "missing.txt").error_message(), "No such file or directory (os error 2)");
  EXPECT_EQ(harness.call("plugin:fs|exists", Json{{"path", (data / "missing.txt").string()}}).json_text, "false");
}

}  // namespace
}  // namespace quillmor::plugins
