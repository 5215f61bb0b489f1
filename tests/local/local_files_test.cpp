// Reading vector files, project files and shapefile sidecars, and exposing
// selected GeoTIFFs to the "asset:" scheme, through the command table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "core/local_file_limit.h"
#include "local/local_files.h"
#include "shell/local_file_response.h"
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

// Spatial indexes and other files beside a shapefile that the page does not
// read are neither read nor judged: one larger than the answer may be, or a
// FIFO, leaves the shapefile's own sidecars to travel as they are.
TEST(ReadShapefileSiblings, FilesThePageDoesNotReadAreLeftAlone) {
  TempDir dir;
  for (auto name : {"towns.shp", "towns.shx", "towns.dbf", "towns.prj", "towns.qpj", "towns.shp.xml"})
    write_file(dir / name, name);
  for (auto [name, size] : {std::pair{"towns.qix", std::uint64_t{100} << 20}, {"towns.sbn", core::kMaxLocalFileBytes + 1},
                            {"towns.SBX", core::kMaxLocalFileBytes}}) {
    write_file(dir / name, "");
    ASSERT_EQ(::truncate((dir / name).c_str(), static_cast<off_t>(size)), 0) << name;
  }
  ASSERT_EQ(::mkfifo((dir / "towns.atx").c_str(), 0600), 0);

  auto siblings = local::read_shapefile_siblings((dir.path() / "towns.shp").string());
  ASSERT_TRUE(siblings.has_value()) << siblings.error();
  std::map<std::string, std::string> read;
  for (const auto& sibling : *siblings) read[sibling.name] = std::string(sibling.data.begin(), sibling.data.end());
  EXPECT_EQ(read, (std::map<std::string, std::string>{
                      {"towns.shx", "towns.shx"}, {"towns.dbf", "towns.dbf"}, {"towns.prj", "towns.prj"}}));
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

// Links planted among data files that lead to the kernel's pseudo files: the
// program's environment and memory map under /proc, the system's state
// under /sys. Every route by which the page reads a local file refuses them
// for what they are, so that none hands the page what is not the user's data.
struct PseudoFileCase {
  const char* name;
  const char* command;
  const char* link;    // the link's name, a data file's
  const char* target;  // the pseudo file it leads to
  enum class Pick { None, File, Image } pick;
  // The answer's text; {path} stands for the link's path, {proc} and {sys}
  // for the words on the pseudo file system.
  const char* error;
};

constexpr const char* kProcText = "the file belongs to the system's proc file system, not to the user's data";
constexpr const char* kSysText = "the file belongs to the system's sysfs file system, not to the user's data";
constexpr const char* kMemoryText =
    "the file is in no folder (a program's memory or a deleted file), not the user's data";

// A program's memory that a descriptor link reaches: this process's memfd
// (as the web engine's shared memory is one), on tmpfs, a real file system.
const std::string& memory_descriptor_link() {
  static const std::string link = [] {
    int fd = ::memfd_create("shared-memory", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, "the memory", 10), 10);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return link;
}

const PseudoFileCase kPseudoFiles[] = {
    {"environment", "read_local_file", "env.geojson", "/proc/self/environ", PseudoFileCase::Pick::None,
     "Refusing to read \"{path}\": {proc}"},
    {"memory_map", "read_local_file", "maps.csv", "/proc/self/maps", PseudoFileCase::Pick::None,
     "Refusing to read \"{path}\": {proc}"},
    {"descriptor", "read_local_file", "fd23.geojson", "{memfd}", PseudoFileCase::Pick::None,
     "Refusing to read \"{path}\": {memory}"},
    {"system_state", "read_local_file", "cpus.json", "/sys/devices/system/cpu/online", PseudoFileCase::Pick::None,
     "Refusing to read \"{path}\": {sys}"},
    {"fs_read_file", "plugin:fs|read_file", "env.geojson", "/proc/self/environ", PseudoFileCase::Pick::File,
     "Refusing to read \"{path}\": {proc}"},
    {"fs_read_text_file", "plugin:fs|read_text_file", "cpus.kml", "/sys/devices/system/cpu/online",
     PseudoFileCase::Pick::File, "Refusing to read \"{path}\": {sys}"},
    {"fs_lines", "plugin:fs|read_text_file_lines", "env.csv", "/proc/self/environ", PseudoFileCase::Pick::File,
     "Refusing to read \"{path}\": {proc}"},
    {"fs_open", "plugin:fs|open", "maps.geojson", "/proc/self/maps", PseudoFileCase::Pick::File, "{proc}"},
    {"picked_image", "read_selected_image", "env.jpg", "/proc/self/environ", PseudoFileCase::Pick::Image,
     "Could not read selected image: {proc}"},
    // No pseudo file has a project file's name: the resolved name refuses it.
    {"project_file", "read_project_file", "env.quillmor", "/proc/self/environ", PseudoFileCase::Pick::None,
     "Refusing to read \"{path}\": resolves to a non-project file"},
};

std::string filled(std::string text, const std::string& path) {
  for (auto [mark, value] : {std::pair<std::string, std::string>{"{path}", path}, {"{proc}", kProcText},
                             {"{sys}", kSysText}, {"{memory}", kMemoryText}, {"{memfd}", memory_descriptor_link()}})
    if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}

TEST(PseudoFiles, EveryLocalReadRefusesLinksToThem) {
  for (const auto& c : kPseudoFiles) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string link = dir / c.link;
    ASSERT_EQ(::symlink(filled(c.target, link).c_str(), link.c_str()), 0);
    app::Harness harness;
    if (c.pick != PseudoFileCase::Pick::None) {
      harness.app().scripted_dialogs().answer_pick(std::vector<std::string>{link});
      auto picked = c.pick == PseudoFileCase::Pick::Image
                        ? harness.invoke("pick_image_paths").wait()
                        : harness.call("plugin:dialog|open", Json{{"options", Json{{"multiple", false}}}});
      ASSERT_TRUE(picked.ok()) << picked.error_message();
    }
    auto reply = harness.call(c.command, Json{{"path", link}});
    ASSERT_FALSE(reply.ok()) << std::string(reply.bytes.begin(), reply.bytes.end()).substr(0, 200)
                             << reply.json_text.substr(0, 200);
    EXPECT_EQ(reply.error_message(), filled(c.error, link));
  }
}

