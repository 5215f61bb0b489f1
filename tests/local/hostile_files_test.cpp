// Local files made to stall or flood the window's thread: FIFOs where a file
// or a journal belongs, files too large for the page (sparse, so they cost no
// disk), MBTiles whose tables are views without end, with huge values or slow
// to compute, and MBTiles locked by another program. The local commands run
// on the window's thread, and the file-system plugin's on a bounded pool that
// every asynchronous command shares, so each must answer an error promptly
// and without taking much memory. A watchdog ends the program if a call
// hangs; the only timing asserted is that no call works for two seconds of
// processor time, and that a locked tile set answers within two seconds
// (the freezes these files caused lasted from 5 s to for ever).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "local/mbtiles.h"
#include "local/mbtiles_connections.h"
#include "local/whole_file.h"
#include "local_test_support.h"

namespace quillmor::local {
namespace {

using core::Json;
using testing::peak_memory;
using testing::TempDir;
using testing::Watchdog;
using testing::write_file;

// The processor time this process has used so far, all its threads together.
std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Runs `sql` on a new SQLite database at `path`.
void make_database(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

constexpr const char* kTables =
    "CREATE TABLE metadata (name TEXT, value TEXT);"
    "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
    "INSERT INTO metadata VALUES ('name', 'Fine'), ('minzoom', '0'), ('maxzoom', '0');"
    "INSERT INTO tiles VALUES (0, 0, 0, x'0102');";
// Rows counted without end.
constexpr const char* kEndless = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)";

// A sparse file of `size` bytes.
void make_sparse(const std::string& path, std::uint64_t size) {
  write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

std::string too_large(const std::string& path) {
  return "Refusing to read \"" + path + "\": the file is " + std::to_string(kMaxLocalFileBytes + 1) +
         " bytes, more than the 1 GiB limit";
}

// What a statement stopped by its time or step budget says.
constexpr const char* kRanTooLong = "the query ran too long (more than 500 ms or 20000000 steps)";

// The most a call may work (processor time) or, for a locked file, wait:
// far less than the freezes these files caused, and room for a busy machine.
constexpr auto kLongestCall = std::chrono::seconds(2);

struct HostileCase {
  const char* name;
  std::function<void(const TempDir&)> make;
  const char* command;
  std::function<Json(const TempDir&)> args;
  std::function<std::string(const TempDir&)> error;
  // The file-system plugin reads only what the user picked: the page picks
  // the folder first, as for a file in a picked folder.
  bool picked = false;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

Json path_arg(const std::string& path) { return Json{{"path", path}}; }
Json tile_args(const std::string& path) { return Json{{"path", path}, {"z", 0}, {"x", 0}, {"y", 0}}; }

const HostileCase kCases[] = {
    {"fifo_journal_metadata",
     [](const TempDir& dir) {
       make_database(dir / "a.mbtiles", kTables);
       ::mkfifo((dir / "a.mbtiles-journal").c_str(), 0600);
     },
     "read_mbtiles_metadata", [](const TempDir& dir) { return path_arg(dir / "a.mbtiles"); },
     [](const TempDir&) {
       return "Could not read MBTiles metadata: a journal beside the file is left to be played back or cannot be "
              "opened";
     }},
    {"fifo_journal_tile",
     [](const TempDir& dir) {
       make_database(dir / "a.mbtiles", kTables);
       ::mkfifo((dir / "a.mbtiles-journal").c_str(), 0600);
     },
     "read_mbtiles_tile", [](const TempDir& dir) { return tile_args(dir / "a.mbtiles"); },
     [](const TempDir&) {
       return "Could not read MBTiles metadata: a journal beside the file is left to be played back or cannot be "
              "opened";
     }},
    {"fifo_wal",
     [](const TempDir& dir) {
       make_database(dir / "a.mbtiles", std::string("PRAGMA journal_mode=WAL;") + kTables);
       ::unlink((dir / "a.mbtiles-wal").c_str());
       ::mkfifo((dir / "a.mbtiles-wal").c_str(), 0600);
     },
     "read_mbtiles_tile", [](const TempDir& dir) { return tile_args(dir / "a.mbtiles"); },
     [](const TempDir&) { return "Could not read MBTiles metadata: unable to open database file"; }},
    {"endless_metadata_view",
     [](const TempDir& dir) {
       make_database(dir / "a.mbtiles", std::string("CREATE VIEW metadata AS ") + kEndless +
                                            " SELECT 'key' || n AS name, 'value' AS value FROM r;");
     },
     "read_mbtiles_metadata", [](const TempDir& dir) { return path_arg(dir / "a.mbtiles"); },
     [](const TempDir&) { return "Could not query MBTiles metadata: the metadata has more than 10000 rows"; }},
    {"huge_metadata_values",
     [](const TempDir& dir) {
       make_database(dir / "a.mbtiles",
                     std::string("CREATE VIEW metadata AS ") + kEndless +
                         " SELECT 'key' || n AS name, CAST(zeroblob(1000000) AS TEXT) AS value FROM r;");
     },
     "read_mbtiles_metadata", [](const TempDir& dir) { return path_arg(dir / "a.mbtiles"); },
     [](const TempDir&) { return "Could not query MBTiles metadata: the metadata holds more than 16 MiB"; }},
    {"metadata_view_that_never_yields",
     [](const TempDir& dir) {
       make_database(dir / "a.mbtiles", std::string("CREATE VIEW metadata AS ") + kEndless +
                                            " SELECT 'key' || n AS name, 'value' AS value FROM r WHERE n < 0;");
     },
     "read_mbtiles_tile", [](const TempDir& dir) { return tile_args(dir / "a.mbtiles"); },
     [](const TempDir&) { return std::string("Could not read MBTiles metadata: ") + kRanTooLong; }},
    {"tiles_view_that_never_yields",
     [](const TempDir& dir) {
       make_database(dir / "a.mbtiles",
                     std::string("CREATE TABLE metadata (name TEXT, value TEXT); CREATE VIEW tiles AS ") + kEndless +
                         " SELECT 0 AS zoom_level, 0 AS tile_column, 0 AS tile_row, x'00' AS tile_data FROM r "
                         "WHERE n < 0;");
     },
     "read_mbtiles_metadata", [](const TempDir& dir) { return path_arg(dir / "a.mbtiles"); },
     [](const TempDir&) { return std::string("Could not read MBTiles zoom range: ") + kRanTooLong; }},
    {"huge_tile_view",
     [](const TempDir& dir) {
       make_database(dir / "a.mbtiles",
                     "CREATE TABLE metadata (name TEXT, value TEXT); CREATE VIEW tiles AS SELECT 0 AS zoom_level, "
                     "0 AS tile_column, 0 AS tile_row, zeroblob(400000000) AS tile_data;");
     },
     "read_mbtiles_tile", [](const TempDir& dir) { return tile_args(dir / "a.mbtiles"); },
     [](const TempDir&) { return "Could not read MBTiles tile: a value is larger than 16 MiB"; }},
    {"sparse_vector_file",
     [](const TempDir& dir) { make_sparse(dir / "big.geojson", kMaxLocalFileBytes + 1); },
     "read_local_file", [](const TempDir& dir) { return path_arg(dir / "big.geojson"); },
     [](const TempDir& dir) { return too_large(dir / "big.geojson"); }},
    {"sparse_project_file",
     [](const TempDir& dir) { make_sparse(dir / "big.quillmor", kMaxLocalFileBytes + 1); },
     "read_project_file", [](const TempDir& dir) { return path_arg(dir / "big.quillmor"); },
     [](const TempDir& dir) { return too_large(dir / "big.quillmor"); }},
    {"sparse_sidecar",
     [](const TempDir& dir) {
       write_file(dir / "roads.shp", "s");
       make_sparse(dir / "roads.dbf", kMaxLocalFileBytes + 1);
     },
     "read_shapefile_siblings", [](const TempDir& dir) { return path_arg(dir / "roads.shp"); },
     [](const TempDir& dir) { return too_large(dir / "roads.dbf"); }},
    {"sidecars_together_too_large",
     [](const TempDir& dir) {
       write_file(dir / "roads.shp", "s");
       make_sparse(dir / "roads.dbf", kMaxLocalFileBytes / 2 + 1);
       make_sparse(dir / "roads.shx", kMaxLocalFileBytes / 2 + 1);
     },
     "read_shapefile_siblings", [](const TempDir& dir) { return path_arg(dir / "roads.shp"); },
     [](const TempDir& dir) {
       // The one listed second is refused; neither is read.
       std::vector<std::string> listed;
       for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
         if (entry.path().extension() != ".shp") listed.push_back(entry.path().string());
       return "Refusing to read \"" + listed.at(1) + "\": the file is " + std::to_string(kMaxLocalFileBytes / 2 + 1) +
              " bytes; with the other sidecar files that is more than the 1 GiB limit";
     }},
    {"sparse_geojson_to_save",
     [](const TempDir& dir) { make_sparse(dir / "big.geojson", kMaxLocalFileBytes + 1); },
     "write_local_geojson_file",
     [](const TempDir& dir) {
       return Json{{"path", dir / "big.geojson"}, {"contents", R"({"type":"FeatureCollection","features":[]})"}};
     },
     [](const TempDir& dir) {
       return "Refusing to write \"" + (dir / "big.geojson") + "\": the file is " +
              std::to_string(kMaxLocalFileBytes + 1) + " bytes, more than the 1 GiB limit";
     }},
    // A value that takes seconds to make, on each row: refused for its size
    // before it is made.
    {"huge_value_per_metadata_row",
     [](const TempDir& dir) {
       make_database(dir / "a.mbtiles", std::string("CREATE VIEW metadata AS ") + kEndless +
                                            " SELECT 'key' || n AS name, 'value' AS value FROM r"
                                            " WHERE length(randomblob(60000000)) < 0;");
     },
     "read_mbtiles_metadata", [](const TempDir& dir) { return path_arg(dir / "a.mbtiles"); },
     [](const TempDir&) { return "Could not query MBTiles metadata: a value is larger than 4 MiB"; }},
    // Rows each slow to compute: the step budget alone let such a view run
    // for minutes.
    {"slow_metadata_rows",
     [](const TempDir& dir) {
       make_database(dir / "a.mbtiles", std::string("CREATE VIEW metadata AS ") + kEndless +
                                            " SELECT 'key' || n AS name, 'value' AS value FROM r"
                                            " WHERE length(randomblob(1000000)) < 0;");
     },
     "read_mbtiles_metadata", [](const TempDir& dir) { return path_arg(dir / "a.mbtiles"); },
     [](const TempDir&) { return std::string("Could not query MBTiles metadata: ") + kRanTooLong; }},
    {"slow_tiles_rows",
     [](const TempDir& dir) {
       make_database(dir / "a.mbtiles",
                     std::string("CREATE TABLE metadata (name TEXT, value TEXT); CREATE VIEW tiles AS ") + kEndless +
                         " SELECT 0 AS zoom_level, 0 AS tile_column, 0 AS tile_row, x'00' AS tile_data FROM r"
                         " WHERE length(randomblob(1000000)) < 0;");
     },
     "read_mbtiles_tile", [](const TempDir& dir) { return tile_args(dir / "a.mbtiles"); },
     [](const TempDir&) { return std::string("Could not read MBTiles tile: ") + kRanTooLong; }},
    {"fs_read_file_fifo", [](const TempDir& dir) { ::mkfifo((dir / "a.geojson").c_str(), 0600); },
     "plugin:fs|read_file", [](const TempDir& dir) { return path_arg(dir / "a.geojson"); },
     [](const TempDir&) { return std::string("not a regular file"); }, true},
    {"fs_read_text_file_fifo", [](const TempDir& dir) { ::mkfifo((dir / "a.geojson").c_str(), 0600); },
     "plugin:fs|read_text_file", [](const TempDir& dir) { return path_arg(dir / "a.geojson"); },
     [](const TempDir&) { return std::string("not a regular file"); }, true},
    {"fs_read_text_file_lines_fifo", [](const TempDir& dir) { ::mkfifo((dir / "a.csv").c_str(), 0600); },
     "plugin:fs|read_text_file_lines", [](const TempDir& dir) { return path_arg(dir / "a.csv"); },
     [](const TempDir&) { return std::string("not a regular file"); }, true},
    {"fs_open_fifo", [](const TempDir& dir) { ::mkfifo((dir / "a.geojson").c_str(), 0600); },
     "plugin:fs|open",
     [](const TempDir& dir) { return Json{{"path", dir / "a.geojson"}, {"options", Json{{"read", true}}}}; },
     [](const TempDir&) { return std::string("not a regular file"); }, true},
    {"fs_read_file_sparse", [](const TempDir& dir) { make_sparse(dir / "big.geojson", kMaxLocalFileBytes + 1); },
     "plugin:fs|read_file", [](const TempDir& dir) { return path_arg(dir / "big.geojson"); },
     [](const TempDir& dir) { return too_large(dir / "big.geojson"); }, true},
    {"fs_read_text_file_sparse", [](const TempDir& dir) { make_sparse(dir / "big.geojson", kMaxLocalFileBytes + 1); },
     "plugin:fs|read_text_file", [](const TempDir& dir) { return path_arg(dir / "big.geojson"); },
     [](const TempDir& dir) { return too_large(dir / "big.geojson"); }, true},
    {"fs_read_text_file_lines_sparse",
     [](const TempDir& dir) { make_sparse(dir / "big.csv", kMaxLocalFileBytes + 1); },
     "plugin:fs|read_text_file_lines", [](const TempDir& dir) { return path_arg(dir / "big.csv"); },
     [](const TempDir& dir) { return too_large(dir / "big.csv"); }, true},
};

// The user picks `dir` in the open dialog: the file-system plugin may then
// read the files in it.
void pick_folder(app::Harness& harness, const TempDir& dir) {
  harness.app().scripted_dialogs().answer_pick(std::vector<std::string>{dir.path().string()});
  auto picked = harness.call("plugin:dialog|open", Json{{"options", Json{{"directory", true}}}});
  ASSERT_TRUE(picked.ok()) << picked.error_message();
}

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, AnswerAnErrorWithoutHangingOrFlooding) {
  const auto& c = GetParam();
  TempDir dir;
  c.make(dir);
  app::Harness harness;
  if (c.picked) pick_folder(harness, dir);
  const auto before = peak_memory();
  shell::CommandReply reply;
  // A call that waits is caught by the watchdog; one that works is held to
  // its processor time, which a busy machine does not stretch as it does
  // the time on the clock.
  const auto cpu_before = process_cpu_time();
  {
    Watchdog watchdog(c.name);
    reply = harness.call(c.command, c.args(dir));
  }
  EXPECT_LT(process_cpu_time() - cpu_before, kLongestCall);
  ASSERT_FALSE(reply.ok()) << reply.json_text.substr(0, 200);
  EXPECT_EQ(reply.error_message(), c.error(dir));
  EXPECT_LT(peak_memory() - before, std::uint64_t{256} << 20);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileFiles, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Swaps `path` between a hard link of `regular` and a FIFO as fast as it can
// until it ends: whatever looks at the path and then opens it may meet either.
class FifoSwapper {
 public:
  FifoSwapper(std::string path, std::string regular)
      : thread_([path = std::move(path), regular = std::move(regular)](std::stop_token stop) {
          const std::string link = path + ".link", fifo = path + ".fifo";
          while (!stop.stop_requested()) {
            ::unlink(link.c_str());
            ::link(regular.c_str(), link.c_str());
            ::rename(link.c_str(), path.c_str());
            ::unlink(fifo.c_str());
            ::mkfifo(fifo.c_str(), 0600);
            ::rename(fifo.c_str(), path.c_str());
          }
        }) {}

 private:
  std::jthread thread_;
};

// A FIFO swapped in between a look at the path and the open: every call
// answers, whichever it met.
TEST(HostileFilesRace, FifoSwappedInForTheFileAnswersEveryCall) {
  TempDir dir;
  make_database(dir / "a.mbtiles.orig", kTables);
  write_file(dir / "roads.shp", "s");
  write_file(dir / "roads.dbf.orig", "d");
  write_file(dir / "layer.geojson.orig", R"({"type":"FeatureCollection","features":[]})");
  const std::string collection = R"({"type":"FeatureCollection","features":[]})";
  const struct {
    const char* command;
    std::string file;
    Json args;
  } races[] = {
      {"read_mbtiles_metadata", "a.mbtiles", path_arg(dir / "a.mbtiles")},
      {"read_mbtiles_tile", "a.mbtiles", tile_args(dir / "a.mbtiles")},
      {"read_shapefile_siblings", "roads.dbf", path_arg(dir / "roads.shp")},
      {"read_local_file", "layer.geojson", path_arg(dir / "layer.geojson")},
      {"write_local_geojson_file", "layer.geojson", Json{{"path", dir / "layer.geojson"}, {"contents", collection}}},
      {"plugin:fs|read_file", "layer.geojson", path_arg(dir / "layer.geojson")},
      {"plugin:fs|read_text_file_lines", "layer.geojson", path_arg(dir / "layer.geojson")},
  };
  app::Harness harness;
  pick_folder(harness, dir);
  for (const auto& race : races) {
    std::filesystem::remove(dir / race.file);  // a FIFO the race before left
    std::filesystem::copy_file(dir / (race.file + ".orig"), dir / race.file);
    FifoSwapper swapper(dir / race.file, dir / (race.file + ".orig"));
    Watchdog watchdog(std::string(race.command) + " with a FIFO swapped in");
    int answered = 0;
    for (int call = 0; call < 300; ++call) {
      harness.call(race.command, race.args);
      ++answered;
    }
    EXPECT_EQ(answered, 300) << race.command;
  }
}

// Another program holds the tile set locked while it writes (an exclusive
// transaction of a file with a rollback journal): each call says so at once
// instead of holding the window's thread until the lock is let go.
TEST(HostileFilesLock, ALockedTileSetAnswersAtOnce) {
  TempDir dir;
  make_database(dir / "a.mbtiles", kTables);
  const std::string locked = dir / "locked", release = dir / "release";
  const std::string script =
      "import os, sqlite3, time\n"
      "db = sqlite3.connect('" + (dir / "a.mbtiles") + "', isolation_level=None)\n"
      "db.execute('BEGIN EXCLUSIVE')\n"
      "open('" + locked + "', 'w').close()\n"
      "deadline = time.time() + 60\n"
      "while not os.path.exists('" + release + "') and time.time() < deadline: time.sleep(0.02)\n";
  write_file(dir / "writer.py", script);
  FILE* writer = ::popen(("python3 " + (dir / "writer.py")).c_str(), "r");
  ASSERT_NE(writer, nullptr);
  for (int wait = 0; wait < 500 && !std::filesystem::exists(locked); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(locked));

  app::Harness harness;
  for (const char* command : {"read_mbtiles_metadata", "read_mbtiles_tile"}) {
    Watchdog watchdog(command);
    const auto start = std::chrono::steady_clock::now();
    auto reply = harness.call(command, tile_args(dir / "a.mbtiles"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLongestCall) << command;
    EXPECT_EQ(reply.error_message(), kMbtilesLocked) << command;
  }
  write_file(release, "");
  ::pclose(writer);
  // Once the writer is done the same connection reads the file.
  auto after = harness.call("read_mbtiles_tile", tile_args(dir / "a.mbtiles"));
  EXPECT_TRUE(after.ok()) << after.error_message();
}

}  // namespace
}  // namespace quillmor::local
