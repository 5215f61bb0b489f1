// Tiles per second of `postgis_tiles_tile` through the command path (routing,
// argument reading, the pool, the plan cache, the plan's tile SQL, the raw
// byte answer) against the very same SQL text run as a prepared statement
// through plain libpq, in binary, over the seeded tables
// (bench/postgis_seed.sh: 1M points, 100k polygons, 200k lines) in the test
// cluster. Two more sets time tables in a national grid at zoom 14 against
// the query a spatial index serves at its best: the tile's box transformed
// into the table's SRID, no guard, no growth. The program grows that box
// by the plan's reach (how far a row's straight edges, drawn straight in
// Web Mercator, stray from them in the grid): nothing for the table of
// points (1M in EPSG:2056), the bend of its longest edge for the table of
// lines (200k short lines and one straight line of 340 km, the longest edge
// a table is likely to hold); its answers differ from the reference's
// where the reference loses that line. A third, 300k polygons there, is
// timed the same way; each projected table's plan time is printed first.
// With --measure-limit MS the command side runs under that statement time
// limit, which the row-by-row extent of a big table outlasts: its plan is
// then measured through the table's index.
//
// Fair by construction:
// - the reference's connections are opened, prepared and warmed before any
//   timing, as the command's pool connections are;
// - both sides run with the same `plan_cache_mode` (custom plans), so neither
//   is held back by a plan the other does not use; the light tiles are also
//   timed in the program's own mode (`auto`: the server's default), both
//   sides again alike;
// - the command's arguments are made before the timing, as the reference's
//   tile numbers are: the page's bodies reach the command table decoded;
// - light (z11-14), mid (z8-10) and heavy (z5-7) tiles are timed apart, so a
//   few slow tiles do not hide the per-call cost;
// - the sides take turns over slices of 60 tiles within each repeat (the
//   order alternates), five repeats by default, and each row gives the median
//   ratio with its spread;
// - the answers are compared byte for byte first, on connections without
//   parallel workers (whose merge order can change a big tile's bytes), on
//   the tiles the database answers the same way twice.
// Each row also gives the load average when it was measured, each side's
// CPU time, context switches and futex calls per tile (the whole process),
// and a do-nothing command's per-call cost, back to back and once every
// 0.5 ms; that command runs on the tile's own path (an asynchronous command
// started on a runtime worker).
// The last line gives the light and heavy ratios at 1 and 4 clients (the
// pool holds four connections; the 16-client row is shown, not summarised).
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/harness.h"
#include "bench_stats.h"
#include "postgis_tiles/plan_cache.h"
#include "postgis_tiles/postgis_pool.h"
#include "postgis_tiles/postgis_tiles.h"
#include "postgis_tiles/tile_commands.h"
#include "process_counters.h"
#include "runtime/runtime.h"

