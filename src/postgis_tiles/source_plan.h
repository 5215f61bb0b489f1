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

#include "postgis_tiles/guarded_transform.h"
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
  // The extent of the rows in Web Mercator, padded: the source's bounds.
  std::optional<ClipBox> clip;
  // Parameters: $1 zoom, $2 column, $3 row (int4), $4 margin (float8); one
  // row of one nullable bytea, the tile.
  std::string tile_sql;
  // The same with the guarded transform: for a tile whose rows PostGIS
  // cannot all transform.
  std::string guarded_tile_sql;
  // Of a table in a projection other than Web Mercator and longitude/
  // latitude, `tile_sql` reads the rows through the tile's box brought into
  // that projection and grown by the plan's reach (see TileSqlParts), and
  // answers no row at all where that box cannot be formed; these two
  // (plain and guarded) then read the tile through the whole table. Empty
  // for other sources, and where the reach could not be measured (then
  // `tile_sql` itself reads the whole table).
  std::string whole_tile_sql;
  std::string guarded_whole_tile_sql;
  // The whole-table form without the guard, leaving out the rows whose
  // geometry hashes (md5 of EWKB) are in $5 (text[]): for a role that can
  // make no session function (a read-only one, one without TEMP), the
  // rows that cannot be transformed are found once by `untransformable_sql`
  // and left out by these.
  std::string excluding_tile_sql;
  // A DO block and a SELECT, in one simple query, that answer those
  // hashes as an array literal ('*' when there are more than
  // kMaxUntransformable); it needs no object of its own, so any role
  // may run it.
  std::string untransformable_sql;
  // The hashes as last found, shared by every tile of the plan.
  std::mutex untransformable_mutex;
  std::optional<std::string> untransformable;
  // The source's SRID (the default's where its rows carry none).
  std::int32_t srid = 0;
  // Why no tile of the source can be drawn (its projection has no inverse):
  // every tile answers it as its failure.
  std::optional<std::string> refusal;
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

// Inspects the source on one connection of `pool`, gives it back, then
// measures the extent and the reach on one of `bounds`; `backoff` is
// recorded when the extent query fails. `postgis` is the extension's
// schema, quoted.
runtime::Task<std::expected<std::shared_ptr<PostgisTilePlan>, std::string>> plan_postgis_source(
    std::shared_ptr<PgPool> pool, std::shared_ptr<PgPool> bounds, std::string postgis, PostgisSourceKey key,
    PlanClock::duration backoff, PlanNow now);

// "Could not {label}: {detail}".
std::string describe_query_error(std::string_view label, const PgError& error);

// Why no tile of a source whose projection has no inverse can be drawn.
std::string missing_inverse_message(std::int32_t srid, const PgError& error);

// The hashes of the plan's rows that cannot be transformed, as an array
// literal ("*": more than kMaxUntransformable), found by its DO block on a
// connection of `pool` when not yet known or when `again`; none when the
// block fails.
runtime::Task<std::optional<std::string>> untransformable_rows(PgPool& pool, PostgisTilePlan& plan, bool again);

// The already-quoted pieces the tile SQL is assembled from.
struct TileSqlParts {
  // The PostGIS extension's schema, quoted: every PostGIS function, type
  // and operator is named with it, and called with arguments of exactly
  // its parameter types, so that no function another role made beside
  // PostGIS's own (in a `public` open to all) matches the call better.
  std::string postgis;
  std::string table_ref;        // quoted schema "." quoted table
  std::string geometry_column;  // quoted
  std::string layer_literal;    // the table name as a quoted literal
  std::vector<std::string> column_names;          // quoted
  std::optional<std::string> feature_id_literal;  // quoted literal
  std::int32_t srid = 0;
  bool srid_from_default = false;
  // The column has no declared SRID and its rows carry several: each row is
  // tagged with its own (0 takes `srid`, the default).
  bool several_srids = false;
  // `srid` is longitude/latitude (its spatial_ref_sys definition says so):
  // filtered in degrees, with the boxes beyond the antimeridian, as 4326.
  bool geographic = false;
  // The column's declared type holds points only, which have no edges.
  bool points_only = false;
  // How far beyond the tile's box, in the SRID's units, a row can lie and
  // still be drawn in the tile: for a projection, a bound on how far a
  // straight Web Mercator segment between two of the table's points strays
  // from the straight segment between them in the projection; for another
  // datum's longitude/latitude, a bound on its shift from WGS 84. Measured
  // once per plan; none when it could not be, and a projected table is
  // then read through the whole table.
  std::optional<double> reach = 0.0;
};

