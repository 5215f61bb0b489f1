// CPU time per call of `read_mbtiles_tile` through the command path (the
// framework's routing, argument reading, the open-file cache, the row flip,
// inflation, the raw byte answer) against two readers of the same tiles in
// the same run: the reference the command must meet, a prepared SQLite read
// followed by the same inflation into a buffer of its own, and
// the bare prepared read (bind, step, copy the blob) beside it. Three tile
// sets: small PNG tiles, 12 KB PNG tiles and gzip-compressed vector tiles.
// The path is synchronous, so each side is timed in the calling thread's CPU
// time; the sides take turns in batches of 2,000 calls, nine rounds, and the
// figures are medians with their spread. The last line prints the ratios for
// the 12 KB PNG tiles.
#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <zlib.h>

#include "app/harness.h"
#include "local/mbtiles_tile_data.h"
#include "bench_stats.h"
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
    // Removed with the files (over 100 MB) when the program ends, by
    // std::exit too, which destroys static objects.
    static const struct Fixtures {
      fs::path folder = app::Harness::temporary_root();
      ~Fixtures() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
      }
    } fixtures;
    for (auto& set : made) make_tile_set(set, fixtures.folder);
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

constexpr int kCalls = 2000;  // calls per timed batch
constexpr int kRepeats = 9;   // batches per side and tile set

// The CPU time of the calling thread: every side runs synchronously on it, so
// this leaves out whatever else the shared machine is doing.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One side of the comparison: renders the walk's next tile per call.
class Side {
 public:
  virtual ~Side() = default;
  virtual void call(std::uint32_t x, std::uint32_t y) = 0;
};

class CommandPath : public Side {
 public:
  CommandPath(app::Harness& harness, const TileSet& set) : harness_(harness), set_(set) {}
  void call(std::uint32_t x, std::uint32_t y) override {
    // What the IPC scheme hands the framework for one call: routing, the
    // command table, argument reading, the body, the answer.
    shell::CommandCall call;
    call.command = "read_mbtiles_tile";
    call.body = core::Json{{"path", set_.path}, {"z", kZoom}, {"x", x}, {"y", y}};
    call.webview.label = "main";
    call.webview.origin = std::string(config::kAppOrigin);
    shell::CommandReply reply;
    call.resolver = shell::Resolver([&reply](shell::CommandReply answer) { reply = std::move(answer); });
    harness_.builder().dispatch(std::move(call));
    if (reply.kind != shell::CommandReply::Kind::Raw || reply.bytes.empty()) {
      std::fprintf(stderr, "read_mbtiles_tile: %s\n", reply.error_message().c_str());
      std::exit(1);
    }
    sink_ += reply.bytes.size();
  }

 private:
  app::Harness& harness_;
  const TileSet& set_;
  std::size_t sink_ = 0;
};

// A prepared read of the walk's tiles; `use` gets each stored blob in place.
class PreparedRead : public Side {
 public:
  PreparedRead(const TileSet& set, std::function<std::size_t(core::ByteView)> use) : use_(std::move(use)) {
    sqlite3_open_v2(set.path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_prepare_v2(db_, "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3",
                       -1, &stmt_, nullptr);
  }
  ~PreparedRead() override {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  void call(std::uint32_t x, std::uint32_t y) override {
    sqlite3_bind_int64(stmt_, 1, kZoom);
    sqlite3_bind_int64(stmt_, 2, x);
    sqlite3_bind_int64(stmt_, 3, (1 << kZoom) - 1 - static_cast<std::int64_t>(y));
    if (sqlite3_step(stmt_) != SQLITE_ROW) {
      std::fprintf(stderr, "no tile\n");
      std::exit(1);
    }
    sink_ += use_(core::ByteView(static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, 0)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt_, 0))));
    sqlite3_reset(stmt_);
  }

 private:
  std::function<std::size_t(core::ByteView)> use_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::size_t sink_ = 0;
};

// The reference: what the command's answer takes without the framework
// around it: the read, the same inflation, the bytes in a buffer of their own.
std::size_t read_inflate(core::ByteView stored) {
  auto inflated = local::inflate_tile(stored);
  if (!inflated) {
    std::fprintf(stderr, "%s\n", inflated.error().c_str());
    std::exit(1);
  }
  return *inflated ? (*inflated)->size() : core::Bytes(stored.begin(), stored.end()).size();
}

// The bare read: the blob copied out, nothing more.
std::size_t bare_read(core::ByteView stored) { return core::Bytes(stored.begin(), stored.end()).size(); }

// Microseconds of CPU per call over one batch of the walk.
double batch_us(Side& side) {
  TileWalk walk;
  double before = thread_cpu_seconds();
  for (int i = 0; i < kCalls; ++i) {
    auto [x, y] = walk.next();
    side.call(x, y);
  }
  return (thread_cpu_seconds() - before) * 1e6 / kCalls;
}

}  // namespace

int main() {
  app::Harness harness;
  std::printf("CPU time per call of the calling thread, median [lowest–highest] of %d interleaved batches of %d "
              "calls; ratio = reference ÷ command in the same round\n",
              kRepeats, kCalls);
  std::string last;
  for (std::size_t s = 0; s < tile_sets().size(); ++s) {
    const auto& set = tile_sets()[s];
    CommandPath command(harness, set);
    PreparedRead reference(set, read_inflate);
    PreparedRead bare(set, bare_read);
    std::array<Side*, 3> sides{&command, &reference, &bare};
    for (Side* side : sides) batch_us(*side);  // warm-up: caches, the open-file cache
    std::array<std::vector<double>, 3> us;
    std::vector<double> reference_ratio, bare_ratio;
    for (int r = 0; r < kRepeats; ++r) {
      // The order turns each round, so no side always follows another.
      std::array<double, 3> round{};
      for (int k = 0; k < 3; ++k) {
        int i = (k + r) % 3;
        round[static_cast<std::size_t>(i)] = batch_us(*sides[static_cast<std::size_t>(i)]);
      }
      for (std::size_t i = 0; i < 3; ++i) us[i].push_back(round[i]);
      reference_ratio.push_back(round[1] / round[0]);
      bare_ratio.push_back(round[2] / round[0]);
    }
    std::printf("%s: read_mbtiles_tile %s µs; reference (read + inflation) %s µs; bare read %s µs\n",
                set.name.c_str(), bench::format_spread(us[0], "%.2f").c_str(),
                bench::format_spread(us[1], "%.2f").c_str(), bench::format_spread(us[2], "%.2f").c_str());
    std::string line = set.name + ": ratio reference/read_mbtiles_tile " + bench::format_spread(reference_ratio) +
                       "; bare read/read_mbtiles_tile " + bench::format_spread(bare_ratio);
    if (s == 1) last = line;
    else std::printf("%s\n", line.c_str());
  }
  std::printf("%s\n", last.c_str());
  return 0;
}
