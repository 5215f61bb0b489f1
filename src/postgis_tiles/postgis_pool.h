#pragma once
// The PostgreSQL pools of the tile service: one per connection string (as the
// page sent it, blanks around it removed), each made ready once with a check
// that the database has PostGIS; at most four ready pools stay, the least
// recently used leaving first.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/async_once_cell.h"
#include "postgis_tiles/pg_pool.h"
#include "postgis_tiles/plan_cache.h"

namespace quillmor::postgis_tiles {

struct PostgisPoolEntry {
  std::shared_ptr<PgPool> pool;
  // Connections of their own for the extents of source plans: a slow extent
  // never holds a connection that listings and tiles wait for.
  std::shared_ptr<PgPool> bounds;
  // The schema the PostGIS extension is installed in, quoted: every PostGIS
  // name the program writes is qualified with it.
  std::string postgis_schema;
  PostgisPlanCache plans;
};

constexpr std::size_t kBoundsConnections = 2;

struct PostgisPoolSlot {
  runtime::AsyncOnceCell<PostgisPoolEntry> entry;
  std::mutex last_used_mutex;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
};

// The managed state. Its lock is held only for map look-ups and changes,
// never across a connection or a query.
struct PostgisTilesState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::postgis_tiles::PostgisTilesState";
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<PostgisPoolSlot>> pools;
};

constexpr std::size_t kMaxReadyPools = 4;

// The ready pool entry for a connection string, or the message of the failure.
runtime::Task<std::expected<std::shared_ptr<PostgisPoolEntry>, std::string>> postgis_pool(PostgisTilesState& state,
                                                                                        std::string connection);

// A new pool and empty plan cache for a trimmed string; opens no connection.
std::expected<std::shared_ptr<PostgisPoolEntry>, std::string> create_postgis_pool(std::string_view trimmed);

// Forgets the pool of one connection string, or of all; running requests keep theirs.
void disconnect_postgis_pools(PostgisTilesState& state, const std::optional<std::string>& connection);

}  // namespace quillmor::postgis_tiles