namespace {

using namespace quillmor;
using Clock = std::chrono::steady_clock;

const char* const kTables[] = {"points", "polygons", "lines", "points_2056", "lines_2056", "polygons_2056"};
constexpr int kTableCount = 6;
constexpr int kProjected = 3;
constexpr int kProjectedLines = 4;
constexpr int kProjectedPolygons = 5;
// The reference for the projected table: its rows found through the tile's
// box (with the filter margin) transformed into its SRID.
constexpr char kProjectedReference[] =
    "SELECT ST_AsMVT(tile.*, 'points_2056', 4096, '__quillmor_mvt_geom', 'id') FROM (SELECT id, name, rank, "
    "ST_AsMVTGeom(ST_Transform(geom, 3857), ST_TileEnvelope($1, $2, $3), 4096, 64, true) AS __quillmor_mvt_geom "
    "FROM quillmor_bench.points_2056 WHERE geom && ST_Transform(ST_Expand(ST_TileEnvelope($1, $2, $3), $4), 2056)) "
    "AS tile WHERE __quillmor_mvt_geom IS NOT NULL";
constexpr char kProjectedLinesReference[] =
    "SELECT ST_AsMVT(tile.*, 'lines_2056', 4096, '__quillmor_mvt_geom', 'id') FROM (SELECT id, road, "
    "ST_AsMVTGeom(ST_Transform(geom, 3857), ST_TileEnvelope($1, $2, $3), 4096, 64, true) AS __quillmor_mvt_geom "
    "FROM quillmor_bench.lines_2056 WHERE geom && ST_Transform(ST_Expand(ST_TileEnvelope($1, $2, $3), $4), 2056)) "
    "AS tile WHERE __quillmor_mvt_geom IS NOT NULL";
constexpr char kProjectedPolygonsReference[] =
    "SELECT ST_AsMVT(tile.*, 'polygons_2056', 4096, '__quillmor_mvt_geom', 'id') FROM (SELECT id, kind, "
    "ST_AsMVTGeom(ST_Transform(geom, 3857), ST_TileEnvelope($1, $2, $3), 4096, 64, true) AS __quillmor_mvt_geom "
    "FROM quillmor_bench.polygons_2056 WHERE geom && ST_Transform(ST_Expand(ST_TileEnvelope($1, $2, $3), $4), 2056)) "
    "AS tile WHERE __quillmor_mvt_geom IS NOT NULL";
constexpr int kClientCounts[] = {1, 4, 16};
constexpr int kMaxClients = 16;

struct Tile {
  int table;
  std::uint32_t z, x, y;
};

struct TileSet {
  const char* name;
  std::uint32_t min_zoom, max_zoom;
  int count;
  std::vector<Tile> tiles;
  // Where the tiles lie, and of which table (-1: the first three in turn).
  double west = -10, east = 30, south = 35, north = 60;
  int table = -1;
};

// The same list on every run: distinct tiles over positions inside the
// data's box, zooms and tables taken in turn.
std::vector<Tile> tile_list(const TileSet& set) {
  const std::uint32_t min_zoom = set.min_zoom, max_zoom = set.max_zoom;
  const int count = set.count;
  std::mt19937 random(2026 + min_zoom);
  std::uniform_real_distribution<double> lon(set.west, set.east), lat(set.south, set.north);
  std::vector<Tile> tiles;
  std::set<std::array<std::uint32_t, 3>> seen;
  for (std::uint32_t i = 0; static_cast<int>(tiles.size()) < count; ++i) {
    std::uint32_t z = min_zoom + i % (max_zoom - min_zoom + 1);
    double n = std::ldexp(1.0, static_cast<int>(z));
    double phi = lat(random) * std::numbers::pi / 180;
    double x = (lon(random) + 180) / 360 * n;
    double y = (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / std::numbers::pi) / 2 * n;
    Tile tile{set.table < 0 ? static_cast<int>(tiles.size() % 3) : set.table, z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    if (seen.insert({z, tile.x, tile.y}).second) tiles.push_back(tile);
  }
  return tiles;
}

std::map<std::string, std::string> cluster_env() {
  const char* named = std::getenv("QUILLMOR_PG_TEST_ENV");
  std::ifstream file(named && *named ? named : "/tmp/quillmor-pg-test/cluster.env");
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(file, line);)
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

// Client threads kept for the whole benchmark and shared by both sides, so
// neither pays for starting threads inside its timing.
class ClientThreads {
 public:
  explicit ClientThreads(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~ClientThreads() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    start_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // Runs `work(client)` on the first `clients` threads; the wall time from
  // the start signal until the last one is done.
  double run(int clients, std::function<void(int)> work) {
    std::unique_lock lock(mutex_);
    work_ = std::move(work);
    active_ = clients;
    remaining_ = clients;
    ++generation_;
    auto started = Clock::now();
    start_.notify_all();
    done_.wait(lock, [&] { return remaining_ == 0; });
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

 private:
  void loop(int index) {
    std::uint64_t seen = 0;
    for (;;) {
      std::function<void(int)>* work;
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return closing_ || generation_ != seen; });
        if (closing_) return;
        seen = generation_;
        if (index >= active_) continue;
        work = &work_;
      }
      (*work)(index);
      std::lock_guard lock(mutex_);
      if (--remaining_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::function<void(int)> work_;
  std::uint64_t generation_ = 0;
  int active_ = 0, remaining_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

bench::ProcessCounters* g_counters = nullptr;

// One timed pass of one side over one tile set.
struct Pass {
  double seconds = 0;
  bench::ProcessCounts spent;
  std::vector<std::string> answers;

  // Adds the time and counts of another pass (its answers are not kept).
  Pass& operator+=(const Pass& other) {
    seconds += other.seconds;
    spent.cpu_seconds += other.spent.cpu_seconds;
    spent.switches += other.spent.switches;
    if (other.spent.futex_calls) spent.futex_calls = spent.futex_calls.value_or(0) + *other.spent.futex_calls;
    return *this;
  }
};

// Tiles a side renders before the other takes its turn.
constexpr std::size_t kSliceTiles = 60;

// Renders `tiles` with `clients` threads taking the next tile in turn.
template <class RenderOne>
Pass timed_pass(ClientThreads& threads, const std::vector<Tile>& tiles, int clients, RenderOne render_one) {
  Pass pass;
  pass.answers.resize(tiles.size());
  std::atomic<std::size_t> next{0};
  auto before = g_counters->now();
  pass.seconds = threads.run(clients, [&](int client) {
    for (std::size_t i; (i = next++) < tiles.size();) render_one(client, i, tiles[i], pass.answers[i]);
  });
  pass.spent = g_counters->now() - before;
  return pass;
}

// The one-minute load average now, as /proc/loadavg gives it.
std::string load_now() {
  std::ifstream load("/proc/loadavg");
  std::string one;
  load >> one;
  return one.empty() ? "?" : one;
}

// The reference: one libpq connection per client thread, opened, prepared
// and warmed before the timing starts.
class RawLibpq {
 public:
  RawLibpq(const std::string& conninfo, const std::array<std::string, kTableCount>& sql) {
    for (int c = 0; c < kMaxClients; ++c) {
      PGconn* conn = PQconnectdb(conninfo.c_str());
      if (PQstatus(conn) != CONNECTION_OK) fail(PQerrorMessage(conn));
      const Oid types[] = {23, 23, 23, 701};
      for (int t = 0; t < kTableCount; ++t) {
        PGresult* prepared = PQprepare(conn, kTables[t], sql[static_cast<std::size_t>(t)].c_str(), 4, types);
        if (PQresultStatus(prepared) != PGRES_COMMAND_OK) fail(PQresultErrorMessage(prepared));
        PQclear(prepared);
      }
      conns_.push_back(conn);
    }
  }
  ~RawLibpq() {
    for (PGconn* conn : conns_) PQfinish(conn);
  }

  void render(int client, const Tile& tile, std::string& answer) const {
    std::string z = std::to_string(tile.z), x = std::to_string(tile.x), y = std::to_string(tile.y);
    char m[64];
    std::snprintf(m, sizeof m, "%.17g", postgis_tiles::tile_margin(tile.z));
    const char* values[] = {z.c_str(), x.c_str(), y.c_str(), m};
    PGresult* result =
        PQexecPrepared(conns_[static_cast<std::size_t>(client)], kTables[tile.table], 4, values, nullptr, nullptr, 1);
    if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) fail(PQresultErrorMessage(result));
    if (!PQgetisnull(result, 0, 0)) answer.assign(PQgetvalue(result, 0, 0), static_cast<std::size_t>(PQgetlength(result, 0, 0)));
    PQclear(result);
  }

 private:
  [[noreturn]] static void fail(const char* message) {
    std::fprintf(stderr, "raw libpq: %s", message);
    std::exit(1);
  }
  std::vector<PGconn*> conns_;
};

class CommandPath {
 public:
  CommandPath(app::Harness& harness, std::string connection) : harness_(harness), connection_(std::move(connection)) {}

  // The calls' arguments, made before the timing: the page's bodies reach
  // the command table already decoded (ipc_roundtrip_bench times that), as
  // the reference's tile numbers are ready before its timing.
  void prepare(const std::vector<Tile>& tiles) {
    args_.clear();
    for (const Tile& tile : tiles) {
      core::Json source{{"connection", connection_}, {"schema", "quillmor_bench"}, {"table", kTables[tile.table]},
                        {"geometryColumn", "geom"}};
      args_.push_back(core::Json{{"source", std::move(source)}, {"z", tile.z}, {"x", tile.x}, {"y", tile.y}});
    }
  }

  void render(int, std::size_t index, std::string& answer) {
    shell::CommandReply reply =
        harness_.invoke("postgis_tiles_tile", std::move(args_[index])).wait(std::chrono::seconds(300));
    if (reply.kind != shell::CommandReply::Kind::Raw) {
      std::fprintf(stderr, "postgis_tiles_tile: %s\n", reply.error_message().c_str());
      std::exit(1);
    }
    // One block copy, as the reference makes from its result.
    answer.assign(reinterpret_cast<const char*>(reply.bytes.data()), reply.bytes.size());
  }

 private:
  app::Harness& harness_;
  std::string connection_;
  std::vector<core::Json> args_;
};

// Per-tile figures of one side over the repeats.
struct SideFigures {
  std::vector<double> rate, cpu_ms, switches, futex;
  void add(const Pass& pass, std::size_t tiles) {
    double n = static_cast<double>(tiles);
    rate.push_back(n / pass.seconds);
    cpu_ms.push_back(pass.spent.cpu_seconds * 1000 / n);
    switches.push_back(pass.spent.switches / n);
    if (pass.spent.futex_calls) futex.push_back(*pass.spent.futex_calls / n);
  }
};

std::string per_call(const SideFigures& side) {
  std::string futex = side.futex.empty() ? "n/a" : bench::format_spread(side.futex, "%.1f");
  return "cpu " + bench::format_spread(side.cpu_ms, "%.3f") + " ms, switches " +
         bench::format_spread(side.switches, "%.1f") + ", futex " + futex;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread's futex calls are counted.
  bench::ProcessCounters counters;
  g_counters = &counters;

  int repeats = 5;
  bool quick = false;
  bool nothing_only = false;  // only the do-nothing command, for looking at the per-call cost alone
  std::string plan_mode = "force_custom_plan";
  std::set<std::string> only;  // tile sets named by --set; all when none
  int measure_limit = 0;        // ms; the command side's statement time limit when set
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--repeats" && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--quick") quick = true;
    else if (arg == "--nothing-only") nothing_only = true;
    else if (arg == "--plan-cache-mode" && i + 1 < argc) plan_mode = argv[++i];
    else if (arg == "--set" && i + 1 < argc) only.insert(argv[++i]);
    else if (arg == "--measure-limit" && i + 1 < argc) measure_limit = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: postgis_tile_bench [--repeats N] [--quick] [--nothing-only] [--plan-cache-mode auto|force_custom_plan|force_generic_plan] [--set light|mid|heavy|projected|projected-lines|projected-polygons]... [--measure-limit MS]\n");
      return 2;
    }
  }
  // Sized so that each set takes seconds a side, not minutes, on a busy machine.
  std::vector<TileSet> sets = {{"light z11-14", 11, 14, quick ? 100 : 300, {}},
                               {"mid z8-10", 8, 10, quick ? 15 : 45, {}},
                               {"heavy z5-7", 5, 7, quick ? 3 : 9, {}},
                               {"projected z14", 14, 14, quick ? 100 : 300, {}, 6.0, 10.4, 45.9, 47.7, kProjected},
                               {"projected-lines z14", 14, 14, quick ? 100 : 300, {}, 6.0, 10.4, 45.9, 47.7,
                                kProjectedLines},
                               {"projected-polygons z14", 14, 14, quick ? 100 : 300, {}, 6.0, 10.4, 45.9, 47.7,
                                kProjectedPolygons}};
  for (auto& set : sets)
    if (!only.empty() && !only.contains(std::string(set.name).substr(0, std::string(set.name).find(' '))))
      set.count = 0;
  for (auto& set : sets) set.tiles = tile_list(set);

  auto env = cluster_env();
  if (env["QUILLMOR_PG_PORT"].empty()) {
    std::fprintf(stderr, "No PostgreSQL test cluster: run tools/test-services.sh start, then bench/postgis_seed.sh\n");
    return 1;
  }
  // Plain connections on both sides, so the figures compare the program with
  // libpq rather than two TLS set-ups; no statement time-out on either, as
  // the low-zoom tiles of a million points take seconds on a busy machine;
  // custom plans on both, the plan a fresh connection starts with.
  auto connection_in = [&](const std::string& mode, const std::string& options) {
    std::string mode_option = mode == "auto" ? "" : " -c plan_cache_mode=" + mode;
    return "host=localhost port=" + env["QUILLMOR_PG_PORT"] + " dbname=" + env["QUILLMOR_PG_DATABASE"] +
           " user=" + env["QUILLMOR_PG_USER"] + " password=" + env["QUILLMOR_PG_PASSWORD"] +
           " sslmode=disable options='-c statement_timeout=0" + mode_option + options + "'";
  };
  auto connection_with = [&](const std::string& options) { return connection_in(plan_mode, options); };
  const std::string connection = connection_with("");
  // The program's own plan mode: it sets none, so the server's `auto` holds.
  const bool auto_row = plan_mode != "auto" && !sets[0].tiles.empty();
  const std::string auto_connection = connection_in("auto", "");
  // The byte check runs without parallel workers, whose merge order can
  // change a big tile's bytes from one run to the next.
  const std::string check_connection = connection_with(" -c max_parallel_workers_per_gather=0");

  app::Harness harness;
  auto state = harness.app().states().get<postgis_tiles::PostgisTilesState>();
  auto entry = runtime::block_on(postgis_tiles::postgis_pool(*state, connection));
  if (!entry) {
    std::fprintf(stderr, "%s\n", entry.error().c_str());
    return 1;
  }
  std::array<std::string, kTableCount> sql;
  sql[kProjected] = kProjectedReference;
  sql[kProjectedLines] = kProjectedLinesReference;
  sql[kProjectedPolygons] = kProjectedPolygonsReference;
  for (int t = 0; t < 3; ++t) {
    auto plan = runtime::block_on(
        postgis_tiles::postgis_source_plan(*entry, postgis_tiles::PostgisSourceKey{"quillmor_bench", kTables[t], "geom", {}}));
    if (!plan) {
      std::fprintf(stderr, "%s (seed the data with bench/postgis_seed.sh)\n", plan.error().c_str());
      return 1;
    }
    sql[static_cast<std::size_t>(t)] = (*plan)->tile_sql;
  }
  RawLibpq raw(connection + " application_name=quillmor_bench_raw", sql);
  // With --measure-limit, the command side's statements (its plans'
  // measurements too) run under that time limit: the row-by-row extent of a
  // big projected table cannot finish, and the plan is measured through the
  // table's index instead.
  const std::string command_connection =
      measure_limit > 0 ? connection_with(" -c statement_timeout=" + std::to_string(measure_limit)) : connection;
  CommandPath command(harness, command_connection);
  {
    auto command_entry = runtime::block_on(postgis_tiles::postgis_pool(*state, command_connection));
    if (!command_entry) {
      std::fprintf(stderr, "%s\n", command_entry.error().c_str());
      return 1;
    }
    for (int t : {kProjected, kProjectedLines, kProjectedPolygons}) {
      const auto started = Clock::now();
      auto plan = runtime::block_on(postgis_tiles::postgis_source_plan(
          *command_entry, postgis_tiles::PostgisSourceKey{"quillmor_bench", kTables[t], "geom", {}}));
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      if (!plan) {
        std::fprintf(stderr, "%s (seed the data with bench/postgis_seed.sh)\n", plan.error().c_str());
        return 1;
      }
      std::printf("plan of %-13s %.2f s%s; bounds %s; tiles read %s\n", kTables[t], seconds,
                  measure_limit > 0 ? (" (statement limit " + std::to_string(measure_limit) + " ms)").c_str() : "",
                  (*plan)->clip ? "known" : "unknown",
                  t == kProjected || !(*plan)->whole_tile_sql.empty() ? "through the index" : "through the whole table");
    }
  }
  std::unique_ptr<RawLibpq> raw_auto;
  std::unique_ptr<CommandPath> command_auto;
  if (auto_row) {
    raw_auto = std::make_unique<RawLibpq>(auto_connection + " application_name=quillmor_bench_raw_auto", sql);
    command_auto = std::make_unique<CommandPath>(harness, auto_connection);
  }
  ClientThreads threads(kMaxClients);
  auto raw_pass_over = [&](RawLibpq& side, const std::vector<Tile>& tiles, int clients) {
    return timed_pass(threads, tiles, clients, [&](int client, std::size_t, const Tile& tile, std::string& answer) {
      side.render(client, tile, answer);
    });
  };
  // A command pass over `tiles`, its arguments made first.
  auto command_pass_over = [&](CommandPath& side, const std::vector<Tile>& tiles, int clients) {
    side.prepare(tiles);
    return timed_pass(threads, tiles, clients, [&](int client, std::size_t index, const Tile&, std::string& answer) {
      side.render(client, index, answer);
    });
  };

  std::printf("load average at start: ");
  std::fflush(stdout);
  if (std::ifstream load("/proc/loadavg"); load) {
    std::string text;
    std::getline(load, text);
    std::printf("%s\n", text.c_str());
  }
  std::printf("plan_cache_mode %s on both sides%s\n", plan_mode.c_str(),
              auto_row ? "; light tiles also in the program's own mode, auto, on both sides" : "");
  if (!counters.counts_futex()) std::printf("futex calls are not counted here (no syscall tracepoint)\n");

  // Warm-up: every raw connection and every pool connection renders each
  // set once. Byte check, on connections of their own without parallel
  // workers: a tile counts as deterministic when two raw passes agree. The
  // check's connections go at the end of the block, so that only the timed
  // ones stay open.
  std::size_t differing_total = 0;
  if (!nothing_only) {
    RawLibpq raw_check(check_connection + " application_name=quillmor_bench_check", sql);
    CommandPath command_check(harness, check_connection);
    for (const auto& set : sets) {
      if (set.tiles.empty()) continue;
      raw_pass_over(raw, set.tiles, kMaxClients);
      command_pass_over(command, set.tiles, kMaxClients);
      if (auto_row && &set == &sets[0]) {
        raw_pass_over(*raw_auto, set.tiles, kMaxClients);
        command_pass_over(*command_auto, set.tiles, kMaxClients);
      }
      auto first = raw_pass_over(raw_check, set.tiles, kMaxClients);
      auto second = raw_pass_over(raw_check, set.tiles, 4);
      auto got = command_pass_over(command_check, set.tiles, kMaxClients);
      std::size_t deterministic = 0, differing = 0, bytes = 0, empty = 0;
      for (std::size_t i = 0; i < set.tiles.size(); ++i) {
        bytes += first.answers[i].size();
        empty += first.answers[i].empty();
        if (first.answers[i] != second.answers[i]) continue;
        ++deterministic;
        differing += first.answers[i] != got.answers[i];
      }
      differing_total += differing;
      std::printf("%-19s %3zu tiles (%zu empty), %zu bytes, %zu answered the same twice by the database; "
                  "of those, answered differently by the command: %zu\n",
                  set.name, set.tiles.size(), empty, bytes, deterministic, differing);
    }
    harness.call("postgis_tiles_disconnect", core::Json{{"connection", check_connection}});
  }

  // A command whose body does nothing: the cost of a call itself.
  std::vector<double> nothing_us, nothing_futex, nothing_switches;
  // The same call made once every half millisecond, the time a light tile
  // spends in the database: by then the runtime's thread and the caller's
  // have gone idle, and each of the call's two hand-overs wakes an idle core.
  std::vector<double> spaced_us;
  auto call_nothing = [&] {
    auto reply = harness.invoke("postgis_tiles_disconnect", core::Json{{"connection", "host=unused"}}).wait();
    if (!reply.ok()) {
      std::fprintf(stderr, "postgis_tiles_disconnect: %s\n", reply.error_message().c_str());
      std::exit(1);
    }
  };
  auto nothing_pass = [&] {
    constexpr int kCalls = 2000;
    auto before = counters.now();
    auto started = Clock::now();
    for (int i = 0; i < kCalls; ++i) call_nothing();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    auto spent = counters.now() - before;
    nothing_us.push_back(seconds * 1e6 / kCalls);
    nothing_switches.push_back(spent.switches / kCalls);
    if (spent.futex_calls) nothing_futex.push_back(*spent.futex_calls / kCalls);

    constexpr int kSpacedCalls = 400;
    Clock::duration calling{};
    for (int i = 0; i < kSpacedCalls; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      auto call_started = Clock::now();
      call_nothing();
      calling += Clock::now() - call_started;
    }
    spaced_us.push_back(std::chrono::duration<double, std::micro>(calling).count() / kSpacedCalls);
  };
  nothing_pass();  // warm-up
  nothing_us.clear(), nothing_futex.clear(), nothing_switches.clear(), spaced_us.clear();

  auto print_nothing = [&] {
    std::printf("do-nothing command (postgis_tiles_disconnect of an unknown connection), per call: %s µs, "
                "futex %s, switches %s; one call every 0.5 ms: %s µs\n",
                bench::format_spread(nothing_us, "%.1f").c_str(),
                nothing_futex.empty() ? "n/a" : bench::format_spread(nothing_futex, "%.1f").c_str(),
                bench::format_spread(nothing_switches, "%.1f").c_str(), bench::format_spread(spaced_us, "%.1f").c_str());
  };
  if (nothing_only) {
    for (int r = 0; r < repeats; ++r) nothing_pass();
    print_nothing();
    return 0;
  }

  // Rows: (set, clients, plan mode), the program's own mode `auto` for the
  // light set only.
  using Row = std::tuple<std::size_t, int, bool>;
  std::map<Row, std::vector<double>> ratios;
  std::map<Row, SideFigures> raw_figures, command_figures;
  std::map<Row, std::vector<double>> loads;
  for (int r = 0; r < repeats; ++r) {
    nothing_pass();
    for (std::size_t s = 0; s < sets.size(); ++s) {
      for (bool in_auto : {false, true}) {
        if (in_auto && (s != 0 || !auto_row)) continue;
        RawLibpq& raw_side = in_auto ? *raw_auto : raw;
        CommandPath& command_side = in_auto ? *command_auto : command;
        for (int clients : kClientCounts) {
          const auto& tiles = sets[s].tiles;
          if (tiles.empty()) continue;
          // The sides take turns over slices of the set, so that a change in
          // the machine's speed during the repeat meets both about equally.
          Pass raw_pass, command_pass;
          std::size_t slices = (tiles.size() + kSliceTiles - 1) / kSliceTiles;
          for (std::size_t slice = 0; slice < slices; ++slice) {
            std::vector<Tile> part(tiles.begin() + static_cast<std::ptrdiff_t>(slice * kSliceTiles),
                                   tiles.begin() + static_cast<std::ptrdiff_t>(std::min(tiles.size(), (slice + 1) * kSliceTiles)));
            if ((static_cast<std::size_t>(r) + slice) % 2 == 0) {
              raw_pass += raw_pass_over(raw_side, part, clients);
              command_pass += command_pass_over(command_side, part, clients);
            } else {
              command_pass += command_pass_over(command_side, part, clients);
              raw_pass += raw_pass_over(raw_side, part, clients);
            }
          }
          Row row{s, clients, in_auto};
          raw_figures[row].add(raw_pass, tiles.size());
          command_figures[row].add(command_pass, tiles.size());
          ratios[row].push_back(raw_pass.seconds / command_pass.seconds);
          loads[row].push_back(std::stod(load_now() == "?" ? "0" : load_now()));
        }
      }
    }
  }

  std::printf("\nmedian [lowest–highest] of %d repeats; ratio = command tiles/s ÷ raw tiles/s in the same repeat; "
              "load = one-minute load average after the row's pass (%u processors)\n",
              repeats, std::thread::hardware_concurrency());
  for (std::size_t s = 0; s < sets.size(); ++s) {
    if (sets[s].tiles.empty()) {
      std::printf("%-19s not run\n", sets[s].name);
      continue;
    }
    for (bool in_auto : {false, true}) {
      if (in_auto && (s != 0 || !auto_row)) continue;
      const char* mode = in_auto ? "auto" : plan_mode == "force_custom_plan" ? "custom" : plan_mode.c_str();
      for (int clients : kClientCounts) {
        Row row{s, clients, in_auto};
        const auto& raw_side = raw_figures[row];
        const auto& command_side = command_figures[row];
        std::printf("%-19s c=%-2d plan %-6s ratio %s   raw %s tiles/s, command %s tiles/s   load %s\n", sets[s].name,
                    clients, mode, bench::format_spread(ratios[row]).c_str(),
                    bench::format_spread(raw_side.rate, "%.0f").c_str(),
                    bench::format_spread(command_side.rate, "%.0f").c_str(),
                    bench::format_spread(loads[row], "%.1f").c_str());
        std::printf("%-19s       per tile: raw %s; command %s\n", "", per_call(raw_side).c_str(),
                    per_call(command_side).c_str());
      }
    }
  }
  print_nothing();
  std::string nothing_futex_text = nothing_futex.empty() ? "n/a" : bench::format_spread(nothing_futex, "%.1f");
  auto ratio = [&](std::size_t s, int c, bool in_auto = false) {
    auto found = ratios.find(Row{s, c, in_auto});
    if (found == ratios.end()) return std::string("not run");
    return bench::format_spread(found->second) + " (load " + bench::format_spread(loads[Row{s, c, in_auto}], "%.1f") + ")";
  };
  std::printf("postgis_tiles_tile ÷ raw prepared libpq: light c=1 %s (goal >= 0.85), light c=4 %s (goal >= 0.9); "
              "light plan auto c=1 %s, c=4 %s; heavy c=1 %s, heavy c=4 %s (goal >= 0.95); projected z14 ÷ the "
              "index query c=1 %s, c=4 %s; projected lines z14 ÷ the index query c=1 %s, c=4 %s; do-nothing "
              "command %s futex calls%s\n",
              ratio(0, 1).c_str(), ratio(0, 4).c_str(), ratio(0, 1, true).c_str(), ratio(0, 4, true).c_str(),
              ratio(2, 1).c_str(), ratio(2, 4).c_str(), ratio(3, 1).c_str(), ratio(3, 4).c_str(), ratio(4, 1).c_str(),
              ratio(4, 4).c_str(),
              nothing_futex_text.c_str(),
              differing_total ? "; some answers differ (see above)" : "; answers identical");
  return 0;
}
