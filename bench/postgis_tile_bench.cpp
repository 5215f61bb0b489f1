// Tiles per second of `postgis_tiles_tile` through the command path (routing,
// argument reading, the pool, the plan cache, the plan's tile SQL, the raw
// byte answer) against the very same SQL text run as a prepared statement
// through plain libpq, one connection per client, in binary. Both render the
// same fixed list of 2,000 tiles from z0 to z14 over the seeded tables
// (bench/postgis_seed.sh: 1M points, 100k polygons, 200k lines) in the test
// cluster; the answers are compared byte for byte first. The last line prints
// the ratio at four concurrent requests, the pool's limit.
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/harness.h"
#include "postgis_tiles/plan_cache.h"
#include "postgis_tiles/postgis_pool.h"
#include "postgis_tiles/postgis_tiles.h"
#include "runtime/runtime.h"

namespace {

using namespace quillmor;
using Clock = std::chrono::steady_clock;

const char* const kTables[] = {"points", "polygons", "lines"};
int kTileCount = 2000;  // --tiles N runs a shorter list

struct Tile {
  int table;
  std::uint32_t z, x, y;
};

// The same list on every run: distinct tiles, zoom i % 15, each over a
// position inside the data's box (so the few tiles of low zooms come once).
std::vector<Tile> tile_list() {
  std::mt19937 random(2026);
  std::uniform_real_distribution<double> lon(-10, 30), lat(35, 60);
  std::vector<Tile> tiles;
  std::set<std::array<std::uint32_t, 3>> seen;
  for (int i = 0; static_cast<int>(tiles.size()) < kTileCount; ++i) {
    std::uint32_t z = static_cast<std::uint32_t>(i % 15);
    double n = std::ldexp(1.0, static_cast<int>(z));
    double phi = lat(random) * std::numbers::pi / 180;
    double x = (lon(random) + 180) / 360 * n;
    double y = (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / std::numbers::pi) / 2 * n;
    Tile tile{static_cast<int>(tiles.size() % 3), z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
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

struct Run {
  double seconds = 0;
  std::vector<double> latencies_ms;
  std::size_t bytes = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void report(const char* what, int concurrency, const Run& run) {
  std::printf("%-32s c=%-2d %8.0f tiles/s  p50 %7.2f ms  p99 %7.2f ms  %zu bytes\n", what, concurrency,
              kTileCount / run.seconds, percentile(run.latencies_ms, 0.5), percentile(run.latencies_ms, 0.99),
              run.bytes);
}

// The reference: each client thread prepares the plans' SQL on its own libpq
// connection and renders its share of the list.
class RawLibpq {
 public:
  RawLibpq(std::string conninfo, std::array<std::string, 3> sql) : conninfo_(std::move(conninfo)), sql_(std::move(sql)) {}

  std::vector<std::string> render_all(const std::vector<Tile>& tiles, int clients, Run& run) const {
    std::vector<std::string> answers(tiles.size());
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<std::size_t> next{0};
    auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        PGconn* conn = PQconnectdb(conninfo_.c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
          std::fprintf(stderr, "raw libpq: %s", PQerrorMessage(conn));
          std::exit(1);
        }
        const Oid types[] = {23, 23, 23, 701};
        for (int t = 0; t < 3; ++t) PQclear(PQprepare(conn, kTables[t], sql_[t].c_str(), 4, types));
        for (std::size_t i; (i = next++) < tiles.size();) {
          const Tile& tile = tiles[i];
          double margin = 40075016.68557849 / std::ldexp(1.0, static_cast<int>(tile.z)) * 64 / 4096;
          std::string z = std::to_string(tile.z), x = std::to_string(tile.x), y = std::to_string(tile.y);
          char m[64];
          std::snprintf(m, sizeof m, "%.17g", margin);
          const char* values[] = {z.c_str(), x.c_str(), y.c_str(), m};
          auto begin = Clock::now();
          PGresult* result = PQexecPrepared(conn, kTables[tile.table], 4, values, nullptr, nullptr, 1);
          if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) {
            std::fprintf(stderr, "raw libpq: %s", PQresultErrorMessage(result));
            std::exit(1);
          }
          if (!PQgetisnull(result, 0, 0)) answers[i].assign(PQgetvalue(result, 0, 0), PQgetlength(result, 0, 0));
          PQclear(result);
          latencies[static_cast<std::size_t>(c)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
        PQfinish(conn);
      });
    }
    for (auto& thread : threads) thread.join();
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (auto& each : latencies) run.latencies_ms.insert(run.latencies_ms.end(), each.begin(), each.end());
    for (const auto& answer : answers) run.bytes += answer.size();
    return answers;
  }

 private:
  std::string conninfo_;
  std::array<std::string, 3> sql_;
};

// The command path: `concurrency` clients, each sending its next call when
// its last one is answered, as the raw reference's threads do.
std::vector<std::string> command_path(app::Harness& harness, const std::string& connection,
                                      const std::vector<Tile>& tiles, int concurrency, Run& run) {
  std::vector<std::string> answers(tiles.size());
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(concurrency));
  std::atomic<std::size_t> next{0};
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < concurrency; ++c) {
    threads.emplace_back([&, c] {
      for (std::size_t i; (i = next++) < tiles.size();) {
        const Tile& tile = tiles[i];
        core::Json source{{"connection", connection}, {"schema", "quillmor_bench"}, {"table", kTables[tile.table]},
                          {"geometryColumn", "geom"}};
        auto begin = Clock::now();
        shell::CommandReply answer =
            harness.invoke("postgis_tiles_tile", core::Json{{"source", source}, {"z", tile.z}, {"x", tile.x}, {"y", tile.y}})
                .wait(std::chrono::seconds(300));
        if (answer.kind != shell::CommandReply::Kind::Raw) {
          std::fprintf(stderr, "postgis_tiles_tile: %s\n", answer.error_message().c_str());
          std::exit(1);
        }
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        answers[i].assign(answer.bytes.begin(), answer.bytes.end());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& each : latencies) run.latencies_ms.insert(run.latencies_ms.end(), each.begin(), each.end());
  for (const auto& answer : answers) run.bytes += answer.size();
  return answers;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--tiles") kTileCount = std::max(1, std::atoi(argv[2]));
  auto env = cluster_env();
  if (env["QUILLMOR_PG_PORT"].empty()) {
    std::fprintf(stderr, "No PostgreSQL test cluster: run tools/test-services.sh start, then bench/postgis_seed.sh\n");
    return 1;
  }
  // Plain connections on both sides, so the figures compare the program with
  // libpq rather than two TLS set-ups; no statement time-out on either, as
  // the low-zoom tiles of a million points take seconds on a busy machine.
  const std::string connection = "host=localhost port=" + env["QUILLMOR_PG_PORT"] + " dbname=" +
                                 env["QUILLMOR_PG_DATABASE"] + " user=" + env["QUILLMOR_PG_USER"] +
                                 " password=" + env["QUILLMOR_PG_PASSWORD"] +
                                 " sslmode=disable options='-c statement_timeout=0'";
  const auto tiles = tile_list();

  app::Harness harness;
  auto state = harness.app().states().get<postgis_tiles::PostgisTilesState>();
  auto entry = runtime::block_on(postgis_tiles::postgis_pool(*state, connection));
  if (!entry) {
    std::fprintf(stderr, "%s\n", entry.error().c_str());
    return 1;
  }
  std::array<std::string, 3> sql;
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

  // A first pass of each warms the server's caches and checks the bytes. The
  // server may emit the features of a big tile in another order from one run
  // to the next (parallel scans), so two raw passes are compared as well.
  Run warm_raw, second_raw, warm_command;
  auto expected = raw.render_all(tiles, 4, warm_raw);
  auto again = raw.render_all(tiles, 1, second_raw);
  auto got = command_path(harness, connection, tiles, 4, warm_command);
  std::size_t differing = 0, raw_differing = 0, size_differing = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    differing += expected[i] != got[i];
    raw_differing += expected[i] != again[i];
    size_differing += expected[i].size() != got[i].size();
  }
  std::size_t empty = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), std::string()));
  std::printf("%d tiles (%zu empty), %zu bytes; differing from the raw query's answer: %zu (%zu in size); "
              "raw against raw: %zu\n",
              kTileCount, empty, warm_raw.bytes, differing, size_differing, raw_differing);

  std::map<int, double> raw_rate, command_rate;
  report("raw libpq, prepared", 1, second_raw);
  raw_rate[1] = kTileCount / second_raw.seconds;
  {
    Run run;
    raw.render_all(tiles, 4, run);
    report("raw libpq, prepared", 4, run);
    raw_rate[4] = kTileCount / run.seconds;
  }
  for (int c : {1, 4, 16}) {
    Run run;
    command_path(harness, connection, tiles, c, run);
    report("postgis_tiles_tile", c, run);
    command_rate[c] = kTileCount / run.seconds;
  }
  std::printf("postgis_tiles_tile at c=4: %.0f tiles/s, raw libpq prepared at c=4: %.0f tiles/s, ratio %.2f "
              "(goal >= 0.95; c=1 ratio %.2f)%s\n",
              command_rate[4], raw_rate[4], command_rate[4] / raw_rate[4], command_rate[1] / raw_rate[1],
              differing ? ", some answers differ (see the first line)" : ", answers identical");
  return 0;
}
