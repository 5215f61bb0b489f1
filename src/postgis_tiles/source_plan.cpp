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
constexpr char kSelectPrivilegeSql[] =
    "SELECT has_table_privilege(c.oid, 'SELECT') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
    "n.nspname = $1 AND c.relname = $2";
constexpr char kEstimatedSql[] = "SELECT ST_EstimatedExtent($1, $2, $3) IS NOT NULL";

constexpr std::string_view kSourceAlias = "__quillmor_src";
constexpr std::string_view kTileFilter = "ST_Expand(ST_TileEnvelope($1, $2, $3), $4)";
constexpr std::string_view kSegmentedClip =
    "ST_Segmentize(c, GREATEST(ST_XMax(c) - ST_XMin(c), ST_YMax(c) - ST_YMin(c)) / 16 + 1)";
constexpr std::string_view kGeometryAlias = "__quillmor_mvt_geom";
constexpr double kMercatorLimit = 20037508.342789244;

std::string not_found(const PostgisSourceKey& key) {
  return "The spatial table " + key.schema + "." + key.table + " (" + key.geometry_column + ") was not found.";
}

std::vector<PgParam> name_params(const PostgisSourceKey& key, bool with_column = true);

// Why geometry_columns does not list the source: it lists only the tables
// the user may read, so a table that exists but may not be read is named as
// such rather than as missing.
runtime::Task<std::string> not_found_or_denied(PgConnection& db, const PostgisSourceKey& key) {
  auto asking = db.query(kSelectPrivilegeSql, name_params(key, false));
  auto privilege = co_await std::move(asking);
  if (privilege && privilege->rows() > 0 && !privilege->is_null(0, 0) && privilege->value(0, 0) == "f")
    co_return "Could not read the table columns: permission denied for table " + key.table;
  co_return not_found(key);
}

