// "Save edits to source": only a FeatureCollection replaces a
// FeatureCollection, atomically, keeping the file's permission bits and
// leaving no temporary file behind.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "local/geojson_save.h"
#include "local_test_support.h"
#include "support/child_process.h"
#include "support/held_rename.h"

namespace quillmor::local {
namespace {

using core::Json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kEmpty = R"({"type":"FeatureCollection","features":[]})";
const std::string kOnePoint =
    R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[1,2]}}]})";

TEST(FeatureCollectionTest, Table) {
  struct Case {
    std::string text;
    bool passes;
  };
  const Case cases[] = {
      {kEmpty, true},
      {kOnePoint, true},
      {"\xEF\xBB\xBF" + kEmpty, true},
      {R"({"type":"FeatureCollection","features":[],"type":"FeatureCollection"})", true},  // repeated member
      {R"( {"features":[{"type":"Feature"}],"type":"FeatureCollection"} )", true},
      {R"({"type":"featurecollection","features":[]})", false},
      {R"({"type":"FeatureCollection","features":{}})", false},
      {R"({"type":"FeatureCollection"})", false},
      {R"({"type":"FeatureCollection","features":[{"type":"Feature"},{"type":"Point"}]})", false},
      {R"({"type":"FeatureCollection","features":[1]})", false},
      {R"({"type":"Feature","geometry":null,"properties":{}})", false},
      {R"([{"type":"FeatureCollection","features":[]}])", false},
      {kEmpty + " x", false},
      // A repeated member counts by its last value; a "type" deeper in a
      // feature is not the feature's.
      {R"({"type":"FeatureCollection","features":[1],"features":[]})", true},
      {R"({"type":"FeatureCollection","features":[],"type":"Other"})", false},
      {R"({"type":"FeatureCollection","features":[{"type":"Point","type":"Feature"}]})", true},
      {R"({"type":"FeatureCollection","features":[{"type":{"type":"Feature"}}]})", false},
      {R"({"type":"FeatureCollection","features":[{"properties":{"type":"Feature"}}]})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_feature_collection(c.text), c.passes) << c.text;
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

TEST(WriteLocalGeojsonFile, ReplacesTheTargetKeepingItsPermissions) {
  TempDir dir;
  const auto target = dir / "roads.geojson";
  write_file(target, kEmpty);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  struct stat before {};
  ::stat(target.c_str(), &before);
  std::filesystem::create_symlink(target, dir / "link.geojson");

  app::Harness harness;
  auto reply = harness.call("write_local_geojson_file", Json{{"path", dir / "link.geojson"}, {"contents", kOnePoint}});
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_EQ(reply.json_text, "null");

  struct stat after {};
  ::stat(target.c_str(), &after);
  EXPECT_EQ(read_file(target), kOnePoint);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place, not rewritten
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.geojson"));
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"link.geojson", "roads.geojson"}));
}

// Two saves of one file in flight at once land in the order they were sent,
// through either command that saves a file. The first save's rename into
// place is held until the second save's rename begins: a second save that
// does not wait for the first lands first and is then overwritten. One that
// rightly waits never begins, and the first goes on after the hold's limit.
TEST(WriteLocalGeojsonFile, SavesOfOneFileLandInTheOrderTheyWereSent) {
  const std::string kTwoPoints =
      R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[3,4]}}]})";
  for (const std::string command : {"write_local_geojson_file", "plugin:fs|write_text_file"}) {
    SCOPED_TRACE(command);
    TempDir dir;
    const auto target = dir / "ordered.geojson";
    write_file(target, kEmpty);
    app::Harness harness;
    harness.app().fs_scope().allow_directory(dir.path(), false);
    const bool fs = command.starts_with("plugin:");
    auto save = [&](const std::string& contents) {
      return harness.invoke(command, fs ? Json{{"path", target}, {"data", contents}}
                                        : Json{{"path", target}, {"contents", contents}});
    };
    test_support::hold_first_rename_until_another("ordered.geojson", std::chrono::seconds(5));
    auto first = save(kOnePoint);
    auto second = save(kTwoPoints);
    const auto first_reply = first.wait(std::chrono::seconds(60));
    const auto second_reply = second.wait(std::chrono::seconds(60));
    test_support::release_renames();
    ASSERT_TRUE(first_reply.ok()) << first_reply.error_message();
    ASSERT_TRUE(second_reply.ok()) << second_reply.error_message();
    EXPECT_EQ(read_file(target), kTwoPoints);
  }
}

