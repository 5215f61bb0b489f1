// Reading vector files, project files and shapefile sidecars, and exposing
// selected GeoTIFFs to the "asset:" scheme, through the command table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "local/local_files.h"
#include "local_test_support.h"

namespace quillmor::local {
namespace {

using core::Json;
using testing::TempDir;
using testing::write_file;

struct PathCase {
  const char* path;
  bool accepted;
};

TEST(LocalFilePaths, VectorPathRules) {
  const PathCase cases[] = {
      {"/Data/Roads.GeoJSON", true},   // extensions compare in lower case
      {"/data/.json", true},           // the extension of ".json" is "json"
      {"/data/a.flatgeobuf", true},
      {"/data/old.maps/roads", false},  // text after the last "." holds a separator
      {"/data/roads", false},
      {"/data/roads.txt", false},
      {"/data/roads.shp.xml", false},
      {"//server/share/a.csv", false},
      {"\\\\server\\share\\a.csv", false},
      {"\\data\\a.csv", false},
      {"C:a.csv", false},
      {"/data/../etc/a.csv", false},
      {"data/a.csv", false},
      // Safe as text, but not absolute on this platform: a drive path would
      // be read relative to the working folder.
      {"C:\\data\\a.csv", false},
      {"c:/data/a.csv", false},
      {"/data/./a.csv", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_vector_file_path(c.path), c.accepted) << c.path;
}

TEST(ReadLocalFile, AnswersTheBytesRawOrTheMessages) {
  TempDir dir;
  write_file(dir / "Roads.GeoJSON", std::string("{\"a\":\0\xff}", 9));
  app::Harness harness;

  auto reply = harness.call("read_local_file", Json{{"path", dir / "Roads.GeoJSON"}});
  ASSERT_EQ(reply.kind, shell::CommandReply::Kind::Raw) << reply.error_message();
  EXPECT_EQ(std::string(reply.bytes.begin(), reply.bytes.end()), std::string("{\"a\":\0\xff}", 9));

  EXPECT_EQ(harness.call("read_local_file", Json{{"path", "/data/old.maps/roads"}}).error_message(),
            "Refusing to read \"/data/old.maps/roads\": not an absolute local vector file path");
  EXPECT_EQ(harness.call("read_local_file", Json{{"path", dir / "missing.csv"}}).error_message(),
            "Could not read local file: No such file or directory (os error 2)");
}

// A MapInfo table's .map, .id and .dat files are read beside their .tab only.
TEST(ReadLocalFile, ReadsTableCompanionsBesideTheirTab) {
  TempDir dir;
  write_file(dir / "harbour.tab", "!table");
  write_file(dir / "PIERS.TAB", "!table");
  for (const char* name : {"harbour.map", "harbour.ID", "PIERS.DAT", "loose.dat", "harbour.txt"}) write_file(dir / name, name);
  app::Harness harness;
  const struct {
    const char* name;
    bool read;
  } cases[] = {
      {"harbour.map", true}, {"harbour.ID", true}, {"PIERS.DAT", true},
      {"loose.dat", false},  // no loose.tab beside it
      {"harbour.txt", false},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    auto reply = harness.call("read_local_file", Json{{"path", path}});
    if (c.read) {
      EXPECT_EQ(std::string(reply.bytes.begin(), reply.bytes.end()), c.name) << reply.error_message();
    } else {
      EXPECT_EQ(reply.error_message(), "Refusing to read \"" + path + "\": not an absolute local vector file path");
    }
  }
  EXPECT_FALSE(is_tab_companion_path((dir.path() / ".." / dir.path().filename() / "harbour.map").string()));
}

// A FIFO would block the main thread for ever and /dev/zero would be read
// until memory runs out: what is not a regular file is refused unread.
TEST(ReadLocalAndProjectFiles, RefuseWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.geojson").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.quillmor").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.geojson");
  std::filesystem::create_directory(dir / "folder.quillmor");
  // Should a FIFO be opened for reading anyway, a late writer lets the call
  // end (with the wrong answer) instead of hanging the test.
  std::jthread unblock([&](std::stop_token stop) {
    for (int i = 0; i < 100 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stop.stop_requested()) return;
    for (const char* name : {"pipe.geojson", "pipe.quillmor"}) {
      int fd = ::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  });
  app::Harness harness;
  struct Case {
    const char* command;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"read_local_file", "pipe.geojson", "Could not read local file: not a regular file"},
      {"read_local_file", "zero.geojson", "Could not read local file: not a regular file"},
      {"read_project_file", "pipe.quillmor", "Could not read project file: not a regular file"},
      {"read_project_file", "folder.quillmor", "Could not read project file: not a regular file"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(harness.call(c.command, Json{{"path", dir / c.name}}).error_message(), c.error) << c.name;
  unblock.request_stop();
}

TEST(ReadProjectFile, ChecksTheTextThenTheCanonicalFile) {
  TempDir dir;
  write_file(dir / "map.quillmor", "{\"layers\":[\"caf\xC3\xA9\"]}");
  write_file(dir / "bad.quillmor", "\xff\xfe");
  write_file(dir / "notes.txt", "secret");
  std::filesystem::create_symlink(dir / "notes.txt", dir / "link.quillmor.json");
  app::Harness harness;

  auto reply = harness.call("read_project_file", Json{{"path", dir / "map.quillmor"}});
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_EQ(reply.kind, shell::CommandReply::Kind::Raw);
  EXPECT_EQ(std::string(reply.bytes.begin(), reply.bytes.end()), "{\"layers\":[\"caf\xC3\xA9\"]}");

  const std::string refused =
      "\": a project file must be an absolute local path whose name ends in .quillmor or .quillmor.json";
  for (std::string path : {"/data/map.json", "/data/../map.quillmor", "map.quillmor", "C:\\map.quillmor"})
    EXPECT_EQ(harness.call("read_project_file", Json{{"path", path}}).error_message(),
              "Refusing to read \"" + path + refused);
  EXPECT_EQ(harness.call("read_project_file", Json{{"path", dir / "link.quillmor.json"}}).error_message(),
            "Refusing to read \"" + (dir / "link.quillmor.json") + "\": resolves to a non-project file");
  EXPECT_EQ(harness.call("read_project_file", Json{{"path", dir / "gone.quillmor"}}).error_message(),
            "Could not read project file: No such file or directory (os error 2)");
  EXPECT_EQ(harness.call("read_project_file", Json{{"path", dir / "bad.quillmor"}}).error_message(),
            "Could not read project file: stream did not contain valid UTF-8");
}

// The sidecars of a raw answer by name: a line of JSON naming each file
// and its size, then the files' bytes in that order. Empty when the answer
// is not of that form.
std::map<std::string, std::string> sidecars_of(const shell::CommandReply& reply) {
  std::map<std::string, std::string> files;
  const std::string body(reply.bytes.begin(), reply.bytes.end());
  const auto line_end = body.find('\n');
  if (reply.kind != shell::CommandReply::Kind::Raw || line_end == std::string::npos) return files;
  std::size_t at = line_end + 1;
  for (const auto& file : Json::parse(body.substr(0, line_end))) {
    const auto size = file["size"].get<std::size_t>();
    files[file["name"].get<std::string>()] = body.substr(at, size);
    at += size;
  }
  if (at != body.size()) files.clear();
  return files;
}

TEST(ReadShapefileSiblings, TakesListedSidecarsOfTheSameStemIgnoringCase) {
  TempDir dir;
  write_file(dir / "ROADS.DBF", "d");
  write_file(dir / "roads.prj", "p");
  write_file(dir / "Roads.cpg", "UTF-8");
  write_file(dir / "Roads.shp", "s");
  write_file(dir / "Roads.xml", "x");
  write_file(dir / "Roadside.dbf", "other");
  std::filesystem::create_directory(dir / "Roads.shx");
  app::Harness harness;

  auto reply = harness.call("read_shapefile_siblings", Json{{"path", dir / "Roads.shp"}});
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_EQ(sidecars_of(reply), (std::map<std::string, std::string>{
                                    {"Roads.dbf", "d"}, {"Roads.prj", "p"}, {"Roads.cpg", "UTF-8"}}));

  // "dbf" is listed, so asking for the .dbf answers that file too.
  auto from_dbf = sidecars_of(harness.call("read_shapefile_siblings", Json{{"path", dir / "Roads.dbf"}}));
  EXPECT_EQ(from_dbf.size(), 3u);
  for (std::string path : {(dir.path() / "missing" / "Roads.shp").string(), std::string("Roads.shp"), std::string("/")}) {
    auto none = harness.call("read_shapefile_siblings", Json{{"path", path}});
    EXPECT_EQ(std::string(none.bytes.begin(), none.bytes.end()), "[]\n") << path;
  }
}

// A GML file's schema and a table's column types travel with it as a
// shapefile's sidecars do: same folder, same stem, its kind's extensions only.
TEST(ReadShapefileSiblings, EachKindOfFileTakesItsOwnCompanions) {
  TempDir dir;
  for (auto name : {"places.gml", "places.xsd", "places.gfs", "places.dbf", "Stops.CSV", "STOPS.CSVT", "Stops.prj",
                    "Stops.xsd", "tab.tsv", "tab.csvt", "other.xsd", "roads.shp", "roads.dbf", "roads.xsd"})
    write_file(dir / name, "x");
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"places.gml", {"places.xsd"}},
      {"Stops.CSV", {"Stops.csvt"}},
      {"tab.tsv", {"tab.csvt"}},
      {"roads.shp", {"roads.dbf"}},
  };
  for (const auto& [file, expected] : cases) {
    auto siblings = local::read_shapefile_siblings((dir.path() / file).string());
    ASSERT_TRUE(siblings.has_value()) << file << ": " << siblings.error();
    std::set<std::string> names;
    for (const auto& sibling : *siblings) names.insert(sibling.name);
    EXPECT_EQ(names, expected) << file;
  }
}

TEST(AllowRasterAsset, ExposesOnlyWhatTheUserSelected) {
  TempDir dir;
  for (auto name : {"a.TIFF", "b.tif", "c.tif", "[xy].tif", "x.tif", "map.qgz", "map.quillmor"}) write_file(dir / name, "x");
  app::Harness harness;
  auto& app = harness.app();
  app.fs_scope().allow_file(dir / "a.TIFF");
  app.fs_scope().allow_file(dir / "map.qgz");
  app.fs_scope().allow_file(dir / "map.quillmor");
  app.fs_scope().allow_file(dir / "[xy].tif");

  auto allow = [&](std::string path, Json import = nullptr) {
    return harness.call("allow_raster_asset", Json{{"path", path}, {"importProjectPath", import}});
  };
  EXPECT_TRUE(allow(dir / "a.TIFF").ok());
  EXPECT_TRUE(app.asset_scope().allows(dir / "a.TIFF"));

  EXPECT_TRUE(allow(dir / "b.tif", dir / "map.qgz").ok());
  EXPECT_TRUE(app.asset_scope().allows(dir / "b.tif"));

  EXPECT_EQ(allow(dir / "c.tif", dir / "map.quillmor").error_message(),
            "Refusing to expose \"" + (dir / "c.tif") +
                "\": neither the file nor its imported project was selected by the user");
  EXPECT_FALSE(app.asset_scope().allows(dir / "c.tif"));

  // A name with glob characters grants that file, not the files it would match.
  EXPECT_TRUE(allow(dir / "[xy].tif").ok());
  EXPECT_TRUE(app.asset_scope().allows(dir / "[xy].tif"));
  EXPECT_FALSE(app.asset_scope().allows(dir / "x.tif"));

  for (std::string path : {"/data/a.png", "/data/../a.tif", "C:\\data\\a.tif", "a.tif"})
    EXPECT_EQ(allow(path).error_message(), "Refusing to expose \"" + path + "\": not an absolute GeoTIFF path");
}

}  // namespace
}  // namespace quillmor::local
