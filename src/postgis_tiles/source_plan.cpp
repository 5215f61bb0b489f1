#include "postgis_tiles/source_plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/text.h"
#include "postgis_tiles/pg_pool.h"

namespace quillmor::postgis_tiles {

namespace {

constexpr char kColumnsSql[] =
    "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a JOIN pg_class c ON c.oid = "
    "a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_type t ON t.oid = a.atttypid WHERE n.nspname = "
    "$1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped AND a.attname <> $3 AND t.typname NOT IN "
    "('geometry', 'geography', 'raster', 'bytea', 'box2d', 'box3d') ORDER BY a.attnum";
constexpr char kExistsSql[] =
    "SELECT 1 FROM geometry_columns WHERE f_table_schema = $1 AND f_table_name = $2 AND f_geometry_column = $3";
constexpr char kSridSql[] =
    "SELECT srid FROM geometry_columns WHERE f_table_schema = $1 AND f_table_name = $2 AND f_geometry_column = $3";
constexpr char kPrimaryKeySql[] =
    "SELECT a.attname::text, t.typname::text FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace "
    "n ON n.oid = c.relnamespace JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = ANY(i.indkey) JOIN pg_type t "
    "ON t.oid = a.atttypid WHERE i.indisprimary AND n.nspname = $1 AND c.relname = $2";
constexpr char kAccessSql[] =
    "SELECT has_schema_privilege(n.oid, 'USAGE'), has_table_privilege(c.oid, 'SELECT'), c.relrowsecurity FROM "
    "pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2";
constexpr char kColumnTypeSql[] =
    "SELECT format_type(a.atttypid, a.atttypmod), COALESCE(b.typname, t.typname)::text FROM pg_attribute a JOIN "
    "pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_type t ON t.oid = "
    "a.atttypid LEFT JOIN pg_type b ON b.oid = t.typbasetype WHERE n.nspname = $1 AND c.relname = $2 AND a.attname = "
    "$3 AND a.attnum > 0 AND NOT a.attisdropped";
constexpr char kEstimatedSql[] = "SELECT ST_EstimatedExtent($1, $2, $3) IS NOT NULL";

constexpr std::string_view kSourceAlias = "__quillmor_src";
constexpr std::string_view kTileFilter = "ST_Expand(ST_TileEnvelope($1, $2, $3), $4)";
constexpr std::string_view kGeometryAlias = "__quillmor_mvt_geom";

std::string not_found(const PostgisSourceKey& key) {
  return "The spatial table " + key.schema + "." + key.table + " (" + key.geometry_column + ") was not found.";
}

std::vector<PgParam> name_params(const PostgisSourceKey& key, bool with_column = true);

// What the user may do with the table, and whether row-level security
// hides some of its rows.
struct TableAccess {
  bool exists = false;
  bool schema_usage = true;
  bool select = true;
  bool row_security = false;
};

TableAccess access_of(const PgResult& result) {
  if (result.rows() == 0) return {};
  auto flag = [&](int column) { return !result.is_null(0, column) && result.value(0, column) == "t"; };
  return {true, flag(0), flag(1), flag(2)};
}

// Why geometry_columns does not list the source: it lists only the tables
// the user may read and only geometry columns, so a table that exists but
// may not be read, or a column of another spatial type, is named as such
// rather than as missing.
runtime::Task<std::string> not_found_or_denied(PgConnection& db, const PostgisSourceKey& key,
                                               const TableAccess& access) {
  if (access.exists && !access.select)
    co_return "Could not read the table columns: permission denied for table " + key.table;
  auto asking = db.query(kColumnTypeSql, name_params(key));
  auto column = co_await std::move(asking);
  if (column && column->rows() > 0) {
    std::string_view base = column->value(0, 1);
    if (base == "geometry" || base == "geography")
      co_return "The column " + key.geometry_column + " of " + key.schema + "." + key.table + " is of type " +
          std::string(column->value(0, 0)) +
          ", which is not drawn as tiles. Add a view that casts the column to geometry, and use the view.";
  }
  co_return not_found(key);
}

std::optional<std::int64_t> integer_of(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> float_of(const PgResult& result, int row, int column) {
  if (result.is_null(row, column)) return std::nullopt;
  std::string_view text = result.value(row, column);
  if (text == "NaN") return std::nan("");
  if (text == "Infinity") return HUGE_VAL;
  if (text == "-Infinity") return -HUGE_VAL;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a failed query may pass when run again: a failure of the
// connection, or a server report of a passing condition (SQLSTATE classes 08
// connection, 40 rolled back, 53 resources, 55 object state such as a lock,
// 57 operator intervention such as the statement time-out, 58 system).
bool may_pass(const PgError& error) {
  if (!error.sqlstate) return true;
  for (std::string_view passing : {"08", "40", "53", "55", "57", "58"})
    if (error.sqlstate->starts_with(passing)) return true;
  return false;
}

// Four numbers of a row from `column` on (xmin, ymin, xmax, ymax); none
// when one of them is missing.
std::optional<std::array<double, 4>> corners_of(const PgResult& result, int row, int column) {
  std::array<double, 4> corners{};
  for (int i = 0; i < 4; ++i) {
    auto value = float_of(result, row, column + i);
    if (!value) return std::nullopt;
    corners[static_cast<std::size_t>(i)] = *value;
  }
  return corners;
}

std::vector<PgParam> name_params(const PostgisSourceKey& key, bool with_column) {
  std::vector<PgParam> params{PgParam::text_value(key.schema), PgParam::text_value(key.table)};
  if (with_column) params.push_back(PgParam::text_value(key.geometry_column));
  return params;
}

}  // namespace

std::size_t PostgisSourceKeyHash::operator()(const PostgisSourceKey& key) const noexcept {
  std::hash<std::string> text;
  std::size_t seed = text(key.schema);
  auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(text(key.table));
  mix(text(key.geometry_column));
  mix(key.default_srid ? std::hash<std::int32_t>{}(*key.default_srid) : 0x5bd1e995);
  return seed;
}

std::string describe_query_error(std::string_view label, const PgError& error) {
  return "Could not " + std::string(label) + ": " + error.detail();
}

std::string sql_number(double value) {
  char digits[64];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  return std::string(digits, end);
}

namespace {

// `base`, or `base` with a number after it, so that it names none of the
// selected columns: a column of the same name would make the alias ambiguous.
std::string free_alias(std::string_view base, const std::vector<std::string>& quoted_columns) {
  std::string alias(base);
  auto taken = [&](const std::string& name) {
    return std::ranges::find(quoted_columns, "\"" + name + "\"") != quoted_columns.end();
  };
  for (int n = 1; taken(alias); ++n) alias = std::string(base) + "_" + std::to_string(n);
  return alias;
}

// True when every corner of the geometry's box is a finite number: a point
// with a NaN or an infinite coordinate has no place on the map, and no
// projection can take it. (NaN sorts above every number, and the absolute
// value of an infinity is one.)
std::string finite_box(const std::string& geometry) {
  const std::string g = geometry + "::geometry";
  return "GREATEST(abs(ST_XMin(" + g + ")), abs(ST_YMin(" + g + ")), abs(ST_XMax(" + g + ")), abs(ST_YMax(" + g +
         "))) < 'Infinity'::float8";
}

std::string geometry_of(const TileSqlParts& parts) {
  return std::string(kSourceAlias) + "." + parts.geometry_column;
}

// The transform a statement uses: PostGIS's own, or the session's guarded
// one, which answers NULL where PostGIS would fail.
std::string transform(Transform how, const std::string& geometry, std::int32_t srid) {
  return std::string(how == Transform::Guarded ? kGuardedTransform : "ST_Transform") + "(" + geometry + ", " +
         std::to_string(srid) + ")";
}

// The row's geometry with its SRID, as it is transformed to be drawn.
std::string tagged_geometry(const TileSqlParts& parts) {
  const std::string srid = std::to_string(parts.srid);
  const std::string expression = geometry_of(parts) + "::geometry";
  if (parts.several_srids && parts.srid_from_default)
    return "ST_SetSRID(" + expression + ", CASE ST_SRID(" + expression + ") WHEN 0 THEN " + srid + " ELSE ST_SRID(" +
           expression + ") END)";
  if (parts.srid_from_default) return "ST_SetSRID(" + expression + ", " + srid + ")";
  return expression;
}

// The row's geometry in Web Mercator, exactly as the tile draws it.
std::string drawn_geometry(const TileSqlParts& parts, Transform how) {
  return transform(how, "ST_CurveToLine(" + tagged_geometry(parts) + ")", 3857);
}

// A longitude or latitude in degrees from a Web Mercator coordinate of the
// tile's box: the inverse of the sphere's projection, which is monotonic
// on each axis, so the box's corners bound every point inside it.
std::string longitude_of(std::string_view coordinate) {
  return "degrees(" + std::string(coordinate) + "(" + std::string(kTileFilter) + ") / 6378137)";
}
std::string latitude_of(std::string_view coordinate) {
  return "degrees(atan(sinh(" + std::string(coordinate) + "(" + std::string(kTileFilter) + ") / 6378137)))";
}

// The filter of longitude/latitude rows: the tile's box in degrees (grown
// by far more than the rounding of either side), or a box reaching beyond
// ±180 degrees, which the transform wraps to the other side of the world
// (a point at 200 is drawn at -160, a line from 170 to 190 across it all).
// Every term is a box, so the spatial index serves them all.
std::string degree_filter(const std::string& geometry, const std::string& srid) {
  return "(" + geometry + " && ST_MakeEnvelope(" + longitude_of("ST_XMin") + " - 1e-9, " + latitude_of("ST_YMin") +
         " - 1e-9, " + longitude_of("ST_XMax") + " + 1e-9, " + latitude_of("ST_YMax") + " + 1e-9, " + srid +
         ") OR " + geometry + " && ST_MakeEnvelope(-1e300, -1e300, -180, 1e300, " + srid + ") OR " + geometry +
         " && ST_MakeEnvelope(180, -1e300, 1e300, 1e300, " + srid + "))";
}

// Whether the tile's rows are found through a box in the source's own
// projection: a single SRID other than Web Mercator and longitude/latitude.
bool through_projected_box(const TileSqlParts& parts) {
  return !parts.several_srids && parts.srid != 3857 && parts.srid != 4326;
}

constexpr std::string_view kBoxName = "__quillmor_box";

// The tile's box in the source's projection, as one row of one geometry
// (NULL where it cannot be formed): the tile grown by its filter margin (cut
// to the world east and west, where nothing is drawn beyond), cut into 32
// pieces a side so that its edges follow the curves the projection bends
// them into, transformed, then grown by half a piece for what bends out
// between the cuts. It is formed only where every corner of it is a finite
// number and it transforms back onto the tile within a tile unit: near or
// beyond the edge of a projection's domain the transform folds or wraps the
// tile, and its box would miss rows.
std::string projected_box(const TileSqlParts& parts, Transform how) {
  const std::string limit = sql_number(kMercatorLimit);
  const std::string tag = parts.srid_from_default ? "0" : std::to_string(parts.srid);
  return std::string(kBoxName) + " AS MATERIALIZED (SELECT CASE WHEN " + finite_box("r") + " THEN CASE WHEN "
         "ST_FrechetDistance(d, " + transform(how, "r", 3857) + ") <= u THEN ST_SetSRID(ST_Expand(ST_Envelope(r), "
         "GREATEST(ST_XMax(r) - ST_XMin(r), ST_YMax(r) - ST_YMin(r)) / 64), " + tag + ") END END AS b FROM (SELECT d, "
         "u, " + transform(how, "d", parts.srid) + " AS r FROM (SELECT ST_Segmentize(e, GREATEST(ST_XMax(e) - "
         "ST_XMin(e), ST_YMax(e) - ST_YMin(e)) / 32) AS d, (ST_XMax(t) - ST_XMin(t)) / 4096 AS u FROM (SELECT t, "
         "ST_MakeEnvelope(GREATEST(ST_XMin(t) - $4, -" + limit + "), ST_YMin(t) - $4, LEAST(ST_XMax(t) + $4, " + limit +
         "), ST_YMax(t) + $4, 3857) AS e FROM (SELECT ST_TileEnvelope($1, $2, $3) AS t) AS tile_box) AS grown) AS cut) "
         "AS projected)";
}

// The rows a tile may draw: the FROM item, the condition on it, and the
// WITH list and the HAVING condition the statement needs.
struct TileRows {
  std::string with;
  std::string from;
  std::string where;
  std::string having;
};

// The rows the tile may draw: never fewer than ST_AsMVTGeom keeps of the
// rows transformed to Web Mercator, and only rows whose coordinates are
// numbers. Web Mercator and longitude/latitude rows are filtered by a box
// in their own SRID, and so are the rows of any other single projection,
// through the tile's box brought into it; where that box cannot be formed
// (a tile beyond the projection's domain) that statement answers no row at
// all, and the tile is read through the whole table, as the rows of a
// column of several SRIDs always are: each row is transformed as it is
// drawn and filtered by the tile itself.
TileRows tile_rows(const TileSqlParts& parts, Transform how, TileForm form) {
  const std::string table = parts.table_ref + " AS " + std::string(kSourceAlias);
  const std::string geometry = geometry_of(parts);
  const std::string tag = parts.srid_from_default ? "0" : std::to_string(parts.srid);
  const std::string finite = finite_box(geometry);
  if (!parts.several_srids && parts.srid == 3857)
    return {"", table,
            geometry + " && " +
                (parts.srid_from_default ? "ST_SetSRID(" + std::string(kTileFilter) + ", 0)"
                                         : std::string(kTileFilter)) +
                " AND " + finite,
            ""};
  if (!parts.several_srids && parts.srid == 4326)
    return {"", table, degree_filter(geometry, tag) + " AND " + finite, ""};
  if (through_projected_box(parts) && form == TileForm::ThroughBox) {
    const std::string box = "(SELECT b FROM " + std::string(kBoxName) + ")";
    return {"WITH " + projected_box(parts, how) + " ", table, geometry + " && " + box + " AND " + finite,
            box + " IS NOT NULL"};
  }
  return {"", table,
          "CASE WHEN " + finite + " THEN " + drawn_geometry(parts, how) + " && " + std::string(kTileFilter) +
              " ELSE false END",
          ""};
}

}  // namespace

bool reads_through_projected_box(const TileSqlParts& parts) { return through_projected_box(parts); }

std::string assemble_tile_sql(const TileSqlParts& parts, Transform how, TileForm form) {
  const std::string geometry_alias = free_alias(kGeometryAlias, parts.column_names);
  std::string select;
  for (const auto& column : parts.column_names) select += std::string(kSourceAlias) + "." + column + ", ";
  select += "ST_AsMVTGeom(" + drawn_geometry(parts, how) + ", ST_TileEnvelope($1, $2, $3), 4096, 64, true) AS " +
            geometry_alias;

  // The row is named `tile.*`: written bare, a column named tile would be
  // taken for it.
  const std::string feature_id = parts.feature_id_literal ? ", " + *parts.feature_id_literal : "";
  const TileRows rows = tile_rows(parts, how, form);
  return rows.with + "SELECT ST_AsMVT(tile.*, " + parts.layer_literal + ", 4096, '" + geometry_alias + "'" +
         feature_id + ") FROM (SELECT " + select + " FROM " + rows.from + " WHERE " + rows.where + ") AS tile WHERE " +
         geometry_alias + " IS NOT NULL" + (rows.having.empty() ? "" : " HAVING " + rows.having);
}

std::string undrawable_types_sql(const TileSqlParts& parts) {
  const std::string type = "ST_GeometryType(" + geometry_of(parts) + "::geometry)";
  const TileRows rows = tile_rows(parts, Transform::Plain, TileForm::WholeTable);
  return "SELECT string_agg(DISTINCT upper(substr(" + type + ", 4)), ', ') FROM " + rows.from + " WHERE " +
         rows.where + " AND " + type + " IN ('ST_PolyhedralSurface', 'ST_Tin', 'ST_Triangle')";
}

bool extent_as_rectangle(const TileSqlParts& parts) {
  return !parts.several_srids && (parts.srid == 3857 || parts.srid == 4326);
}

std::string rows_extent_expression(const TileSqlParts& parts, Transform how) {
  const std::string geometry = geometry_of(parts);
  const std::string finite = finite_box(geometry);
  const std::string measured =
      extent_as_rectangle(parts) ? geometry + "::geometry"
                                 : "CASE WHEN " + finite + " THEN " + drawn_geometry(parts, how) + " END";
  const std::string where = extent_as_rectangle(parts) ? " WHERE " + finite : "";
  return "(SELECT ST_Extent(" + measured + ") FROM " + parts.table_ref + " AS " + std::string(kSourceAlias) + where +
         ")::geometry";
}

std::string extent_sql(std::string_view extent_expression, std::int32_t srid) {
  // Cut to the latitudes that a tile can draw (the square and a zoom 0
  // tile's buffer); a box reaching beyond ±180 degrees takes every
  // longitude, as the transform wraps what lies beyond to the other side.
  const std::string clamp =
      srid == 4326 ? "ST_MakeEnvelope(CASE WHEN ST_XMin(x) < -180 OR ST_XMax(x) > 180 THEN -180 ELSE "
                     "GREATEST(ST_XMin(e), -180) END, GREATEST(LEAST(ST_YMin(e), 85.53), -85.53), CASE WHEN "
                     "ST_XMin(x) < -180 OR ST_XMax(x) > 180 THEN 180 ELSE LEAST(ST_XMax(e), 180) END, "
                     "GREATEST(LEAST(ST_YMax(e), 85.53), -85.53), 4326)"
                   : "e";
  // The extent is read once, into a materialised row: written inline, each
  // use of it in the arithmetic below would read the table again.
  return "WITH raw AS MATERIALIZED (SELECT " + std::string(extent_expression) +
         " AS x) SELECT ST_XMin(b), ST_YMin(b), ST_XMax(b), ST_YMax(b) FROM ( SELECT ST_Transform(ST_Segmentize(g, "
         "GREATEST(ST_XMax(g) - ST_XMin(g), ST_YMax(g) - ST_YMin(g)) / 32 + 1e-9), 3857) AS b FROM (SELECT " +
         clamp +
         " AS g FROM ( SELECT x, ST_SetSRID(ST_Expand(x, GREATEST(ST_XMax(x) - ST_XMin(x), ST_YMax(x) - ST_YMin(x)) "
         "* 0.05), $1) AS e FROM raw WHERE x IS NOT NULL ) AS padded) AS clamped WHERE NOT ST_IsEmpty(g) ) AS mercator";
}

std::optional<ClipBox> clip_box_from_extent(const std::array<double, 4>& extent) {
  // A corner that is not a number would make every tile filter meaningless.
  if (!std::all_of(extent.begin(), extent.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  double width = extent[2] - extent[0];
  double height = extent[3] - extent[1];
  double pad = std::max(std::max(width, height) * 0.01, 10.0);
  // East and west the square ends the world; north and south, data beyond
  // its edges still draws in the buffer of the edge tiles.
  auto clamp_x = [](double v) { return std::clamp(v, -kMercatorLimit, kMercatorLimit); };
  auto clamp_y = [](double v) { return std::clamp(v, -kBufferedLimit, kBufferedLimit); };
  return ClipBox{clamp_x(extent[0] - pad), clamp_y(extent[1] - pad), clamp_x(extent[2] + pad),
                 clamp_y(extent[3] + pad)};
}

namespace {

using PlanResult = std::expected<std::shared_ptr<PostgisTilePlan>, std::string>;

// A plan whose inspection is done, the pieces of its tile SQL, and the
// statistics' extent expression where its extent may come from them.
struct Inspected {
  std::shared_ptr<PostgisTilePlan> plan;
  TileSqlParts parts;
  std::optional<std::string> estimate;
};

// The inspection queries of one source, one after the other on `db`.
runtime::Task<std::expected<Inspected, std::string>> inspect_source(PgConnection& db, const PostgisSourceKey& key) {
  using Result = std::expected<Inspected, std::string>;
  auto plan = std::make_shared<PostgisTilePlan>();
  TileSqlParts parts;
  std::optional<std::string> estimate;

  auto asking_access = db.query(kAccessSql, name_params(key, false));
  auto access_rows = co_await std::move(asking_access);
  if (!access_rows)
    co_return Result(std::unexpect, describe_query_error("read the table columns", access_rows.error()));
  const TableAccess access = access_of(*access_rows);
  // The catalogues describe a table in a schema the user may not use, but
  // every query of its rows would fail.
  if (!access.schema_usage)
    co_return Result(std::unexpect, "Could not read the table columns: permission denied for schema " + key.schema);

  auto reading = db.query(kColumnsSql, name_params(key));
  auto columns = co_await std::move(reading);
  if (!columns) co_return Result(std::unexpect, describe_query_error("read the table columns", columns.error()));
  for (int row = 0; row < columns->rows(); ++row)
    plan->columns.emplace_back(std::string(columns->value(row, 0)), std::string(columns->value(row, 1)));
  if (plan->columns.empty()) {
    auto checking = db.query(kExistsSql, name_params(key));
    auto exists = co_await std::move(checking);
    if (!exists) co_return Result(std::unexpect, describe_query_error("read the table columns", exists.error()));
    if (exists->rows() == 0) {
      auto explaining = not_found_or_denied(db, key, access);
      co_return Result(std::unexpect, co_await std::move(explaining));
    }
  }

  // The catalogue has shown that the names exist; from here they are
  // quoted by the client into statement text.
  auto schema = db.escape_identifier(key.schema);
  auto table = db.escape_identifier(key.table);
  auto geometry = db.escape_identifier(key.geometry_column);
  auto layer = db.escape_literal(key.table);
  if (!schema || !table || !geometry || !layer) co_return Result(std::unexpect, not_found(key));
  parts.table_ref = *schema + "." + *table;
  parts.geometry_column = *geometry;
  parts.layer_literal = *layer;
  for (const auto& [name, type] : plan->columns) {
    auto quoted = db.escape_identifier(name);
    if (!quoted) co_return Result(std::unexpect, not_found(key));
    parts.column_names.push_back(*quoted);
  }

  // SRID: the catalogue's, else the data's, else the default.
  auto asking = db.query(kSridSql, name_params(key));
  auto srid_rows = co_await std::move(asking);
  if (!srid_rows) co_return Result(std::unexpect, describe_query_error("read the geometry SRID", srid_rows.error()));
  if (srid_rows->rows() == 0) {
    auto explaining = not_found_or_denied(db, key, access);
    co_return Result(std::unexpect, co_await std::move(explaining));
  }
  std::int64_t srid = srid_rows->is_null(0, 0) ? 0 : integer_of(srid_rows->value(0, 0)).value_or(0);
  std::vector<std::int32_t> row_srids;
  if (srid <= 0) {
    // Every SRID the rows carry: a column without a declared SRID may hold
    // several, and one of them alone would filter the others out.
    auto sampling = db.query("SELECT DISTINCT ST_SRID(" + *geometry + "::geometry) AS s FROM " + parts.table_ref +
                                 " WHERE " + *geometry + " IS NOT NULL ORDER BY s LIMIT " +
                                 std::to_string(kMaxRowSrids + 1),
                             {});
    auto sample = co_await std::move(sampling);
    if (!sample) co_return Result(std::unexpect, describe_query_error("read the geometry SRID", sample.error()));
    for (int row = 0; row < sample->rows(); ++row) {
      if (sample->is_null(row, 0)) continue;
      auto value = integer_of(sample->value(row, 0)).value_or(0);
      row_srids.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, INT32_MAX)));
    }
    if (row_srids.size() > kMaxRowSrids)
      co_return Result(std::unexpect, key.schema + "." + key.table + " holds geometries in more than " +
                                          std::to_string(kMaxRowSrids) +
                                          " SRIDs. Transform them to one SRID and connect again.");
    if (row_srids.size() == 1) {
      srid = row_srids.front();
      row_srids.clear();
    }
  }
  bool without_srid = row_srids.empty() ? srid <= 0 || srid > INT32_MAX : row_srids.front() == 0;
  if (without_srid) {
    if (!key.default_srid)
      co_return Result(std::unexpect, key.schema + "." + key.table +
                                          " has no SRID. Enter a default SRID (for example 4326) and connect again.");
    srid = *key.default_srid;
    parts.srid_from_default = true;
  }
  parts.srid = static_cast<std::int32_t>(std::max<std::int64_t>(srid, 0));
  parts.several_srids = !row_srids.empty();

  auto keying = db.query(kPrimaryKeySql, name_params(key, false));
  auto primary = co_await std::move(keying);
  if (!primary) co_return Result(std::unexpect, describe_query_error("read the primary key", primary.error()));
  if (primary->rows() == 1) {
    std::string_view type = primary->value(0, 1);
    std::string name(primary->value(0, 0));
    bool whole_number = type == "int2" || type == "int4" || type == "int8";
    bool is_property = std::any_of(plan->columns.begin(), plan->columns.end(),
                                   [&](const auto& column) { return column.first == name; });
    if (whole_number && is_property) {
      auto literal = db.escape_literal(name);
      if (!literal) co_return Result(std::unexpect, not_found(key));
      parts.feature_id_literal = *literal;
    }
  }

  // The estimate reads statistics of every row: under row-level security
  // it would show where the rows hidden from the user lie, so the extent is
  // then measured over the rows the user sees. Rows of another projection
  // are measured one by one: a rectangle's corners in such a projection
  // miss where its rows lie in Web Mercator.
  if (!access.row_security && extent_as_rectangle(parts)) {
    auto schema_literal = db.escape_literal(key.schema);
    auto column_literal = db.escape_literal(key.geometry_column);
    if (!schema_literal || !column_literal) co_return Result(std::unexpect, not_found(key));
    estimate = "ST_EstimatedExtent(" + *schema_literal + ", " + *layer + ", " + *column_literal + ")::geometry";
  }
  co_return Inspected{std::move(plan), std::move(parts), std::move(estimate)};
}

// Whether the source's statistics give its extent: only a true answer
// selects the estimate; any failure selects the exact extent.
runtime::Task<bool> estimate_answers(PgPool& bounds, const PostgisSourceKey& key) {
  auto estimating = bounds.read(kEstimatedSql, name_params(key));
  auto estimated = co_await std::move(estimating);
  co_return estimated && estimated->rows() > 0 && !estimated->is_null(0, 0) && estimated->value(0, 0) == "t";
}

// The padded extent of the source's rows as its clip box, measured on a
// connection of `bounds`; a failure is written to standard error and, when
// another try may pass, sets the plan to be rebuilt after `backoff`.
runtime::Task<void> measure_extent(PgPool& bounds, Inspected& built, const PostgisSourceKey& key,
                                   PlanClock::duration backoff, const PlanNow& now) {
  const bool rectangle = extent_as_rectangle(built.parts);
  std::string expression = rows_extent_expression(built.parts);
  if (built.estimate) {
    auto probing = estimate_answers(bounds, key);
    if (co_await std::move(probing)) expression = *built.estimate;
  }
  const std::int32_t srid = rectangle ? built.parts.srid : 3857;
  auto measuring = bounds.read(extent_sql(expression, srid), {PgParam::int4(srid)});
  auto extent = co_await std::move(measuring);
  // A row PostGIS cannot transform is left out of the extent, not the
  // whole source.
  if (!extent && !rectangle && is_transform_failure(extent.error())) {
    auto guarding = read_guarded(bounds, extent_sql(rows_extent_expression(built.parts, Transform::Guarded), srid),
                                 {PgParam::int4(srid)}, false, extent.error());
    extent = co_await std::move(guarding);
  }
  if (extent) {
    if (extent->rows() > 0)
      if (auto corners = corners_of(*extent, 0, 0)) built.plan->clip = clip_box_from_extent(*corners);
    co_return;
  }
  const auto* failed = std::get_if<PgError>(&extent.error());
  const std::string detail = failed ? describe_query_error("compute the table extent", *failed)
                                    : describe_pool_error(std::get<PoolError>(extent.error()));
  std::string line = "PostGIS tiles: no extent clip for " + key.schema + "." + key.table + " (" + detail + ").";
  // A diagnostic line stays one line whatever the names hold.
  std::fprintf(stderr, "%s\n", core::one_line(line).c_str());
  // A failure the data itself causes (a coordinate the projection cannot
  // take, say) comes back on every try: only a passing one is retried.
  if (!failed || may_pass(*failed)) {
    built.plan->backoff = backoff;
    built.plan->retry.next_retry = now() + backoff;
  }
}

}  // namespace

runtime::Task<PlanResult> plan_postgis_source(std::shared_ptr<PgPool> pool, std::shared_ptr<PgPool> bounds,
                                              PostgisSourceKey key, PlanClock::duration backoff, PlanNow now) {
  // PostgreSQL names cannot hold NUL, and the client would cut them there.
  for (const std::string* name : {&key.schema, &key.table, &key.geometry_column})
    if (name->find('\0') != std::string::npos) co_return PlanResult(std::unexpect, not_found(key));

  std::optional<std::expected<Inspected, std::string>> inspected;
  for (int attempt = 0; !inspected; ++attempt) {
    auto getting = pool->get(attempt == 0 ? PgPool::Reuse::Idle : PgPool::Reuse::New);
    auto got = co_await std::move(getting);
    if (!got) co_return PlanResult(std::unexpect, describe_pool_error(got.error()));
    auto inspecting = inspect_source(**got, key);
    auto done = co_await std::move(inspecting);
    if (!done && retry_on_new_connection(*got, attempt)) continue;
    inspected = std::move(done);
  }  // the connection goes back here
  if (!*inspected) co_return PlanResult(std::unexpect, inspected->error());

  Inspected& built = **inspected;
  auto measuring = measure_extent(*bounds, built, key, backoff, now);
  co_await std::move(measuring);
  built.plan->tile_sql = assemble_tile_sql(built.parts);
  built.plan->guarded_tile_sql = assemble_tile_sql(built.parts, Transform::Guarded);
  if (reads_through_projected_box(built.parts)) {
    built.plan->whole_tile_sql = assemble_tile_sql(built.parts, Transform::Plain, TileForm::WholeTable);
    built.plan->guarded_whole_tile_sql = assemble_tile_sql(built.parts, Transform::Guarded, TileForm::WholeTable);
  }
  built.plan->undrawable_sql = undrawable_types_sql(built.parts);
  co_return PlanResult(std::move(built.plan));
}

}  // namespace quillmor::postgis_tiles