// A shapefile's sidecars that lead to pseudo files are left out, as other
// files that are not data are; the local-file scheme refuses such a file
// even when the user picked it.
TEST(PseudoFiles, SidecarsAndTheLocalFileSchemeLeaveThemOut) {
  TempDir dir;
  write_file(dir / "roads.shp", "s");
  write_file(dir / "roads.cpg", "UTF-8");
  ASSERT_EQ(::symlink("/proc/self/environ", (dir / "roads.dbf").c_str()), 0);
  ASSERT_EQ(::symlink("/sys/devices/system/cpu/online", (dir / "roads.prj").c_str()), 0);
  app::Harness harness;
  auto reply = harness.call("read_shapefile_siblings", Json{{"path", dir / "roads.shp"}});
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_EQ(sidecars_of(reply), (std::map<std::string, std::string>{{"roads.cpg", "UTF-8"}}));

  for (auto [name, target, text] : {std::tuple{"env.tif", "/proc/self/environ", kProcText},
                                    std::tuple{"cpus.tif", "/sys/devices/system/cpu/online", kSysText}}) {
    SCOPED_TRACE(name);
    const std::string link = dir / name;
    ASSERT_EQ(::symlink(target, link.c_str()), 0);
    harness.app().scripted_dialogs().answer_pick(std::vector<std::string>{link});
    ASSERT_TRUE(harness.call("plugin:dialog|open", Json{{"options", Json{{"multiple", false}}}}).ok());
    auto served = shell::serve_local_file(harness.app().asset_scope(), link, std::nullopt);
    EXPECT_EQ(served.status, 403);
    EXPECT_FALSE(served.piece);
    EXPECT_EQ(std::string(served.body.begin(), served.body.end()), text);
  }
}

}  // namespace
}  // namespace quillmor::local
