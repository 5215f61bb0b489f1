// Tiles per second of `read_mbtiles_tile` through the command path (the
// framework's routing, argument reading, the open-file cache, the row flip,
// inflation, the JSON array of byte values) against two readers of the same
// tiles in the same run: the reference the command must meet, a prepared
// SQLite read followed by the same inflation and the same JSON byte array, and
// the bare prepared read (bind, step, copy the blob) beside it. Three tile
// sets: small PNG tiles, 12 KB PNG tiles and gzip-compressed vector tiles.
// The last line prints the ratios for the 12 KB PNG tiles.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zlib.h>

#include "app/harness.h"
#include "core/json_writer.h"
#include "local/mbtiles_tile_data.h"
#include "recording_reporter.h"
#include "support/deflate.h"

namespace {

using namespace quillmor;
namespace fs = std::filesystem;

constexpr int kZoom = 6;  // 64 x 64 tiles

struct TileSet {
  std::string name;
  std::size_t tile_size;
  bool gzip;
  std::string path;
};

core::Bytes tile_bytes(std::mt19937& random, std::size_t size, bool gzip) {
  core::Bytes bytes(size);
  // Half random, half repeated: compresses about as map tiles do.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = i % 2 ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(i / 64);
  if (!gzip) {
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::copy(std::begin(png), std::end(png), bytes.begin());
    return bytes;
  }
  return test_support::deflated(bytes, true, 6);
}

void make_tile_set(TileSet& set, const fs::path& folder) {
  set.path = (folder / (set.name + ".mbtiles")).string();
  sqlite3* db = nullptr;
  sqlite3_open(set.path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE metadata (name TEXT, value TEXT);"
               "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
               "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);"
               "INSERT INTO metadata VALUES ('name', 'bench'), ('format', 'png');"
               "BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr);
  std::mt19937 random(7);
  for (int x = 0; x < (1 << kZoom); ++x) {
    for (int y = 0; y < (1 << kZoom); ++y) {
      auto data = tile_bytes(random, set.tile_size, set.gzip);
      sqlite3_bind_int(insert, 1, kZoom);
      sqlite3_bind_int(insert, 2, x);
      sqlite3_bind_int(insert, 3, y);
      sqlite3_bind_blob(insert, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

std::vector<TileSet>& tile_sets() {
  static std::vector<TileSet> sets = [] {
    std::vector<TileSet> made = {{"png_500b", 500, false, {}}, {"png_12kb", 12 * 1024, false, {}},
                                 {"gzip_vector_16kb", 16 * 1024, true, {}}};
    static const fs::path folder = app::Harness::temporary_root();
    for (auto& set : made) make_tile_set(set, folder);
    return made;
  }();
  return sets;
}

// The same pseudo-random walk over all tiles for both readers.
struct TileWalk {
  std::mt19937 random{11};
  std::pair<std::uint32_t, std::uint32_t> next() {
    return {static_cast<std::uint32_t>(random() % (1 << kZoom)), static_cast<std::uint32_t>(random() % (1 << kZoom))};
  }
};

void CommandPath(benchmark::State& state) {
  const auto& set = tile_sets()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(set.name);
  app::Harness harness;
  TileWalk walk;
  shell::CommandReply reply;
  for (auto _ : state) {
    auto [x, y] = walk.next();
    // What the IPC scheme hands the framework for one call: routing, the
    // command table, argument reading, the body, the answer.
    shell::CommandCall call;
    call.command = "read_mbtiles_tile";
    call.body = core::Json{{"path", set.path}, {"z", kZoom}, {"x", x}, {"y", y}};
    call.webview.label = "main";
    call.webview.origin = std::string(config::kAppOrigin);
    call.resolver = shell::Resolver([&reply](shell::CommandReply answer) { reply = std::move(answer); });
    harness.builder().dispatch(std::move(call));
    if (!reply.ok() || reply.json_text.size() < 3) state.SkipWithError(reply.error_message().c_str());
    benchmark::DoNotOptimize(reply.json_text.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// A prepared read of the walk's tiles; `use` gets each stored blob in place.
template <class Use>
void prepared_read(benchmark::State& state, Use use) {
  const auto& set = tile_sets()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(set.name);
  sqlite3* db = nullptr;
  sqlite3_open_v2(set.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3",
                     -1, &stmt, nullptr);
  TileWalk walk;
  for (auto _ : state) {
    auto [x, y] = walk.next();
    sqlite3_bind_int64(stmt, 1, kZoom);
    sqlite3_bind_int64(stmt, 2, x);
    sqlite3_bind_int64(stmt, 3, (1 << kZoom) - 1 - static_cast<std::int64_t>(y));
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("no tile");
    use(state, core::ByteView(static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0)),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// The reference: what the command's answer takes without the framework
// around it: the read, the same inflation and the same JSON byte array.
void ReadInflateJson(benchmark::State& state) {
  prepared_read(state, [](benchmark::State& s, core::ByteView stored) {
    auto inflated = local::inflate_tile(stored);
    if (!inflated) return s.SkipWithError(inflated.error().c_str());
    auto json = core::byte_array_json(*inflated ? core::ByteView(**inflated) : stored);
    benchmark::DoNotOptimize(json.data());
  });
}

// The bare read: the blob copied out, nothing more.
void RawPreparedRead(benchmark::State& state) {
  prepared_read(state, [](benchmark::State&, core::ByteView stored) {
    core::Bytes bytes(stored.begin(), stored.end());
    benchmark::DoNotOptimize(bytes.data());
  });
}

BENCHMARK(CommandPath)->DenseRange(0, 2)->MinTime(0.5);
BENCHMARK(ReadInflateJson)->DenseRange(0, 2)->MinTime(0.5);
BENCHMARK(RawPreparedRead)->DenseRange(0, 2)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::string last;
  for (std::size_t i = 0; i < tile_sets().size(); ++i) {
    const auto suffix = "/" + std::to_string(i) + "/min_time:0.500";
    const double command = reporter.time_of("CommandPath" + suffix);
    const double reference = reporter.time_of("ReadInflateJson" + suffix);
    const double raw = reporter.time_of("RawPreparedRead" + suffix);
    char line[320];
    if (command > 0 && reference > 0 && raw > 0)
      std::snprintf(line, sizeof line,
                    "%s: read_mbtiles_tile %.0f tiles/s; reference (read + inflation + JSON array) %.0f tiles/s, "
                    "ratio %.2f; bare read %.0f tiles/s, ratio %.2f",
                    tile_sets()[i].name.c_str(), 1e9 / command, 1e9 / reference, reference / command, 1e9 / raw,
                    raw / command);
    else
      std::snprintf(line, sizeof line, "%s: ratio n/a (a benchmark was filtered out)", tile_sets()[i].name.c_str());
    if (i == 1) last = line;
    else std::printf("%s\n", line);
  }
  std::printf("%s\n", last.c_str());
  return 0;
}
