#include "postgis_tiles/source_plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/text.h"
#include "postgis_tiles/foreign_functions.h"
#include "postgis_tiles/pg_pool.h"

namespace quillmor::postgis_tiles {

namespace {

constexpr char kColumnsSql[] =
    "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a JOIN pg_class c ON c.oid = "
    "a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_type t ON t.oid = a.atttypid WHERE n.nspname = "
    "$1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped AND a.attname <> $3 AND t.typname NOT IN "
    "('geometry', 'geography', 'raster', 'bytea', 'box2d', 'box3d') ORDER BY a.attnum";
// The catalogue's record of a geometry column: its SRID and type.
std::string geometry_column_sql(std::string_view postgis) {
  return "SELECT srid, type::text FROM " + std::string(postgis) +
         ".geometry_columns WHERE f_table_schema = $1 AND f_table_name = $2 AND f_geometry_column = $3";
}
// Whether the SRID's definition is longitude/latitude: its PROJ string, or
// its WKT (GEOGCS in WKT 1, GEOGCRS or GEOGRAPHICCRS in WKT 2).
std::string geographic_sql(std::string_view postgis) {
  return "SELECT coalesce(proj4text ~ '\\+proj=(longlat|latlong|lonlat|latlon)( |$)', false) OR coalesce(srtext ~* "
         "'^\\s*GEOG(CS|CRS|RAPHICCRS)\\[', false) FROM " + std::string(postgis) + ".spatial_ref_sys WHERE srid = $1";
}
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
std::string estimated_sql(std::string_view postgis) {
  return "SELECT " + std::string(postgis) + ".ST_EstimatedExtent($1, $2, $3) IS NOT NULL";
}

constexpr std::string_view kSourceAlias = "__quillmor_src";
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

// Four numbers written with spaces between them ("1 2.5 -3 4"); none when
// the text is not that or one of them is not finite.
std::optional<std::array<double, 4>> four_numbers(std::string_view text) {
  std::array<double, 4> numbers{};
  for (double& number : numbers) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || !std::isfinite(number)) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  if (!text.empty()) return std::nullopt;
  return numbers;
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

// A PostGIS function, type or operator, named with the extension's schema.
std::string pg(const TileSqlParts& parts, std::string_view name) { return parts.postgis + "." + std::string(name); }

// The && of PostGIS, named with its schema.
std::string overlaps(const TileSqlParts& parts) { return " OPERATOR(" + parts.postgis + ".&&) "; }

// A number as a float8 constant: PostGIS's functions take float8, and a
// numeric argument would let a function of numeric parameters match better.
std::string f8(double value) { return "(" + sql_number(value) + ")::float8"; }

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

// The geometry as PostGIS's own type (a column of a domain over it, too).
std::string as_geometry(const TileSqlParts& parts, const std::string& geometry) {
  return geometry + "::" + pg(parts, "geometry");
}

// ST_XMin and its kind of a geometry, through its box, their parameter type.
std::string box_edge(const TileSqlParts& parts, std::string_view edge, const std::string& geometry) {
  return pg(parts, edge) + "((" + geometry + ")::" + pg(parts, "box3d") + ")";
}

// True when every corner of the geometry's box is a finite number: a point
// with a NaN or an infinite coordinate has no place on the map, and no
// projection can take it. (NaN sorts above every number, and the absolute
// value of an infinity is one.)
std::string finite_box(const TileSqlParts& parts, const std::string& geometry) {
  const std::string g = as_geometry(parts, geometry);
  return "GREATEST(abs(" + box_edge(parts, "ST_XMin", g) + "), abs(" + box_edge(parts, "ST_YMin", g) + "), abs(" +
         box_edge(parts, "ST_XMax", g) + "), abs(" + box_edge(parts, "ST_YMax", g) + ")) < 'Infinity'::float8";
}

// The box a geometry's header holds, read without the rest of the
// geometry (each side rounded outward to a float4), and whether its sides
// are finite: an infinite side is float4's largest there.
std::string header_box(const TileSqlParts& parts, const std::string& geometry) {
  return pg(parts, "postgis_getbbox") + "(" + as_geometry(parts, geometry) + ")";
}
std::string finite_header_box(const TileSqlParts& parts, const std::string& geometry) {
  const std::string b = header_box(parts, geometry);
  return "GREATEST(abs(" + box_edge(parts, "ST_XMin", b) + "), abs(" + box_edge(parts, "ST_YMin", b) + "), abs(" +
         box_edge(parts, "ST_XMax", b) + "), abs(" + box_edge(parts, "ST_YMax", b) + ")) < '3.4e38'::float8";
}

std::string geometry_of(const TileSqlParts& parts) {
  return std::string(kSourceAlias) + "." + parts.geometry_column;
}

// The transform a statement uses: PostGIS's own, or the session's guarded
// one, which answers NULL where PostGIS would fail.
std::string transform(const TileSqlParts& parts, Transform how, const std::string& geometry, std::int32_t srid) {
  return (how == Transform::Guarded ? std::string(kGuardedTransform) : pg(parts, "ST_Transform")) + "(" + geometry +
         ", " + std::to_string(srid) + ")";
}

// The row's geometry with its SRID, as it is transformed to be drawn.
std::string tagged_geometry(const TileSqlParts& parts) {
  const std::string srid = std::to_string(parts.srid);
  const std::string expression = as_geometry(parts, geometry_of(parts));
  const std::string set_srid = pg(parts, "ST_SetSRID"), get_srid = pg(parts, "ST_SRID");
  if (parts.several_srids && parts.srid_from_default)
    return set_srid + "(" + expression + ", CASE " + get_srid + "(" + expression + ") WHEN 0 THEN " + srid +
           " ELSE " + get_srid + "(" + expression + ") END)";
  if (parts.srid_from_default) return set_srid + "(" + expression + ", " + srid + ")";
  return expression;
}

// The row's geometry in Web Mercator, exactly as the tile draws it.
std::string drawn_geometry(const TileSqlParts& parts, Transform how) {
  return transform(parts, how, pg(parts, "ST_CurveToLine") + "(" + tagged_geometry(parts) + ")", 3857);
}

// The tile's box, and the box grown by the filter margin ($4).
std::string tile_envelope(const TileSqlParts& parts) { return pg(parts, "ST_TileEnvelope") + "($1, $2, $3)"; }
std::string tile_filter(const TileSqlParts& parts) {
  return pg(parts, "ST_Expand") + "(" + tile_envelope(parts) + ", $4)";
}

// A longitude or latitude in degrees from a Web Mercator coordinate of the
// tile's box: the inverse of the sphere's projection, which is monotonic
// on each axis, so the box's corners bound every point inside it.
std::string longitude_of(const TileSqlParts& parts, std::string_view edge) {
  return "degrees(" + box_edge(parts, edge, tile_filter(parts)) + " / 6378137)";
}
std::string latitude_of(const TileSqlParts& parts, std::string_view edge) {
  return "degrees(atan(sinh(" + box_edge(parts, edge, tile_filter(parts)) + " / 6378137)))";
}

// Whether the SRID's datum is WGS 84's own, whose degrees the tile's box
// gives exactly.
bool wgs84_degrees(const TileSqlParts& parts) { return parts.srid == 4326; }

// Whether the tile's rows are found through a box in degrees: a single
// longitude/latitude SRID, and for another datum than WGS 84's, its shift
// measured.
bool through_degree_box(const TileSqlParts& parts) {
  return !parts.several_srids && parts.geographic && (wgs84_degrees(parts) || parts.reach.has_value());
}

// The filter of longitude/latitude rows: the tile's box in degrees (grown
// by far more than the rounding of either side, and by the datum's shift
// from WGS 84), or a box reaching beyond ±180 degrees, which the transform
// wraps to the other side of the world (a point at 200 is drawn at -160, a
// line from 170 to 190 across it all). Every term is a box, so the spatial
// index serves them all.
std::string degree_filter(const TileSqlParts& parts, const std::string& geometry, const std::string& srid) {
  const std::string grow = f8(1e-9 + (wgs84_degrees(parts) ? 0.0 : parts.reach.value_or(0.0)));
  const std::string envelope = pg(parts, "ST_MakeEnvelope");
  const std::string huge = "'1e300'::float8", minus_huge = "'-1e300'::float8";
  return "(" + geometry + overlaps(parts) + envelope + "(" + longitude_of(parts, "ST_XMin") + " - " + grow + ", " +
         latitude_of(parts, "ST_YMin") + " - " + grow + ", " + longitude_of(parts, "ST_XMax") + " + " + grow + ", " +
         latitude_of(parts, "ST_YMax") + " + " + grow + ", " + srid + ") OR " + geometry + overlaps(parts) + envelope +
         "(" + minus_huge + ", " + minus_huge + ", " + f8(-180) + ", " + huge + ", " + srid + ") OR " + geometry +
         overlaps(parts) + envelope + "(" + f8(180) + ", " + minus_huge + ", " + huge + ", " + huge + ", " + srid + "))";
}

// Whether the tile's rows are found through a box in the source's own
// projection: a single SRID other than Web Mercator and longitude/latitude,
// whose reach is known.
bool through_projected_box(const TileSqlParts& parts) {
  return !parts.several_srids && parts.srid != 3857 && !parts.geographic && parts.reach.has_value();
}

constexpr std::string_view kBoxName = "__quillmor_box";

// The tile's box in the source's projection, as one row of one geometry
// (NULL where it cannot be formed): the tile grown by its filter margin (cut
// to the world east and west, where nothing is drawn beyond), cut into 32
// pieces a side so that its edges follow the curves the projection bends
// them into, transformed, then grown by half a piece for what bends out
// between the cuts and by the plan's reach, for the rows whose straight
// edges, drawn straight in Web Mercator, bend into the tile. It is formed
// only where every corner of it is a finite number and it transforms back
// onto the tile within a tile unit: near or beyond the edge of a
// projection's domain the transform folds or wraps the tile, and its box
// would miss rows.
std::string projected_box(const TileSqlParts& parts, Transform how) {
  const std::string limit = f8(kMercatorLimit), minus_limit = f8(-kMercatorLimit);
  const std::string tag = parts.srid_from_default ? "0" : std::to_string(parts.srid);
  auto edge = [&](std::string_view which, const std::string& g) { return box_edge(parts, which, g); };
  auto largest_side = [&](const std::string& g) {
    return "GREATEST(" + edge("ST_XMax", g) + " - " + edge("ST_XMin", g) + ", " + edge("ST_YMax", g) + " - " +
           edge("ST_YMin", g) + ")";
  };
  return std::string(kBoxName) + " AS MATERIALIZED (SELECT CASE WHEN " + finite_box(parts, "r") +
         " THEN CASE WHEN " + pg(parts, "ST_FrechetDistance") + "(d, " + transform(parts, how, "r", 3857) +
         ") <= u THEN " + pg(parts, "ST_SetSRID") + "(" + pg(parts, "ST_Expand") + "(" + pg(parts, "ST_Envelope") +
         "(r), " + largest_side("r") + " / 64 + " + f8(*parts.reach) + "), " + tag + ") END END AS b FROM (SELECT d, u, " +
         transform(parts, how, "d", parts.srid) + " AS r FROM (SELECT " + pg(parts, "ST_Segmentize") + "(e, " +
         largest_side("e") + " / 32) AS d, (" + edge("ST_XMax", "t") + " - " + edge("ST_XMin", "t") +
         ") / 4096 AS u FROM (SELECT t, " + pg(parts, "ST_MakeEnvelope") + "(GREATEST(" + edge("ST_XMin", "t") +
         " - $4, " + minus_limit + "), " + edge("ST_YMin", "t") + " - $4, LEAST(" + edge("ST_XMax", "t") + " + $4, " +
         limit + "), " + edge("ST_YMax", "t") + " + $4, 3857) AS e FROM (SELECT " + tile_envelope(parts) +
         " AS t) AS tile_box) AS grown) AS cut) AS projected)";
}

// The condition that leaves out the rows whose geometry hashes are in the
// text[] parameter `param`.
std::string not_excluded(const TileSqlParts& parts, std::string_view param) {
  return "pg_catalog.md5(" + pg(parts, "ST_AsEWKB") + "(" + as_geometry(parts, geometry_of(parts)) + ")) <> ALL(" +
         std::string(param) + "::text[])";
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
  const std::string finite = finite_box(parts, geometry);
  if (!parts.several_srids && parts.srid == 3857)
    return {"", table,
            geometry + overlaps(parts) +
                (parts.srid_from_default ? pg(parts, "ST_SetSRID") + "(" + tile_filter(parts) + ", 0)"
                                         : tile_filter(parts)) +
                " AND " + finite,
            ""};
  if (through_degree_box(parts)) return {"", table, degree_filter(parts, geometry, tag) + " AND " + finite, ""};
  if (through_projected_box(parts) && form == TileForm::ThroughBox) {
    const std::string box = "(SELECT b FROM " + std::string(kBoxName) + ")";
    return {"WITH " + projected_box(parts, how) + " ", table, geometry + overlaps(parts) + box + " AND " + finite,
            box + " IS NOT NULL"};
  }
  return {"", table,
          "CASE WHEN " + finite + " THEN " + drawn_geometry(parts, how) + overlaps(parts) + tile_filter(parts) +
              " ELSE false END",
          ""};
}

}  // namespace

bool point_type(std::string_view geometry_type) {
  return geometry_type.starts_with("POINT") || geometry_type.starts_with("MULTIPOINT");
}

bool reads_through_projected_box(const TileSqlParts& parts) { return through_projected_box(parts); }

std::string assemble_tile_sql(const TileSqlParts& parts, Transform how, TileForm form, bool excluding) {
  const std::string geometry_alias = free_alias(kGeometryAlias, parts.column_names);
  std::string select;
  for (const auto& column : parts.column_names) select += std::string(kSourceAlias) + "." + column + ", ";
  select += pg(parts, "ST_AsMVTGeom") + "(" + drawn_geometry(parts, how) + ", " + tile_envelope(parts) + "::" +
            pg(parts, "box2d") + ", 4096, 64, true) AS " + geometry_alias;

  // The row is named `tile.*`: written bare, a column named tile would be
  // taken for it.
  const std::string feature_id = parts.feature_id_literal ? ", " + *parts.feature_id_literal + "::text" : "";
  const TileRows rows = tile_rows(parts, how, form);
  const std::string where = rows.where + (excluding ? " AND " + not_excluded(parts, "$5") : "");
  // Another role's ST_AsMVT, made after the plan, is found as the statement
  // runs: it fails before any row is read (see foreign_functions.h).
  return rows.with + "SELECT " + pg(parts, "ST_AsMVT") + "(tile.*, " + parts.layer_literal + "::text, 4096, '" +
         geometry_alias + "'::text" + feature_id + ") FROM (SELECT " + select + " FROM " + rows.from + " WHERE " +
         where + " AND " + foreign_function_guard({"st_asmvt"}) + ") AS tile WHERE " + geometry_alias +
         " IS NOT NULL" + (rows.having.empty() ? "" : " HAVING " + rows.having);
}

std::string undrawable_types_sql(const TileSqlParts& parts) {
  const std::string type = pg(parts, "ST_GeometryType") + "(" + as_geometry(parts, geometry_of(parts)) + ")";
  const TileRows rows = tile_rows(parts, Transform::Plain, TileForm::WholeTable);
  return "SELECT string_agg(DISTINCT upper(substr(" + type + ", 4)), ', ') FROM " + rows.from + " WHERE " +
         rows.where + " AND " + type + " IN ('ST_PolyhedralSurface', 'ST_Tin', 'ST_Triangle')";
}

std::string untransformable_rows_sql(const TileSqlParts& parts) {
  // Each row in a block of its own, which a failure of its transform rolls
  // back alone (a subtransaction, which a read-only transaction may have).
  const std::string body =
      "DECLARE r record; bad text[] := '{}'; BEGIN FOR r IN SELECT " + as_geometry(parts, geometry_of(parts)) +
      " AS raw, " + tagged_geometry(parts) + " AS tagged FROM " + parts.table_ref + " AS " + std::string(kSourceAlias) +
      " WHERE " + finite_box(parts, geometry_of(parts)) + " LOOP BEGIN PERFORM " + pg(parts, "ST_Transform") + "(" +
      pg(parts, "ST_CurveToLine") + "(r.tagged), 3857); EXCEPTION WHEN OTHERS THEN IF cardinality(bad) >= " +
      std::to_string(kMaxUntransformable) +
      " THEN PERFORM pg_catalog.set_config('quillmor.untransformable', '*', false); RETURN; END IF; bad := bad || "
      "pg_catalog.md5(" + pg(parts, "ST_AsEWKB") + "(r.raw)); END; END LOOP; PERFORM "
      "pg_catalog.set_config('quillmor.untransformable', bad::text, false); END";
  return do_block(body) + "; SELECT pg_catalog.current_setting('quillmor.untransformable')";
}

std::string transformable_extent_sql(const TileSqlParts& parts) {
  // Each row in a block of its own, as above; the extent grows by the rows
  // that transform.
  const std::string t = "t";
  const std::string body =
      "DECLARE r record; t " + pg(parts, "geometry") + "; x0 float8; y0 float8; x1 float8; y1 float8; BEGIN FOR r IN "
      "SELECT " + tagged_geometry(parts) + " AS tagged FROM " + parts.table_ref + " AS " + std::string(kSourceAlias) +
      " WHERE " + finite_box(parts, geometry_of(parts)) + " LOOP BEGIN t := " + pg(parts, "ST_Transform") + "(" +
      pg(parts, "ST_CurveToLine") + "(r.tagged), 3857); x0 := LEAST(x0, " + box_edge(parts, "ST_XMin", t) +
      "); y0 := LEAST(y0, " + box_edge(parts, "ST_YMin", t) + "); x1 := GREATEST(x1, " + box_edge(parts, "ST_XMax", t) +
      "); y1 := GREATEST(y1, " + box_edge(parts, "ST_YMax", t) + "); EXCEPTION WHEN OTHERS THEN NULL; END; END LOOP; "
      "PERFORM pg_catalog.set_config('quillmor.extent', coalesce(x0 || ' ' || y0 || ' ' || x1 || ' ' || y1, ''), "
      "false); END";
  return do_block(body) + "; SELECT pg_catalog.current_setting('quillmor.extent')";
}

std::string reach_sql(const TileSqlParts& parts, const ClipBox& clip, ReachGrid grid, std::optional<double> longest) {
  // A grid of 5 × 5 points over the clip box (the rows' extent in Web
  // Mercator). For another datum's longitude/latitude: the largest shift
  // of a point between the sphere's degrees and the datum's, twice over.
  // For a projection: between every two points, the straight Web Mercator
  // segment is brought into the projection, and how far it strays from the
  // straight segment between its ends there, over the square of that
  // segment's length, is its bend; the reach is twice the largest bend
  // times the square of the longest straight edge of a row (at most the
  // grid's own span). Points
  // the projection cannot take are passed over; with none measured, the
  // reach is unknown. A grid in the source's SRID is brought to Web
  // Mercator point by point, passing over the points it cannot take.
  const std::string g = pg(parts, "geometry");
  const std::string srid = std::to_string(parts.srid);
  auto edge = [&](std::string_view which, const std::string& of) { return box_edge(parts, which, of); };
  const std::string point = pg(parts, "ST_SetSRID") + "(" + pg(parts, "ST_MakePoint") + "(" + f8(clip[0]) + " + " +
                            f8(clip[2] - clip[0]) + " * i / 4, " + f8(clip[1]) + " + " + f8(clip[3] - clip[1]) +
                            " * j / 4), ";
  std::string body =
      "DECLARE pts " + g + "[] := '{}'; p " + g + "; q " + g + "; curve " + g + "; chord " + g +
      "; lmax float8; span float8 := 0; bend float8 := 0; shift float8 := 0; len float8; dev float8; x float8; "
      "measured int := 0; reach float8; BEGIN FOR i IN 0..4 LOOP FOR j IN 0..4 LOOP " +
      (grid == ReachGrid::Mercator
           ? "pts := pts || " + point + "3857); "
           : "BEGIN pts := pts || " + pg(parts, "ST_Transform") + "(" + point + std::to_string(parts.srid) +
                 "), 3857); EXCEPTION WHEN OTHERS THEN NULL; END; ") +
      "END LOOP; END LOOP; ";
  if (parts.geographic) {
    body += "FOREACH p IN ARRAY pts LOOP BEGIN q := " + pg(parts, "ST_Transform") + "(p, " + srid + "); x := " +
            pg(parts, "ST_X") + "(q) - degrees(" + pg(parts, "ST_X") + "(p) / 6378137); shift := GREATEST(shift, abs(x - "
            "360 * round(x / 360)), abs(" + pg(parts, "ST_Y") + "(q) - degrees(atan(sinh(" + pg(parts, "ST_Y") +
            "(p) / 6378137))))); measured := measured + 1; EXCEPTION WHEN OTHERS THEN NULL; END; END LOOP; "
            "IF measured > 0 THEN reach := 2 * shift; END IF; ";
  } else {
    // The longest straight edge of any row, else (where a row's edges
    // cannot be listed) the longest diagonal of a row's box, which no edge
    // of the row is longer than.
    const std::string box = "(" + as_geometry(parts, geometry_of(parts)) + ")";
    const std::string rows = " FROM " + parts.table_ref + " AS " + std::string(kSourceAlias) + " WHERE " +
                             finite_box(parts, geometry_of(parts));
    if (longest)
      body += "lmax := " + f8(*longest) + "; ";
    else
      body += "BEGIN SELECT max((SELECT max(" + pg(parts, "ST_Length") + "(s.geom)) FROM " +
              pg(parts, "ST_DumpSegments") + "(" + pg(parts, "ST_CurveToLine") + box + ") AS s)) INTO lmax" + rows +
              "; EXCEPTION WHEN OTHERS THEN SELECT max(sqrt(power(" + edge("ST_XMax", box) + " - " +
              edge("ST_XMin", box) + ", 2) + power(" + edge("ST_YMax", box) + " - " + edge("ST_YMin", box) +
              ", 2))) INTO lmax" + rows + "; END; ";
    body += "IF coalesce(lmax, 0) = 0 THEN reach := 0; ELSE FOR i IN 1..cardinality(pts) - 1 LOOP FOR j IN i + "
            "1..cardinality(pts) LOOP BEGIN "
            "curve := " + pg(parts, "ST_Transform") + "(" + pg(parts, "ST_Segmentize") + "(" + pg(parts, "ST_MakeLine") +
            "(pts[i], pts[j]), " + pg(parts, "ST_Distance") + "(pts[i], pts[j]) / 16), " + srid + "); chord := " +
            pg(parts, "ST_MakeLine") + "(" + pg(parts, "ST_StartPoint") + "(curve), " + pg(parts, "ST_EndPoint") +
            "(curve)); len := " + pg(parts, "ST_Length") + "(chord); SELECT max(" + pg(parts, "ST_Distance") +
            "(d.geom, chord)) INTO dev FROM " + pg(parts, "ST_DumpPoints") + "(curve) AS d; IF len > 0 AND dev < "
            "'Infinity'::float8 THEN bend := GREATEST(bend, dev / (len * len)); span := GREATEST(span, len); measured "
            ":= measured + 1; END IF; EXCEPTION WHEN OTHERS THEN NULL; END; END LOOP; END LOOP; IF measured > 0 THEN "
            "reach := 2 * bend * power(LEAST(lmax, span * 1.25), 2); END IF; END IF; ";
  }
  body += "PERFORM pg_catalog.set_config('quillmor.reach', coalesce(reach::text, ''), false); END";
  return do_block(body) + "; SELECT nullif(pg_catalog.current_setting('quillmor.reach'), '')::float8";
}

std::string indexed_extent_sql(const TileSqlParts& parts) {
  // Each side from a row's box outward: the step doubles while the index
  // finds a row beyond it, then the last step is halved down to the side.
  // The index holds each box rounded outward, so a side is never under-
  // stated. Rows whose coordinates are not all numbers are never drawn
  // and are passed over.
  const std::string tag = parts.srid_from_default ? "0" : std::to_string(parts.srid);
  const std::string geometry = geometry_of(parts), g = header_box(parts, geometry);
  const std::string rows = " FROM " + parts.table_ref + " AS " + std::string(kSourceAlias) + " WHERE ";
  const std::string finite = finite_header_box(parts, geometry);
  const std::string huge = "'1e300'::float8", minus_huge = "'-1e300'::float8";
  auto beyond = [&](const std::string& x0, const std::string& y0, const std::string& x1, const std::string& y1) {
    return "EXISTS (SELECT 1" + rows + geometry + overlaps(parts) + pg(parts, "ST_MakeEnvelope") + "(" + x0 + ", " +
           y0 + ", " + x1 + ", " + y1 + ", " + tag + ") AND " + finite + ")";
  };
  struct Side {
    std::string start, sign, x0, y0, x1, y1;
  };
  const Side sides[] = {{"x0", "-1", minus_huge, minus_huge, "v", huge},
                        {"y0", "-1", minus_huge, minus_huge, huge, "v"},
                        {"x1", "1", "v", minus_huge, huge, huge},
                        {"y1", "1", minus_huge, "v", huge, huge}};
  std::string body =
      "DECLARE x0 float8; y0 float8; x1 float8; y1 float8; lo float8; hi float8; v float8; step float8; e float8[] "
      ":= '{}'; BEGIN SELECT " +
      box_edge(parts, "ST_XMin", g) + ", " + box_edge(parts, "ST_YMin", g) + ", " + box_edge(parts, "ST_XMax", g) +
      ", " + box_edge(parts, "ST_YMax", g) + " INTO x0, y0, x1, y1" + rows + finite +
      " LIMIT 1; IF x0 IS NULL THEN PERFORM pg_catalog.set_config('quillmor.extent', '', false); RETURN; END IF; "
      "PERFORM pg_catalog.set_config('enable_seqscan', 'off', true); ";
  for (const Side& side : sides) {
    const std::string found = beyond(side.x0, side.y0, side.x1, side.y1);
    body += "lo := " + side.start + "; step := GREATEST(abs(lo) * 1e-9, 1e-9); LOOP v := lo + " + side.sign +
            " * step; hi := v; EXIT WHEN NOT " + found +
            "; IF abs(v) > 1e290 THEN RAISE EXCEPTION 'no finite extent'; END IF; lo := v; step := step * 2; END "
            "LOOP; FOR k IN 1..64 LOOP v := (lo + hi) / 2; EXIT WHEN v = lo OR v = hi; IF " + found +
            " THEN lo := v; ELSE hi := v; END IF; END LOOP; e := e || hi; ";
  }
  body += "PERFORM pg_catalog.set_config('quillmor.extent', pg_catalog.array_to_string(e, ' '), false); END";
  return do_block(body) + "; SELECT pg_catalog.current_setting('quillmor.extent')";
}

std::string longest_edge_sql(const TileSqlParts& parts, const std::array<double, 4>& extent) {
  // A row none of the lines crosses is narrower and lower than their
  // spacing, so its edges are shorter than the spacing's diagonal (a half
  // more, for rounding). The rows the lines cross are found through the
  // index; where one of them is larger than that, its edges are measured:
  // the bound grows until cutting its edges to it adds no point.
  const double spacing = std::max(extent[2] - extent[0], extent[3] - extent[1]) / kEdgeLines;
  if (!(spacing > 0) || !std::isfinite(spacing)) return "SELECT 0::float8";
  const std::string tag = parts.srid_from_default ? "0" : std::to_string(parts.srid);
  const std::string geometry = geometry_of(parts);
  const std::string huge = "'1e300'::float8", minus_huge = "'-1e300'::float8";
  std::string lines;
  for (int k = 0; k <= kEdgeLines; ++k) {
    const std::string x = f8(extent[0] + k * spacing), y = f8(extent[1] + k * spacing);
    for (const std::string& envelope : {x + ", " + minus_huge + ", " + x + ", " + huge,
                                        minus_huge + ", " + y + ", " + huge + ", " + y})
      lines += std::string(lines.empty() ? "" : " OR ") + geometry + overlaps(parts) + pg(parts, "ST_MakeEnvelope") +
               "(" + envelope + ", " + tag + ")";
  }
  const std::string base = f8(spacing * 1.5);
  auto diagonal = [&](const std::string& of) {
    return "sqrt(power(" + box_edge(parts, "ST_XMax", of) + " - " + box_edge(parts, "ST_XMin", of) + ", 2) + power(" +
           box_edge(parts, "ST_YMax", of) + " - " + box_edge(parts, "ST_YMin", of) + ", 2))";
  };
  const std::string g = pg(parts, "geometry");
  const std::string body =
      "DECLARE g " + g + "; d float8; n0 int; lmax float8 := " + base +
      "; BEGIN PERFORM pg_catalog.set_config('enable_seqscan', 'off', true); FOR g IN SELECT " +
      as_geometry(parts, geometry) + " FROM " + parts.table_ref + " AS " + std::string(kSourceAlias) + " WHERE (" +
      lines + ") AND " + finite_header_box(parts, geometry) + " AND " + diagonal(header_box(parts, geometry)) + " > " +
      base +
      " LOOP d := " + diagonal("g") + "; IF d > lmax THEN BEGIN g := " + pg(parts, "ST_CurveToLine") +
      "(g); n0 := " + pg(parts, "ST_NPoints") + "(g); WHILE lmax < d AND " + pg(parts, "ST_NPoints") + "(" +
      pg(parts, "ST_Segmentize") + "(g, lmax)) > n0 LOOP lmax := LEAST(lmax * 1.25, d); END LOOP; EXCEPTION WHEN "
      "OTHERS THEN lmax := GREATEST(lmax, d); END; END IF; END LOOP; PERFORM pg_catalog.set_config('quillmor.longest', "
      "lmax::text, false); END";
  return do_block(body) + "; SELECT pg_catalog.current_setting('quillmor.longest')::float8";
}

bool extent_as_rectangle(const TileSqlParts& parts) {
  return !parts.several_srids && (parts.srid == 3857 || parts.geographic);
}

std::string rows_extent_expression(const TileSqlParts& parts, Transform how, bool excluding) {
  const std::string geometry = geometry_of(parts);
  const std::string finite = finite_box(parts, geometry);
  const std::string measured = extent_as_rectangle(parts)
                                   ? as_geometry(parts, geometry)
                                   : "CASE WHEN " + finite + " THEN " + drawn_geometry(parts, how) + " END";
  std::string where = extent_as_rectangle(parts) ? finite : "";
  if (excluding) where += (where.empty() ? "" : " AND ") + not_excluded(parts, "$2");
  return "(SELECT " + pg(parts, "ST_Extent") + "(" + measured + ") FROM " + parts.table_ref + " AS " +
         std::string(kSourceAlias) + (where.empty() ? "" : " WHERE " + where) + ")::" + pg(parts, "geometry");
}

std::string extent_sql(std::string_view postgis, std::string_view extent_expression, bool geographic) {
  TileSqlParts named;
  named.postgis = std::string(postgis);
  auto edge = [&](std::string_view which, const std::string& of) { return box_edge(named, which, of); };
  // Cut to the latitudes that a tile can draw (the square and a zoom 0
  // tile's buffer); a box reaching beyond ±180 degrees takes every
  // longitude, as the transform wraps what lies beyond to the other side.
  const std::string beyond = edge("ST_XMin", "x") + " < -180 OR " + edge("ST_XMax", "x") + " > 180";
  const std::string clamp =
      geographic ? pg(named, "ST_MakeEnvelope") + "((CASE WHEN " + beyond + " THEN -180 ELSE GREATEST(" +
                       edge("ST_XMin", "e") + ", -180) END)::float8, GREATEST(LEAST(" + edge("ST_YMin", "e") +
                       ", 85.53), -85.53)::float8, (CASE WHEN " + beyond + " THEN 180 ELSE LEAST(" +
                       edge("ST_XMax", "e") + ", 180) END)::float8, GREATEST(LEAST(" + edge("ST_YMax", "e") +
                       ", 85.53), -85.53)::float8, $1)"
                 : std::string("e");
  auto largest_side = [&](const std::string& g) {
    return "GREATEST(" + edge("ST_XMax", g) + " - " + edge("ST_XMin", g) + ", " + edge("ST_YMax", g) + " - " +
           edge("ST_YMin", g) + ")";
  };
  // The extent is read once, into a materialised row: written inline, each
  // use of it in the arithmetic below would read the table again.
  return "WITH raw AS MATERIALIZED (SELECT " + std::string(extent_expression) + " AS x) SELECT " +
         edge("ST_XMin", "b") + ", " + edge("ST_YMin", "b") + ", " + edge("ST_XMax", "b") + ", " +
         edge("ST_YMax", "b") + " FROM ( SELECT " + pg(named, "ST_Transform") + "(" + pg(named, "ST_Segmentize") +
         "(g, (" + largest_side("g") + " / 32 + 1e-9)::float8), 3857) AS b FROM (SELECT " + clamp +
         " AS g FROM ( SELECT x, " + pg(named, "ST_SetSRID") + "(" + pg(named, "ST_Expand") + "(x, (" +
         largest_side("x") + " * 0.05)::float8), $1) AS e FROM raw WHERE x IS NOT NULL ) AS padded) AS clamped WHERE "
         "NOT " + pg(named, "ST_IsEmpty") + "(g) ) AS mercator";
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
runtime::Task<std::expected<Inspected, std::string>> inspect_source(PgConnection& db, const std::string& postgis,
                                                                    const PostgisSourceKey& key) {
  using Result = std::expected<Inspected, std::string>;
  auto plan = std::make_shared<PostgisTilePlan>();
  TileSqlParts parts;
  parts.postgis = postgis;
  std::optional<std::string> estimate;

  // No tile is drawn while another role's function could stand in for
  // PostGIS's ST_AsMVT (see foreign_functions.h); each tile statement
  // checks again as it runs.
  auto screening = db.query(foreign_functions_sql({"st_asmvt"}), {});
  auto screened = co_await std::move(screening);
  if (!screened) co_return Result(std::unexpect, describe_query_error("check the PostGIS functions", screened.error()));
  if (screened->rows() > 0 && !screened->is_null(0, 0))
    co_return Result(std::unexpect, foreign_functions_message(postgis, screened->value(0, 0)));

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
    auto checking = db.query(geometry_column_sql(postgis), name_params(key));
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
  auto asking = db.query(geometry_column_sql(postgis), name_params(key));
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
    auto sampling = db.query("SELECT DISTINCT " + postgis + ".ST_SRID(" + *geometry + "::" + postgis +
                                 ".geometry) AS s FROM " + parts.table_ref +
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
  parts.points_only = !srid_rows->is_null(0, 1) && point_type(srid_rows->value(0, 1));
  if (!parts.several_srids) {
    // Every SRID whose definition is longitude/latitude is drawn as 4326.
    auto defining = db.query(geographic_sql(postgis), {PgParam::int4(parts.srid)});
    auto defined = co_await std::move(defining);
    if (!defined) co_return Result(std::unexpect, describe_query_error("read the geometry SRID", defined.error()));
    parts.geographic = parts.srid == 4326 || (defined->rows() > 0 && defined->value(0, 0) == "t");
  }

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
    estimate = postgis + ".ST_EstimatedExtent(" + *schema_literal + "::text, " + *layer + "::text, " +
               *column_literal + "::text)::" + postgis + ".geometry";
  }
  co_return Inspected{std::move(plan), std::move(parts), std::move(estimate)};
}

// Whether the source's statistics give its extent: only a true answer
// selects the estimate; any failure selects the exact extent.
runtime::Task<bool> estimate_answers(PgPool& bounds, const std::string& postgis, const PostgisSourceKey& key) {
  auto estimating = bounds.read(estimated_sql(postgis), name_params(key));
  auto estimated = co_await std::move(estimating);
  co_return estimated && estimated->rows() > 0 && !estimated->is_null(0, 0) && estimated->value(0, 0) == "t";
}

}  // namespace

// The hashes of the rows of the plan that cannot be transformed, as an
// array literal ("*": too many), found on a connection of `pool` when not
// yet known or when `again`.
runtime::Task<std::optional<std::string>> untransformable_rows(PgPool& pool, PostgisTilePlan& plan, bool again) {
  if (!again) {
    std::lock_guard lock(plan.untransformable_mutex);
    if (plan.untransformable) co_return plan.untransformable;
  }
  auto finding = pool.read(plan.untransformable_sql, {}, PgPool::Form::Simple);
  auto found = co_await std::move(finding);
  if (!found || found->rows() != 1 || found->is_null(0, 0)) co_return std::nullopt;
  std::string list(found->value(0, 0));
  std::lock_guard lock(plan.untransformable_mutex);
  plan.untransformable = list;
  co_return list;
}

namespace {

// Whether the geometry column has a spatial index over all its rows.
constexpr char kSpatialIndexSql[] =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid = i.indrelid JOIN "
    "pg_catalog.pg_namespace n ON n.oid = c.relnamespace JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid JOIN "
    "pg_catalog.pg_am a ON a.oid = ic.relam JOIN pg_catalog.pg_attribute att ON att.attrelid = c.oid AND att.attnum = "
    "i.indkey[0] WHERE n.nspname = $1 AND c.relname = $2 AND att.attname = $3 AND a.amname IN ('gist', 'spgist') AND "
    "i.indisvalid AND i.indpred IS NULL)";

// The rows' extent in their own SRID, read through the spatial index: no
// box where there are no rows; none where there is no such index or the
// reading fails.
struct IndexedExtent {
  std::optional<std::array<double, 4>> box;
};

runtime::Task<std::optional<IndexedExtent>> indexed_extent(PgPool& bounds, const TileSqlParts& parts,
                                                           const PostgisSourceKey& key) {
  if (parts.several_srids) co_return std::nullopt;
  auto checking = bounds.read(kSpatialIndexSql, name_params(key));
  auto indexed = co_await std::move(checking);
  if (!indexed || indexed->rows() != 1 || indexed->value(0, 0) != "t") co_return std::nullopt;
  auto reading = bounds.read(indexed_extent_sql(parts), {}, PgPool::Form::Simple);
  auto read = co_await std::move(reading);
  if (!read || read->rows() != 1 || read->is_null(0, 0)) co_return std::nullopt;
  if (read->value(0, 0).empty()) co_return IndexedExtent{};
  auto box = four_numbers(read->value(0, 0));
  if (!box) co_return std::nullopt;
  co_return IndexedExtent{*box};
}

// The clip box of an extent measured apart from the extent query, as that
// query pads and brings it to Web Mercator: a box in `srid` (the source's,
// its outline cut into pieces, or Web Mercator's); none where that fails.
runtime::Task<std::optional<ClipBox>> clip_of_box(PgPool& bounds, const TileSqlParts& parts,
                                                  const std::array<double, 4>& box, std::int32_t srid) {
  const std::string rectangle = pg(parts, "ST_MakeEnvelope") + "(" + f8(box[0]) + ", " + f8(box[1]) + ", " +
                                f8(box[2]) + ", " + f8(box[3]) + ")";
  auto measuring = bounds.read(extent_sql(parts.postgis, rectangle, srid == parts.srid && parts.geographic),
                               {PgParam::int4(srid)});
  auto extent = co_await std::move(measuring);
  if (!extent || extent->rows() == 0) co_return std::nullopt;
  auto corners = corners_of(*extent, 0, 0);
  co_return corners ? clip_box_from_extent(*corners) : std::nullopt;
}

// A statement of one row of one float8 that is a finite number, not
// negative; none otherwise.
runtime::Task<std::optional<double>> measured_length(PgPool& bounds, std::string sql,
                                                     std::optional<std::string>& failure) {
  auto measuring = bounds.read(std::move(sql), {}, PgPool::Form::Simple);
  auto measured = co_await std::move(measuring);
  if (measured && measured->rows() == 1)
    if (auto value = float_of(*measured, 0, 0); value && std::isfinite(*value) && *value >= 0) co_return *value;
  if (!measured) {
    const auto* failed = std::get_if<PgError>(&measured.error());
    failure = failed ? describe_query_error("measure the reach", *failed)
                     : describe_pool_error(std::get<PoolError>(measured.error()));
  }
  co_return std::nullopt;
}

// How the extent query ended: measured (with or without rows), refused
// (the projection has no inverse), or failed.
enum class ExtentRead { Measured, Refused, Failed };

// The padded extent of the source's rows as its clip box, measured on a
// connection of `bounds`; a failure is written to standard error and, when
// another try may pass, sets the plan to be rebuilt after `backoff`.
runtime::Task<ExtentRead> measure_extent(PgPool& bounds, Inspected& built, const PostgisSourceKey& key,
                                         PlanClock::duration backoff, const PlanNow& now) {
  const TileSqlParts& parts = built.parts;
  const bool rectangle = extent_as_rectangle(parts);
  std::string expression = rows_extent_expression(parts);
  if (built.estimate) {
    auto probing = estimate_answers(bounds, parts.postgis, key);
    if (co_await std::move(probing)) expression = *built.estimate;
  }
  const std::int32_t srid = rectangle ? parts.srid : 3857;
  const bool geographic = rectangle && parts.geographic;
  auto measuring = bounds.read(extent_sql(parts.postgis, expression, geographic), {PgParam::int4(srid)});
  auto extent = co_await std::move(measuring);
  // A projection without an inverse takes no row: every tile says so.
  if (!extent && is_missing_inverse(extent.error())) {
    built.plan->refusal = missing_inverse_message(parts.srid, std::get<PgError>(extent.error()));
    co_return ExtentRead::Refused;
  }
  // A row PostGIS cannot transform is left out of the extent, not the
  // whole source: by the session's guarded transform, or where no session
  // function can be made, by the hashes of the rows it cannot transform.
  if (!extent && !rectangle && is_transform_failure(extent.error())) {
    auto guarding = read_guarded(bounds, parts.postgis,
                                 extent_sql(parts.postgis, rows_extent_expression(parts, Transform::Guarded), false),
                                 {PgParam::int4(srid)}, false, extent.error());
    auto guarded = co_await std::move(guarding);
    if (guarded.defined) {
      extent = std::move(guarded.rows);
    } else {
      auto finding = untransformable_rows(bounds, *built.plan, false);
      auto found = co_await std::move(finding);
      if (found && *found != "*") {
        auto excluding = bounds.read(
            extent_sql(parts.postgis, rows_extent_expression(parts, Transform::Plain, true), false),
            {PgParam::int4(srid), PgParam::text_array(*found)});
        extent = co_await std::move(excluding);
      } else if (found) {
        // Too many to leave out by hash: each row is tried on its own.
        auto scanning = bounds.read(transformable_extent_sql(parts), {}, PgPool::Form::Simple);
        auto scanned = co_await std::move(scanning);
        if (scanned && scanned->rows() == 1 && !scanned->is_null(0, 0)) {
          if (auto box = four_numbers(scanned->value(0, 0))) {
            auto clipping = clip_of_box(bounds, parts, *box, 3857);
            built.plan->clip = co_await std::move(clipping);
            if (built.plan->clip) co_return ExtentRead::Measured;
          } else if (scanned->value(0, 0).empty()) {
            co_return ExtentRead::Measured;
          }
        }
      }
    }
  }
  if (extent) {
    if (extent->rows() > 0)
      if (auto corners = corners_of(*extent, 0, 0)) built.plan->clip = clip_box_from_extent(*corners);
    co_return ExtentRead::Measured;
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
  co_return ExtentRead::Failed;
}

// The plan's reach (see TileSqlParts): measured over the clip box for a
// single projection other than Web Mercator, and for longitude/latitude of
// another datum than WGS 84's. Where the extent or the reach cannot be
// measured row by row (a statement time limit on a big table, rows that a
// role that can make no session function cannot transform), both are
// bounded through the spatial index instead, so that a big table keeps
// drawing through it; none where that cannot be done either.
runtime::Task<void> measure_reach(PgPool& bounds, Inspected& built, const PostgisSourceKey& key, ExtentRead read) {
  TileSqlParts& parts = built.parts;
  const bool projected = !parts.several_srids && parts.srid != 3857 && !parts.geographic;
  const bool other_datum = !parts.several_srids && parts.geographic && parts.srid != 4326;
  std::optional<IndexedExtent> indexed;
  if (read == ExtentRead::Failed) {
    auto reading = indexed_extent(bounds, parts, key);
    indexed = co_await std::move(reading);
    if (indexed && indexed->box) {
      auto clipping = clip_of_box(bounds, parts, *indexed->box, parts.srid);
      built.plan->clip = co_await std::move(clipping);
    }
  }
  if (!projected && !other_datum) co_return;
  // Points have no edges to bend.
  if (projected && parts.points_only) co_return;
  if (read == ExtentRead::Refused) {
    parts.reach.reset();
    co_return;
  }
  const bool no_rows = indexed ? !indexed->box : read == ExtentRead::Measured && !built.plan->clip;
  if (no_rows) {
    // No rows at all (or none with coordinates): nothing to lose.
    parts.reach = 0.0;
    co_return;
  }
  parts.reach.reset();
  std::optional<std::string> failure;
  if (built.plan->clip && !indexed) {
    auto measuring = measured_length(bounds, reach_sql(parts, *built.plan->clip), failure);
    parts.reach = co_await std::move(measuring);
    if (!parts.reach && failure) {
      auto reading = indexed_extent(bounds, parts, key);
      indexed = co_await std::move(reading);
    }
  }
  if (!parts.reach && indexed && indexed->box) {
    std::optional<double> longest;
    if (projected) {
      auto measuring = measured_length(bounds, longest_edge_sql(parts, *indexed->box), failure);
      longest = co_await std::move(measuring);
    }
    if (longest || !projected) {
      auto measuring =
          measured_length(bounds, reach_sql(parts, *indexed->box, ReachGrid::SourceSrid, longest), failure);
      parts.reach = co_await std::move(measuring);
    }
  }
  if (!parts.reach) {
    const std::string detail =
        failure ? *failure : built.plan->clip || indexed ? "no point of the extent could be transformed"
                                                         : "the extent could not be measured";
    std::fprintf(stderr, "%s\n",
                 core::one_line("PostGIS tiles: tiles of " + parts.table_ref + " are read through the whole table (" +
                                detail + ").")
                     .c_str());
  }
}

}  // namespace

std::string missing_inverse_message(std::int32_t srid, const PgError& error) {
  return "The projection of SRID " + std::to_string(srid) +
         " has no inverse, so PostGIS cannot bring the table's coordinates to the map (" + error.detail() +
         "). Transform the table to another SRID to draw it.";
}

runtime::Task<PlanResult> plan_postgis_source(std::shared_ptr<PgPool> pool, std::shared_ptr<PgPool> bounds,
                                              std::string postgis, PostgisSourceKey key, PlanClock::duration backoff,
                                              PlanNow now) {
  // PostgreSQL names cannot hold NUL, and the client would cut them there.
  for (const std::string* name : {&key.schema, &key.table, &key.geometry_column})
    if (name->find('\0') != std::string::npos) co_return PlanResult(std::unexpect, not_found(key));

  std::optional<std::expected<Inspected, std::string>> inspected;
  for (int attempt = 0; !inspected; ++attempt) {
    auto getting = pool->get(attempt == 0 ? PgPool::Reuse::Idle : PgPool::Reuse::New);
    auto got = co_await std::move(getting);
    if (!got) co_return PlanResult(std::unexpect, describe_pool_error(got.error()));
    auto inspecting = inspect_source(**got, postgis, key);
    auto done = co_await std::move(inspecting);
    if (!done && retry_on_new_connection(*got, attempt)) continue;
    inspected = std::move(done);
  }  // the connection goes back here
  if (!*inspected) co_return PlanResult(std::unexpect, inspected->error());

  Inspected& built = **inspected;
  built.plan->srid = built.parts.srid;
  built.plan->untransformable_sql = untransformable_rows_sql(built.parts);
  auto measuring = measure_extent(*bounds, built, key, backoff, now);
  const ExtentRead read = co_await std::move(measuring);
  auto reaching = measure_reach(*bounds, built, key, read);
  co_await std::move(reaching);
  built.plan->tile_sql = assemble_tile_sql(built.parts);
  built.plan->guarded_tile_sql = assemble_tile_sql(built.parts, Transform::Guarded);
  if (reads_through_projected_box(built.parts)) {
    built.plan->whole_tile_sql = assemble_tile_sql(built.parts, Transform::Plain, TileForm::WholeTable);
    built.plan->guarded_whole_tile_sql = assemble_tile_sql(built.parts, Transform::Guarded, TileForm::WholeTable);
  }
  built.plan->excluding_tile_sql = assemble_tile_sql(built.parts, Transform::Plain, TileForm::WholeTable, true);
  built.plan->undrawable_sql = undrawable_types_sql(built.parts);
  co_return PlanResult(std::move(built.plan));
}

}  // namespace quillmor::postgis_tiles
