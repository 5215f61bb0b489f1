// The MBTiles reader through the command table: metadata derived from the
// metadata table (with the zoom fallbacks), single tiles with the row flip and
// decompression, and files that change between calls.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "local/mbtiles.h"
#include "local/mbtiles_connections.h"
#include "local_test_support.h"

namespace quillmor::local {
namespace {

using core::Json;
using testing::TempDir;

// Runs `sql` on the database at `path`, creating it with the two MBTiles tables first.
void make_mbtiles(const std::string& path, const std::string& sql, bool tables = true) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string script = tables ? "CREATE TABLE metadata (name TEXT, value TEXT);"
                                "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
                                "tile_data BLOB);"
                              : "";
  script += sql;
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The stored bytes of one tile, read straight from the file.
core::Bytes stored_tile(const std::string& path, int z, int x, int row) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT tile_data FROM tiles WHERE zoom_level=?1 AND tile_column=?2 AND tile_row=?3", -1,
                     &stmt, nullptr);
  sqlite3_bind_int(stmt, 1, z);
  sqlite3_bind_int(stmt, 2, x);
  sqlite3_bind_int(stmt, 3, row);
  core::Bytes bytes;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
    bytes.assign(data, data + sqlite3_column_bytes(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return bytes;
}

Json tile_json(const core::Bytes& bytes) { return Json(std::vector<int>(bytes.begin(), bytes.end())); }

class Mbtiles : public ::testing::Test {
 protected:
  shell::CommandReply metadata(const std::string& path) {
    return harness_.call("read_mbtiles_metadata", Json{{"path", path}});
  }
  // A tile arrives as a raw body; it is shown here as the JSON array of its
  // byte values, as tiles were once answered. An error stays as it is.
  shell::CommandReply tile(const std::string& path, std::uint32_t z, std::uint32_t x, std::uint32_t y) {
    auto reply = harness_.call("read_mbtiles_tile", Json{{"path", path}, {"z", z}, {"x", x}, {"y", y}});
    if (reply.ok()) {
      EXPECT_EQ(reply.kind, shell::CommandReply::Kind::Raw);
      return shell::CommandReply::of_json_text(tile_json(reply.bytes).dump());
    }
    return reply;
  }
  app::Harness harness_;
  TempDir dir_;
};

TEST_F(Mbtiles, DescribesTheFixtures) {
  auto vector = metadata(testing::fixture("vector.mbtiles"));
  ASSERT_TRUE(vector.ok()) << vector.error_message();
  EXPECT_EQ(vector.json_text,
            R"({"name":"Places","format":"pbf","tileType":"vector","sourceLayers":["places"],"minZoom":0,)"
            R"("maxZoom":2,"bounds":[-9.14,-33.92,30.0,38.72],"center":[10.43,2.4,0.0],"scheme":"tms"})");

  auto raster = metadata(testing::fixture("raster.mbtiles"));
  ASSERT_TRUE(raster.ok()) << raster.error_message();
  EXPECT_EQ(raster.json_text,
            R"({"name":"Red square","format":"png","tileType":"raster","sourceLayers":[],"minZoom":1,)"
            R"("maxZoom":2,"bounds":[-40.0,-40.088846222938464,39.8046875,40.00000000000001],"center":null,)"
            R"("scheme":"tms"})");
}

TEST_F(Mbtiles, ReadsTilesWithTheRowFlippedAndInflated) {
  const auto raster = testing::fixture("raster.mbtiles");
  // TMS: row y of zoom 1 is stored as row 1 - y. PNG tiles come as stored.
  auto png = tile(raster, 1, 0, 0);
  ASSERT_TRUE(png.ok()) << png.error_message();
  EXPECT_EQ(testing::json_of(png), tile_json(stored_tile(raster, 1, 0, 1)));
  EXPECT_EQ(testing::json_of(png).size(), 478u);
  EXPECT_EQ(testing::json_of(tile(raster, 2, 1, 1)), tile_json(stored_tile(raster, 2, 1, 2)));
  EXPECT_EQ(tile(raster, 1, 0, 5).json_text, "[]");  // beyond the last row
  EXPECT_EQ(tile(raster, 2, 0, 0).json_text, "[]");  // no such tile
  EXPECT_EQ(tile(raster, 64, 0, 0).error_message(), "Tile zoom level is too large");

  // The vector tiles are stored gzip-compressed and answered inflated.
  const auto vector = testing::fixture("vector.mbtiles");
  auto stored = stored_tile(vector, 0, 0, 0);
  ASSERT_EQ((core::Bytes{stored[0], stored[1]}), (core::Bytes{0x1F, 0x8B}));
  auto inflated = testing::json_of(tile(vector, 0, 0, 0)).get<std::vector<std::uint8_t>>();
  ASSERT_NE(inflated.size(), stored.size());
  EXPECT_EQ(inflated[0], 0x1A);  // a Mapbox Vector Tile starts with its first layer
  EXPECT_NE(std::string(inflated.begin(), inflated.end()).find("places"), std::string::npos);
}

struct MetadataCase {
  const char* name;
  std::string sql;
  std::string expected;  // the whole answer, or the error message
};

void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }

class MetadataTable : public Mbtiles, public ::testing::WithParamInterface<MetadataCase> {};

TEST_P(MetadataTable, DerivesEachMember) {
  const auto& c = GetParam();
  const auto path = dir_ / "world.mbtiles";
  make_mbtiles(path, c.sql);
  auto reply = metadata(path);
  EXPECT_EQ(reply.ok() ? reply.json_text : reply.error_message(), c.expected);
}

std::string answer(std::string name, std::string format, std::string type, std::string layers, std::string min,
                   std::string max, std::string bounds, std::string center, std::string scheme) {
  return R"({"name":")" + name + R"(","format":")" + format + R"(","tileType":")" + type +
         R"(","sourceLayers":)" + layers + R"(,"minZoom":)" + min + R"(,"maxZoom":)" + max + R"(,"bounds":)" +
         bounds + R"(,"center":)" + center + R"(,"scheme":")" + scheme + R"("})";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MetadataTable,
    ::testing::Values(
        MetadataCase{"empty_everything", "", answer("world", "pbf", "vector", "[]", "null", "null", "null", "null", "tms")},
        MetadataCase{"zoom_as_integer_fails",
                     // Without a declared type the column keeps an integer as an integer.
                     "DROP TABLE metadata; CREATE TABLE metadata (name, value);"
                     "INSERT INTO metadata VALUES ('minzoom', 3);",
                     "Could not parse MBTiles metadata: column value holds INTEGER, not text"},
        MetadataCase{"zoom_with_space_falls_back_to_tiles",
                     "INSERT INTO metadata VALUES ('minzoom', ' 3'), ('maxzoom', '+7');"
                     "INSERT INTO tiles VALUES (2, 0, 0, x'00'), (5, 0, 0, x'00');",
                     answer("world", "pbf", "vector", "[]", "2", "7", "null", "null", "tms")},
        MetadataCase{"later_name_wins_and_blank_falls_back",
                     "INSERT INTO metadata VALUES ('Name', 'First'), ('name', 'Second'), ('NAME', ' \t');"
                     "INSERT INTO metadata VALUES ('Format', 'PBF'), ('SCHEME', 'XYZ');",
                     answer("world", "pbf", "vector", "[]", "null", "null", "null", "null", "xyz")},
        MetadataCase{"name_kept_unchanged", "INSERT INTO metadata VALUES ('name', ' Roads '), ('format', 'webp');",
                     answer(" Roads ", "webp", "raster", "[]", "null", "null", "null", "null", "tms")},
        MetadataCase{"mvt_is_vector", "INSERT INTO metadata VALUES ('format', 'MVT');",
                     answer("world", "mvt", "vector", "[]", "null", "null", "null", "null", "tms")},
        MetadataCase{"bounds_and_center_forms",
                     "INSERT INTO metadata VALUES ('bounds', '1, x, 2,3,4'), ('center', '10,20');",
                     answer("world", "pbf", "vector", "[]", "null", "null", "[1.0,2.0,3.0,4.0]", "[10.0,20.0,0.0]",
                            "tms")},
        MetadataCase{"three_bounds_and_one_center_are_null",
                     "INSERT INTO metadata VALUES ('bounds', '-180,-85,180'), ('center', '5');",
                     answer("world", "pbf", "vector", "[]", "null", "null", "null", "null", "tms")},
        MetadataCase{"long_center_and_infinite_bounds",
                     "INSERT INTO metadata VALUES ('bounds', '-1e400, 0, inf, 1e-400'), ('center', '1,2,3,4');",
                     answer("world", "pbf", "vector", "[]", "null", "null", "[null,0.0,null,0.0]", "[1.0,2.0,3.0]",
                            "tms")},
        MetadataCase{"source_layers_skip_odd_entries",
                     R"(INSERT INTO metadata VALUES ('json', '{"vector_layers":[{"id":"roads"},7,{"id":3},{"name":"x"},{"id":"water"}]}');)",
                     answer("world", "pbf", "vector", R"(["roads","water"])", "null", "null", "null", "null", "tms")},
        MetadataCase{"source_layers_from_bad_json_are_empty", "INSERT INTO metadata VALUES ('json', '{oops');",
                     answer("world", "pbf", "vector", "[]", "null", "null", "null", "null", "tms")},
        MetadataCase{"real_zoom_level_fails",
                     "INSERT INTO tiles VALUES (2.5, 0, 0, x'00');",
                     "Could not read MBTiles zoom range: the result is REAL, not an integer"},
        MetadataCase{"no_metadata_table", "DROP TABLE metadata;", "Could not read MBTiles metadata: no such table: metadata"},
        MetadataCase{"no_tiles_table_needs_no_query",
                     "DROP TABLE tiles; INSERT INTO metadata VALUES ('minzoom', '0'), ('maxzoom', '14');",
                     answer("world", "pbf", "vector", "[]", "0", "14", "null", "null", "tms")},
        MetadataCase{"no_tiles_table_when_a_query_is_needed", "DROP TABLE tiles;",
                     "Could not read MBTiles zoom range: no such table: tiles"},
        MetadataCase{"value_not_utf8", "INSERT INTO metadata VALUES ('name', CAST(x'ff' AS TEXT));",
                     "Could not parse MBTiles metadata: column value is not valid UTF-8"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Mbtiles, TileTableCases) {
  const auto xyz = dir_ / "xyz.mbtiles";
  make_mbtiles(xyz,
               "INSERT INTO metadata VALUES ('Scheme', 'XYZ');"
               "INSERT INTO tiles VALUES (1, 0, 0, x'0102'), (1, 0, 1, NULL), (1, 1, 1, 'text'), (1, 1, 0, x'');");
  EXPECT_EQ(tile(xyz, 1, 0, 0).json_text, "[1,2]");  // stored row = y
  EXPECT_EQ(tile(xyz, 1, 1, 0).json_text, "[]");     // an empty blob
  EXPECT_EQ(tile(xyz, 64, 0, 0).json_text, "[]");    // no flip, so no zoom limit
  // A tile stored as NULL or as text is not a tile.
  EXPECT_EQ(tile(xyz, 1, 0, 1).error_message(), "Could not read MBTiles tile: tile_data holds NULL, not a blob");
  EXPECT_EQ(tile(xyz, 1, 1, 1).error_message(), "Could not read MBTiles tile: tile_data holds TEXT, not a blob");

  const auto no_metadata = dir_ / "bare.mbtiles";
  make_mbtiles(no_metadata, "DROP TABLE metadata;");
  EXPECT_EQ(tile(no_metadata, 0, 0, 0).error_message(), "Could not read MBTiles metadata: no such table: metadata");
  const auto no_tiles = dir_ / "notiles.mbtiles";
  make_mbtiles(no_tiles, "DROP TABLE tiles;");
  EXPECT_EQ(tile(no_tiles, 0, 0, 0).error_message(), "Could not read MBTiles tile: no such table: tiles");
}

TEST_F(Mbtiles, MissingAndForeignFiles) {
  const auto missing = dir_ / "missing.mbtiles";
  EXPECT_EQ(metadata(missing).error_message(), "The selected MBTiles file does not exist");
  EXPECT_EQ(tile(missing, 0, 0, 0).error_message(), "The selected MBTiles file does not exist");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(metadata("relative.mbtiles").error_message(), "The selected MBTiles file does not exist");

  testing::write_file(dir_ / "text.mbtiles", std::string(2048, 'x'));
  EXPECT_EQ(metadata(dir_ / "text.mbtiles").error_message(), "Could not read MBTiles metadata: file is not a database");
  EXPECT_EQ(metadata(dir_.path().string()).error_message(), "Could not open MBTiles file: not a regular file");
}

TEST_F(Mbtiles, NoticesAReplacedOrDeletedFile) {
  const auto path = dir_ / "live.mbtiles";
  make_mbtiles(path, "INSERT INTO tiles VALUES (0, 0, 0, x'01');");
  EXPECT_EQ(tile(path, 0, 0, 0).json_text, "[1]");

  const auto next = dir_ / "next.mbtiles";
  make_mbtiles(next, "INSERT INTO metadata VALUES ('scheme', 'xyz'), ('name', 'Next');"
                     "INSERT INTO tiles VALUES (1, 0, 1, x'02');");
  std::filesystem::rename(next, path);
  EXPECT_EQ(tile(path, 1, 0, 1).json_text, "[2]");  // the new file's xyz scheme
  EXPECT_EQ(testing::json_of(metadata(path))["name"], "Next");

  std::filesystem::remove(path);
  EXPECT_EQ(tile(path, 1, 0, 1).error_message(), "The selected MBTiles file does not exist");
}

TEST_F(Mbtiles, NoticesASchemeChangedWhileTheFileStaysTheSame) {
  // In WAL mode a change lands in the -wal file; the database file itself
  // keeps its size and times, yet the next tile read must use the new scheme.
  const auto path = dir_ / "wal.mbtiles";
  make_mbtiles(path, "PRAGMA journal_mode=WAL; INSERT INTO metadata VALUES ('scheme', 'tms');"
                     "INSERT INTO tiles VALUES (1, 0, 0, x'0a'), (1, 0, 1, x'0b');");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr);

  EXPECT_EQ(tile(path, 1, 0, 0).json_text, "[11]");  // tms: row 1
  ASSERT_EQ(sqlite3_exec(writer, "UPDATE metadata SET value = 'xyz' WHERE name = 'scheme';", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(tile(path, 1, 0, 0).json_text, "[10]");  // xyz: row 0
  ASSERT_EQ(sqlite3_exec(writer, "UPDATE metadata SET value = 'tms' WHERE name = 'scheme';", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(tile(path, 1, 0, 3).json_text, "[]");  // flipped row beyond the level, with the scheme read again
  EXPECT_EQ(tile(path, 1, 0, 0).json_text, "[11]");
  sqlite3_close(writer);
}

// Busy loops in processes of their own, two on every core, for as long as
// it lives: a machine busy with other work.
class BusyMachine {
 public:
  BusyMachine() {
    const unsigned loops = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < loops; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        volatile std::uint64_t spin = 0;
        for (;;) {
          spin = spin + 1;
        }
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~BusyMachine() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

 private:
  std::vector<pid_t> children_;
};

constexpr std::int64_t kNearTileCap = 15 << 20;
constexpr std::int64_t kNearValueCap = 3'800'000;

// A tile set in WAL mode whose rows are all still in its write-ahead log, with
// no index of the log beside it: a reader must first read the whole log. It
// holds a tile of kNearTileCap bytes and a json value of kNearValueCap bytes
// naming a source layer, and `padding` bytes more in the log.
void make_logged_tile_set(const std::string& path, std::int64_t padding) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  const std::string pad = std::to_string(kNearValueCap - 40);
  const std::string script =
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
      "CREATE TABLE metadata (name TEXT, value TEXT);"
      "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
      "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);"
      "INSERT INTO metadata VALUES ('json', '{\"vector_layers\":[{\"id\":\"roads\"}],\"pad\":\"' || "
      "substr(hex(zeroblob(" + pad + ")), 1, " + pad + ") || '\"}');"
      "INSERT INTO tiles VALUES (0, 0, 0, CAST(x'89504E47' || randomblob(" + std::to_string(kNearTileCap - 4) +
      ") AS BLOB));"
      "CREATE TABLE padding (data BLOB);"
      "INSERT INTO padding VALUES (zeroblob(" + std::to_string(padding) + "));";
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  std::filesystem::remove(path + "-shm");
  ASSERT_GT(std::filesystem::file_size(path + "-wal"), static_cast<std::uintmax_t>(kNearTileCap + padding));
}

// A tile and a metadata value each just under its cap, the tile set's rows
// in a write-ahead log of some 20 MiB, on a machine busy on every core: each
// call is answered off the calling (window's) thread, and never refused for
// the time the busy machine makes it take.
TEST_F(Mbtiles, ValuesNearTheirCapsAreReadOffTheWindowsThreadOnABusyMachine) {
  const auto path = dir_ / "large.mbtiles";
  make_logged_tile_set(path, 0);
  BusyMachine busy;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto tile = harness_.invoke("read_mbtiles_tile", Json{{"path", path}, {"z", 0}, {"x", 0}, {"y", 0}});
    EXPECT_FALSE(tile.answered_on_return());
    auto tile_reply = tile.wait();
    EXPECT_FALSE(tile.answered_on_calling_thread());
    ASSERT_TRUE(tile_reply.ok()) << tile_reply.error_message();
    EXPECT_EQ(tile_reply.bytes.size(), static_cast<std::size_t>(kNearTileCap));

    auto described = harness_.invoke("read_mbtiles_metadata", Json{{"path", path}});
    EXPECT_FALSE(described.answered_on_return());
    auto metadata_reply = described.wait();
    EXPECT_FALSE(described.answered_on_calling_thread());
    ASSERT_TRUE(metadata_reply.ok()) << metadata_reply.error_message();
    EXPECT_EQ(testing::json_of(metadata_reply)["sourceLayers"], Json::array({"roads"}));
  }
}

// A write-ahead log over its cap is refused before SQLite reads it, by both
// commands, whether the file was open before the log grew or not.
TEST_F(Mbtiles, AnOversizedWriteAheadLogIsRefusedBeforeItIsRead) {
  const auto path = dir_ / "logged.mbtiles";
  make_logged_tile_set(path, kMaxWalBytes);
  for (const char* command : {"read_mbtiles_metadata", "read_mbtiles_tile"}) {
    auto reply = harness_.call(command, Json{{"path", path}, {"z", 0}, {"x", 0}, {"y", 0}});
    EXPECT_EQ(reply.error_message(), kMbtilesWalTooLarge) << command;
  }
  // Open with a small log first, then the log grows past the cap.
  const auto growing = dir_ / "growing.mbtiles";
  make_mbtiles(growing, "PRAGMA journal_mode=WAL; INSERT INTO tiles VALUES (0, 0, 0, x'07');");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(growing.c_str(), &writer), SQLITE_OK);
  sqlite3_db_config(writer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);  // nothing written twice
  sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr);
  EXPECT_EQ(tile(growing, 0, 0, 0).json_text, "[7]");
  const std::string grow = "CREATE TABLE padding (data BLOB); INSERT INTO padding VALUES (zeroblob(" +
                           std::to_string(kMaxWalBytes) + "));";
  ASSERT_EQ(sqlite3_exec(writer, grow.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(tile(growing, 0, 0, 0).error_message(), kMbtilesWalTooLarge);
  sqlite3_close(writer);
}

TEST(MbtilesPieces, ParseZoom) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"3", 3}, {"+3", 3}, {"-2", -2}, {"0012", 12}, {" 3", std::nullopt}, {"3 ", std::nullopt},
      {"+-3", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"1.0", std::nullopt}, {"0x10", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_zoom(text), expected) << text;
}

TEST(MbtilesPieces, ParseNumberList) {
  const std::pair<const char*, std::vector<double>> cases[] = {
      {"1, x, 2,3,4", {1, 2, 3, 4}},
      {" +1.5 ,\t2e3 , -0.25", {1.5, 2000, -0.25}},
      {"+-1,--2,1.2.3,,", {}},
      {"", {}},
      {".5,5.", {0.5, 5}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_number_list(text), expected) << text;
  auto special = parse_number_list("inf, -infinity, NaN");
  ASSERT_EQ(special.size(), 3u);
  EXPECT_TRUE(std::isinf(special[0]) && std::isinf(special[1]) && std::isnan(special[2]));
}

TEST(MbtilesPieces, StoredTileRow) {
  using Row = std::optional<std::int64_t>;
  struct Case {
    const char* scheme;
    std::uint32_t z, y;
    Row row;
  };
  const Case cases[] = {
      {"tms", 1, 0, 1},
      {"tms", 1, 5, std::nullopt},
      {"", 0, 0, 0},
      {"xyz", 3, 2, 2},
      {"xyz", 4000000000u, 4294967295u, 4294967295},
      {"tms", 32, 4294967295u, 0},
      {"tms", 63, 0, INT64_MAX},
      {"tms", 63, 4294967295u, INT64_MAX - 4294967295},
      {"XYZ", 1, 0, 1},  // the scheme is compared lower-cased by the caller
  };
  for (const auto& c : cases) {
    auto row = stored_tile_row(c.scheme, c.z, c.y);
    ASSERT_TRUE(row) << c.scheme << " " << c.z;
    EXPECT_EQ(*row, c.row) << c.scheme << " " << c.z << " " << c.y;
  }
  EXPECT_EQ(stored_tile_row("tms", 64, 0).error(), "Tile zoom level is too large");
  EXPECT_EQ(stored_tile_row("", 4294967295u, 0).error(), "Tile zoom level is too large");
}

}  // namespace
}  // namespace quillmor::local
