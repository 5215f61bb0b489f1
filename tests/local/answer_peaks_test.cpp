// The memory a command takes while it answers, against the size of the file
// it reads: an answer written as JSON text of byte values or of escapes, or a
// file built into a whole document, took four to ten times the file; each
// command stays within about twice it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <string>

#include "local_test_support.h"

namespace quillmor::local {
namespace {

using core::Json;
using testing::TempDir;

constexpr std::uint64_t kFileBytes = std::uint64_t{32} << 20;
// A large tile, read well within a statement's time even on a busy machine.
constexpr std::uint64_t kTileBytes = std::uint64_t{4} << 20;

// A field of /proc/self/status, in bytes.
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// Starts counting the peak afresh at what the process holds now.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

void write_bytes(const std::string& path, std::uint64_t size, char byte) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, byte);
  for (std::uint64_t written = 0; written < size; written += block.size()) out << block;
}

// A FeatureCollection of about `size` bytes of small point features.
void write_collection(const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  out << R"({"type":"FeatureCollection","features":[)";
  const std::string feature =
      R"({"type":"Feature","properties":{"n":1},"geometry":{"type":"Point","coordinates":[1.5,2.5]}})";
  for (std::uint64_t written = 0; written < size; written += feature.size() + 1)
    out << (written ? "," : "") << feature;
  out << "]}";
}

void write_tile_set(const std::string& path, std::uint64_t tile_size) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE metadata (name TEXT, value TEXT);"
                         "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (0, 0, 0, ?1)", -1, &insert, nullptr);
  const std::string tile(tile_size, '\xFF');
  sqlite3_bind_blob(insert, 1, tile.data(), static_cast<int>(tile.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

struct PeakCase {
  const char* name;
  std::uint64_t size;  // of the file read
  std::function<void(const TempDir&)> make;
  const char* command;
  std::function<Json(const TempDir&)> args;
};

void PrintTo(const PeakCase& c, std::ostream* os) { *os << c.name; }

const PeakCase kCases[] = {
    // NUL bytes are valid UTF-8, and six bytes each as a JSON escape.
    {"project_of_nul_bytes", kFileBytes, [](const TempDir& dir) { write_bytes(dir / "nul.quillmor", kFileBytes, '\0'); },
     "read_project_file", [](const TempDir& dir) { return Json{{"path", dir / "nul.quillmor"}}; }},
    // 255 is four characters as a JSON byte value.
    {"shapefile_sidecar", kFileBytes, [](const TempDir& dir) {
       write_bytes(dir / "roads.shp", 100, '\x01');
       write_bytes(dir / "roads.dbf", kFileBytes, '\xFF');
     },
     "read_shapefile_siblings", [](const TempDir& dir) { return Json{{"path", dir / "roads.shp"}}; }},
    {"mbtiles_tile", kTileBytes, [](const TempDir& dir) { write_tile_set(dir / "big.mbtiles", kTileBytes); },
     "read_mbtiles_tile",
     [](const TempDir& dir) { return Json{{"path", dir / "big.mbtiles"}, {"z", 0}, {"x", 0}, {"y", 0}}; }},
    // Saving over a large file checks it without building its document.
    {"geojson_save_over_a_large_file", kFileBytes, [](const TempDir& dir) { write_collection(dir / "big.geojson", kFileBytes); },
     "write_local_geojson_file", [](const TempDir& dir) {
       return Json{{"path", dir / "big.geojson"}, {"contents", R"({"type":"FeatureCollection","features":[]})"}};
     }},
};

class AnswerPeaks : public ::testing::TestWithParam<PeakCase> {};

TEST_P(AnswerPeaks, StayWithinAboutTwiceTheFile) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed blocks aside (up to 256 MiB) to catch late
  // uses, so the peak counts every buffer the command ever let go of.
  GTEST_SKIP() << "the memory peak means nothing under AddressSanitizer";
#endif
  const auto& c = GetParam();
  TempDir dir;
  c.make(dir);
  app::Harness harness;
  const auto args = c.args(dir);
  ASSERT_TRUE(reset_peak()) << "the peak memory cannot be reset here";
  const auto before = status_bytes("VmHWM");
  auto reply = harness.call(c.command, args);
  const auto peak = status_bytes("VmHWM") - before;
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_LT(peak, c.size * 5 / 2 + (std::uint64_t{8} << 20)) << "peak " << (peak >> 20) << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerPeaks, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quillmor::local