// A folder one may write into but not open (no read permission): the rename
// has replaced the file, so the save answers success; the folder's sync is
// reported on standard error. Run in a child that is not root, since root
// opens any folder.
TEST(WriteLocalGeojsonFile, AFolderThatCannotBeSyncedAfterTheRenameStillAnswersSuccess) {
  TempDir dir;
  const auto folder = dir.path() / "drop";
  std::filesystem::create_directory(folder);
  const auto target = (folder / "roads.geojson").string();
  write_file(target, kEmpty);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0333), 0);  // write and search, no read

  auto text = test_support::text_from_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto reply = write_local_geojson_file(target, kOnePoint);
    return reply ? std::string("ok") : reply.error();
  });
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "ok");
  EXPECT_EQ(read_file(target), kOnePoint);
}

TEST(WriteLocalGeojsonFile, SquattedTemporaryNameFailsAndTouchesNothing) {
  TempDir dir;
  const auto target = dir / "roads.geojson";
  write_file(target, kEmpty);
  // Whatever this process's save counter stands at, its next name is taken.
  const std::string prefix = ".roads.geojson.quillmor-" + std::to_string(::getpid()) + "-";
  for (int n = 0; n < 200; ++n) write_file(dir / (prefix + std::to_string(n) + ".tmp"), "squatter");

  app::Harness harness;
  auto reply = harness.call("write_local_geojson_file", Json{{"path", target}, {"contents", kOnePoint}});
  EXPECT_EQ(reply.error_message(), "Could not save to source file: File exists (os error 17)");
  EXPECT_EQ(read_file(target), kEmpty);
  EXPECT_EQ(folder_names(dir.path()).size(), 201u);
  for (int n = 0; n < 200; ++n) EXPECT_EQ(read_file(dir / (prefix + std::to_string(n) + ".tmp")), "squatter");
}

TEST(WriteLocalGeojsonFile, RefusalsLeaveTheFileAsItWas) {
  TempDir dir;
  write_file(dir / "real.txt", kEmpty);
  write_file(dir / "single.geojson", R"({"type":"Feature","geometry":null,"properties":{}})");
  write_file(dir / "ok.json", kEmpty);
  std::filesystem::create_symlink(dir / "real.txt", dir / "link.geojson");
  std::filesystem::create_directory(dir / "folder.geojson");

  app::Harness harness;
  auto save = [&](const std::string& path, const std::string& contents = kOnePoint) {
    return harness.call("write_local_geojson_file", Json{{"path", path}, {"contents", contents}}).error_message();
  };
  auto refused = [](const std::string& path, const std::string& why) {
    return "Refusing to write \"" + path + "\": " + why;
  };
  for (std::string path : {"/data/project.quillmor.json", "/data/roads.txt", "roads.geojson", "/a/../b.json",
                           "C:\\data\\roads.geojson"})
    EXPECT_EQ(save(path), refused(path, "not an absolute local GeoJSON file path"));
  EXPECT_EQ(save(dir / "missing.geojson"), "Could not save to source file: No such file or directory (os error 2)");
  EXPECT_EQ(save(dir / "link.geojson"), refused(dir / "link.geojson", "resolves to a non-GeoJSON file"));
  EXPECT_EQ(save(dir / "folder.geojson"), refused(dir / "folder.geojson", "not a file"));
  EXPECT_EQ(save(dir / "ok.json", R"({"type":"Feature"})"),
            "Refusing to write: the edited layer is not a GeoJSON FeatureCollection");
  EXPECT_EQ(save(dir / "single.geojson"), refused(dir / "single.geojson", "the file is not a GeoJSON FeatureCollection"));

  EXPECT_EQ(read_file(dir / "real.txt"), kEmpty);
  EXPECT_EQ(read_file(dir / "ok.json"), kEmpty);
  EXPECT_EQ(folder_names(dir.path()),
            (std::vector<std::string>{"folder.geojson", "link.geojson", "ok.json", "real.txt", "single.geojson"}));
}

TEST(WriteLocalGeojsonFile, AWriteThatFailsHalfwayRemovesItsTemporaryFile) {
  TempDir dir;
  const auto target = dir / "roads.geojson";
  write_file(target, kEmpty);
  std::string big = R"({"type":"FeatureCollection","features":[)";
  for (int i = 0; i < 200; ++i) big += std::string(i ? "," : "") + R"({"type":"Feature","properties":{"n":)" + std::to_string(i) + "}}";
  big += "]}";

  // A file-size limit below the contents makes the write fail after the
  // temporary file exists (as a full disk would).
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  app::Harness harness;
  auto reply = harness.call("write_local_geojson_file", Json{{"path", target}, {"contents", big}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_EQ(reply.error_message(), "Could not save to source file: File too large (os error 27)");
  EXPECT_EQ(read_file(target), kEmpty);
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"roads.geojson"}));
}

}  // namespace
}  // namespace quillmor::local