std::optional<std::int64_t> integer_of(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> float_of(const PgResult& result, int column) {
  if (result.is_null(0, column)) return std::nullopt;
  std::string_view text = result.value(0, column);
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

std::string assemble_tile_sql(const TileSqlParts& parts) {
  const std::string srid = std::to_string(parts.srid);
  const std::string geometry = std::string(kSourceAlias) + "." + parts.geometry_column;
  std::string filter;
  bool clipped = false;
  if (parts.srid_from_default) {
    clipped = parts.clip.has_value();
    filter = "ST_SetSRID(ST_Transform(" + std::string(clipped ? kSegmentedClip : kTileFilter) + ", " + srid + "), 0)";
  } else if (parts.srid == 3857) {
    filter = kTileFilter;
  } else {
    clipped = parts.clip.has_value();
    filter = "ST_Transform(" + std::string(clipped ? kSegmentedClip : kTileFilter) + ", " + srid + ")";
  }

  std::string from = parts.table_ref + " AS " + std::string(kSourceAlias);
  if (clipped) {
    const ClipBox& box = *parts.clip;
    from += ", (SELECT " + filter + " AS f FROM (SELECT ST_Intersection(" + std::string(kTileFilter) +
            ", ST_MakeEnvelope(" + sql_number(box[0]) + ", " + sql_number(box[1]) + ", " + sql_number(box[2]) + ", " +
            sql_number(box[3]) +
            ", 3857)) AS c) AS __quillmor_clip WHERE NOT ST_IsEmpty(c)) AS __quillmor_filter WHERE " + geometry +
            " && __quillmor_filter.f";
  } else {
    from += " WHERE " + geometry + " && " + filter;
  }

  std::string select;
  for (const auto& column : parts.column_names) select += std::string(kSourceAlias) + "." + column + ", ";
  const std::string expression =
      parts.srid_from_default ? "ST_SetSRID(" + geometry + "::geometry, " + srid + ")" : geometry + "::geometry";
  select += "ST_AsMVTGeom(ST_Transform(ST_CurveToLine(" + expression +
            "), 3857), ST_TileEnvelope($1, $2, $3), 4096, 64, true) AS " + std::string(kGeometryAlias);

  const std::string feature_id = parts.feature_id_literal ? ", " + *parts.feature_id_literal : "";
  return "SELECT ST_AsMVT(tile, " + parts.layer_literal + ", 4096, '" + std::string(kGeometryAlias) + "'" +
         feature_id + ") FROM (SELECT " + select + " FROM " + from + ") AS tile WHERE " + std::string(kGeometryAlias) +
         " IS NOT NULL";
}

std::string extent_sql(std::string_view extent_expression, std::int32_t srid) {
  const std::string clamp =
      srid == 4326 ? "ST_Intersection(e, ST_MakeEnvelope(-180, -85.06, 180, 85.06, 4326))" : "e";
  return "SELECT ST_XMin(b), ST_YMin(b), ST_XMax(b), ST_YMax(b) FROM ( SELECT ST_Transform(ST_Segmentize(g, "
         "GREATEST(ST_XMax(g) - ST_XMin(g), ST_YMax(g) - ST_YMin(g)) / 32 + 1e-9), 3857) AS b FROM (SELECT " +
         clamp +
         " AS g FROM ( SELECT ST_SetSRID(ST_Expand(x, GREATEST(ST_XMax(x) - ST_XMin(x), ST_YMax(x) - ST_YMin(x)) * "
         "0.05), $1) AS e FROM (SELECT " +
         std::string(extent_expression) +
         " AS x) AS raw WHERE x IS NOT NULL ) AS padded) AS clamped WHERE NOT ST_IsEmpty(g) ) AS mercator";
}

std::optional<ClipBox> clip_box_from_extent(const std::array<double, 4>& extent) {
  // A corner that is not a number would make every tile filter meaningless.
  if (!std::all_of(extent.begin(), extent.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  double width = extent[2] - extent[0];
  double height = extent[3] - extent[1];
  double pad = std::max(std::max(width, height) * 0.01, 10.0);
  auto clamp = [](double v) { return std::clamp(v, -kMercatorLimit, kMercatorLimit); };
  return ClipBox{clamp(extent[0] - pad), clamp(extent[1] - pad), clamp(extent[2] + pad), clamp(extent[3] + pad)};
}

runtime::Task<std::expected<std::shared_ptr<PostgisTilePlan>, std::string>> plan_postgis_source(
    std::shared_ptr<PgPool> pool, PostgisSourceKey key, PlanClock::duration backoff, PlanNow now) {
  using Result = std::expected<std::shared_ptr<PostgisTilePlan>, std::string>;
  // PostgreSQL names cannot hold NUL, and the client would cut them there.
  for (const std::string* name : {&key.schema, &key.table, &key.geometry_column})
    if (name->find('\0') != std::string::npos) co_return Result(std::unexpect, not_found(key));

  auto plan = std::make_shared<PostgisTilePlan>();
  TileSqlParts parts;
  {
    auto getting = pool->get();
    auto got = co_await std::move(getting);
    if (!got) co_return Result(std::unexpect, describe_pool_error(got.error()));
    PgConnection& db = **got;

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
        auto explaining = not_found_or_denied(db, key);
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
      auto explaining = not_found_or_denied(db, key);
      co_return Result(std::unexpect, co_await std::move(explaining));
    }
    std::int64_t srid = srid_rows->is_null(0, 0) ? 0 : integer_of(srid_rows->value(0, 0)).value_or(0);
    if (srid <= 0) {
      auto sampling = db.query("SELECT ST_SRID(" + *geometry + "::geometry) FROM " + parts.table_ref + " WHERE " +
                                   *geometry + " IS NOT NULL LIMIT 1",
                               {});
      auto sample = co_await std::move(sampling);
      if (!sample) co_return Result(std::unexpect, describe_query_error("read the geometry SRID", sample.error()));
      if (sample->rows() > 0 && !sample->is_null(0, 0)) srid = integer_of(sample->value(0, 0)).value_or(0);
    }
    if (srid <= 0 || srid > INT32_MAX) {
      if (!key.default_srid)
        co_return Result(std::unexpect, key.schema + "." + key.table +
                                            " has no SRID. Enter a default SRID (for example 4326) and connect again.");
      srid = *key.default_srid;
      parts.srid_from_default = true;
    }
    parts.srid = static_cast<std::int32_t>(srid);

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

    auto estimating = db.query(kEstimatedSql, name_params(key));
    auto estimated = co_await std::move(estimating);
    bool use_estimate = estimated && estimated->rows() > 0 && !estimated->is_null(0, 0) && estimated->value(0, 0) == "t";
    auto schema_literal = db.escape_literal(key.schema);
    auto column_literal = db.escape_literal(key.geometry_column);
    if (!schema_literal || !column_literal) co_return Result(std::unexpect, not_found(key));
    const std::string extent_expression =
        use_estimate ? "ST_EstimatedExtent(" + *schema_literal + ", " + *layer + ", " + *column_literal + ")::geometry"
                     : "(SELECT ST_Extent(" + *geometry + "::geometry) FROM " + parts.table_ref + ")::geometry";

    auto measuring = db.query(extent_sql(extent_expression, parts.srid), {PgParam::int4(parts.srid)});
    auto extent = co_await std::move(measuring);
    if (!extent) {
      std::string line = "PostGIS tiles: no extent clip for " + key.schema + "." + key.table + " (" +
                         describe_query_error("compute the table extent", extent.error()) + ").";
      // A diagnostic line stays one line whatever the names hold.
      std::fprintf(stderr, "%s\n", core::one_line(line).c_str());
      // A failure the data itself causes (a coordinate the projection cannot
      // take, say) comes back on every try: only a passing one is retried.
      if (may_pass(extent.error())) {
        plan->backoff = backoff;
        plan->retry.next_retry = now() + backoff;
      }
    } else if (extent->rows() > 0) {
      std::array<double, 4> corners{};
      bool complete = true;
      for (int i = 0; i < 4; ++i) {
        auto value = float_of(*extent, i);
        complete = complete && value.has_value();
        corners[static_cast<std::size_t>(i)] = value.value_or(0);
      }
      if (complete) plan->clip = clip_box_from_extent(corners);
    }
  }  // the connection goes back here

  parts.clip = plan->clip;
  plan->tile_sql = assemble_tile_sql(parts);
  co_return Result(std::move(plan));
}

}  // namespace quillmor::postgis_tiles