// At most this many rows that cannot be transformed are left out by hash.
inline constexpr std::size_t kMaxUntransformable = 10000;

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

// How a tile of a projected table finds its rows (see PostgisTilePlan).
enum class TileForm { ThroughBox, WholeTable };
bool reads_through_projected_box(const TileSqlParts& parts);
// `excluding`: the rows whose geometry hashes are in $5 are left out.
std::string assemble_tile_sql(const TileSqlParts& parts, Transform how = Transform::Plain,
                              TileForm form = TileForm::ThroughBox, bool excluding = false);
std::string undrawable_types_sql(const TileSqlParts& parts);
// The DO block and SELECT that answer the hashes of the rows that cannot
// be transformed (see PostgisTilePlan::untransformable_sql).
std::string untransformable_rows_sql(const TileSqlParts& parts);
// The DO block and SELECT that answer the extent in Web Mercator of the
// rows that can be transformed, each tried on its own (for a role that can
// make no session function, where too many rows cannot be to leave them
// out by hash): one row of one text, four numbers, '' when none can be.
std::string transformable_extent_sql(const TileSqlParts& parts);
// Where the grid of the reach's measurement lies: over the clip box in Web
// Mercator, or over a box in the source's SRID.
enum class ReachGrid { Mercator, SourceSrid };
// The DO block and SELECT that measure `reach` (see TileSqlParts) over a
// grid on `box`: one row of one nullable float8. `longest` bounds the
// length of the rows' straight edges; without it, they are all read.
std::string reach_sql(const TileSqlParts& parts, const ClipBox& box, ReachGrid grid = ReachGrid::Mercator,
                      std::optional<double> longest = std::nullopt);
// Measurements that read only the spatial index and the rows it finds, for
// a table too big to be read whole within the statement time limit: the
// DO block and SELECT that answer the rows' extent in their own SRID (one
// row of one text, four numbers, '' when there are no rows), found by
// halving the space on each side while the index finds a row beyond; and
// those that answer a bound on the length of the rows' straight edges
// within that extent (one row of one float8).
std::string indexed_extent_sql(const TileSqlParts& parts);
std::string longest_edge_sql(const TileSqlParts& parts, const std::array<double, 4>& extent);
// How many lines cross the extent on each axis in `longest_edge_sql`: a
// row none of them crosses is narrower and lower than their spacing.
inline constexpr int kEdgeLines = 32;
// The definition of the geometry column's type says it holds points only.
bool point_type(std::string_view geometry_type);

// Whether the source's extent in its own SRID is brought to Web Mercator as
// a rectangle (3857, and longitude/latitude, whose transform keeps
// rectangles), rather than row by row.
bool extent_as_rectangle(const TileSqlParts& parts);
// The exact extent over the rows: in the source's SRID where it is brought
// over as a rectangle, else of the rows transformed to Web Mercator;
// `excluding` leaves out the rows whose geometry hashes are in $2.
std::string rows_extent_expression(const TileSqlParts& parts, Transform how = Transform::Plain,
                                   bool excluding = false);
// The extent query for an extent expression and the SRID it is in ($1);
// `geographic`: the SRID is longitude/latitude, whose boxes are cut to the
// latitudes a tile draws and wrap beyond the antimeridian.
std::string extent_sql(std::string_view postgis, std::string_view extent_expression, bool geographic);

// The padded, clamped clip box from the extent's Web Mercator corners; none
// when a corner is not a finite number.
std::optional<ClipBox> clip_box_from_extent(const std::array<double, 4>& extent);

// A float written as the shortest decimal that reads back the same, without
// an exponent (1000, -20037508.342789244).
std::string sql_number(double value);

}  // namespace quillmor::postgis_tiles
