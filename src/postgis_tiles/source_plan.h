#pragma once
// A PostGIS table as a vector-tile source: the inspection that runs once per
// source (columns, SRID, feature id, extent) and the plan it yields, with the
// finished SQL that renders one Mapbox Vector Tile.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "postgis_tiles/pg_connection.h"
#include "runtime/runtime.h"

namespace quillmor::postgis_tiles {

class PgPool;

using PlanClock = std::chrono::steady_clock;
// Where plans read the time; tests put in a clock of their own.
using PlanNow = std::function<PlanClock::time_point()>;

// One source within one database: the names exactly as the page sent them.
struct PostgisSourceKey {
  std::string schema;
  std::string table;
  std::string geometry_column;
  std::optional<std::int32_t> default_srid;

  bool operator==(const PostgisSourceKey&) const = default;
};

struct PostgisSourceKeyHash {
  std::size_t operator()(const PostgisSourceKey& key) const noexcept;
};

// [xmin, ymin, xmax, ymax] in EPSG:3857 metres.
using ClipBox = std::array<double, 4>;

struct PostgisTilePlan {
  std::optional<ClipBox> clip;
  // Parameters: $1 zoom, $2 column, $3 row (int4), $4 margin (float8); one
  // row of one nullable bytea, the tile.
  std::string tile_sql;
  // With the parameters of `tile_sql`: one row of one nullable text, the
  // geometry types among the tile's rows that no vector tile can hold
  // (POLYHEDRALSURFACE, TIN, TRIANGLE), to name them when a tile fails.
  std::string undrawable_sql;
  // Attribute columns in table order: name and type as PostgreSQL writes it.
  std::vector<std::pair<std::string, std::string>> columns;

  // Reload bookkeeping of a plan built without its clip box.
  struct Retry {
    PlanClock::time_point next_retry{};
    bool reload_running = false;
  };
  std::mutex retry_mutex;
  Retry retry;
  std::optional<PlanClock::duration> backoff;
};

// Inspects the source on one pooled connection and builds its plan;
// `backoff` is recorded when the extent query fails.
runtime::Task<std::expected<std::shared_ptr<PostgisTilePlan>, std::string>> plan_postgis_source(
    std::shared_ptr<PgPool> pool, PostgisSourceKey key, PlanClock::duration backoff, PlanNow now);

// "Could not {label}: {detail}".
std::string describe_query_error(std::string_view label, const PgError& error);

// The already-quoted pieces the tile SQL is assembled from.
struct TileSqlParts {
  std::string table_ref;        // quoted schema "." quoted table
  std::string geometry_column;  // quoted
  std::string layer_literal;    // the table name as a quoted literal
  std::vector<std::string> column_names;          // quoted
  std::optional<std::string> feature_id_literal;  // quoted literal
  std::int32_t srid = 0;
  bool srid_from_default = false;
  std::optional<ClipBox> clip;
  // The SRIDs of the rows, sorted, when a column without a declared SRID
  // holds several: each row is then filtered and transformed by its own
  // (0 stands for rows without one, which take `srid`, the default), the
  // tile's box first cut to the clip box of that SRID's rows when it has one.
  struct RowSrid {
    std::int32_t srid = 0;
    std::optional<ClipBox> clip;
    bool operator==(const RowSrid&) const = default;
  };
  std::vector<RowSrid> row_srids;
};

// The Web Mercator world: its width, and the half-width at which the square
// ends, in metres.
inline constexpr double kWorldWidth = 40075016.68557849;
inline constexpr double kMercatorLimit = 20037508.342789244;
// Tile units around a tile that its filter reaches: the 64-unit buffer in
// which ST_AsMVTGeom keeps geometry, and one more, as ST_AsMVTGeom snaps to
// its grid before it clips, so a point up to half a unit beyond the buffer
// is kept.
inline constexpr double kFilterUnits = 64.0 + 1.0;
// How far beyond the square's north and south edges a feature can still be
// drawn: within the buffer of a zoom 0 tile.
inline constexpr double kBufferedLimit = kMercatorLimit + kWorldWidth * kFilterUnits / 4096.0;

// At most this many SRIDs in one column without a declared SRID.
inline constexpr std::size_t kMaxRowSrids = 32;

std::string assemble_tile_sql(const TileSqlParts& parts);
std::string undrawable_types_sql(const TileSqlParts& parts);

// The extent query for an extent expression and the resolved SRID.
std::string extent_sql(std::string_view extent_expression, std::int32_t srid);

// The padded, clamped clip box from the extent's Web Mercator corners; none
// when a corner is not a finite number.
std::optional<ClipBox> clip_box_from_extent(const std::array<double, 4>& extent);

// A float written as the shortest decimal that reads back the same, without
// an exponent (1000, -20037508.342789244).
std::string sql_number(double value);

}  // namespace quillmor::postgis_tiles
