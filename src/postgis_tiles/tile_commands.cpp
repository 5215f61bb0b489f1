#include "postgis_tiles/tile_commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/bytes.h"
#include "core/text.h"
#include "postgis_tiles/foreign_functions.h"

namespace quillmor::postgis_tiles {

namespace {

constexpr std::string_view kBadSrid = "The default SRID must be a positive integer.";
// The spatial tables of PostGIS in schema `postgis` (quoted) that the role
// may read. Checked by object identifier: a schema or table dropped while
// the listing runs gives no identifier and is left out, where a check by
// name would fail the whole listing. The names are text before they are
// formatted, so that only pg_catalog's format(text, VARIADIC "any") fits.
std::string list_sql(std::string_view postgis) {
  return "SELECT f_table_schema::text, f_table_name::text, f_geometry_column::text, type::text, srid FROM " +
         std::string(postgis) +
         ".geometry_columns WHERE coalesce(CASE WHEN has_schema_privilege(to_regnamespace(quote_ident("
         "f_table_schema::text)), 'USAGE') THEN has_table_privilege(to_regclass(pg_catalog.format('%I.%I', "
         "f_table_schema::text, f_table_name::text)), 'SELECT') ELSE false END, false) ORDER BY f_table_schema, "
         "f_table_name, f_geometry_column";
}
constexpr double kEarthRadius = 6378137.0;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr std::string_view kInternalError = "XX000";

std::unexpected<std::string> failure(std::string message) { return std::unexpected(std::move(message)); }

// "Could not {label}: ..." for a failed query, the pool's message for a failed wait.
std::string describe_read_error(std::string_view label, const PgPool::ReadError& error) {
  if (const auto* pool = std::get_if<PoolError>(&error)) return describe_pool_error(*pool);
  return describe_query_error(label, std::get<PgError>(error));
}

struct SourcePlan {
  std::shared_ptr<PostgisPoolEntry> entry;
  std::shared_ptr<PostgisTilePlan> plan;
};

// The pool and plan of a source: default SRID, then pool, then plan;
// `fresh`: the plan measured anew.
runtime::Task<std::expected<SourcePlan, std::string>> plan_of(std::shared_ptr<PostgisTilesState> state,
                                                              PostgisTileSourceRequest source, bool fresh = false) {
  auto key = source_plan_key(source);
  if (!key) co_return std::unexpected(key.error());
  auto pooling = postgis_pool(*state, source.connection);
  auto entry = co_await std::move(pooling);
  if (!entry) co_return std::unexpected(entry.error());
  auto planning = fresh ? postgis_fresh_source_plan(*entry, *key) : postgis_source_plan(*entry, *key);
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::unexpected(plan.error());
  co_return SourcePlan{*entry, *plan};
}

// One statement of a tile, prepared; when PostGIS cannot transform a row
// of it (or the tile's box), it is read again with the transform that skips
// what it cannot take, so such a row costs only itself. A projection
// without an inverse is not read again: no row of it can be transformed.
runtime::Task<GuardedRead> render_tile(PgPool& pool, const std::string& postgis, const std::string& sql,
                                       const std::string& guarded_sql, const std::vector<PgParam>& params) {
  auto rendering = pool.read(sql, params, PgPool::Form::PreparedBinary);
  auto rows = co_await std::move(rendering);
  if (rows || !is_transform_failure(rows.error()) || is_missing_inverse(rows.error()))
    co_return GuardedRead{std::move(rows)};
  auto guarding = read_guarded(pool, postgis, guarded_sql, params, true, rows.error());
  co_return co_await std::move(guarding);
}

// A tile for a role that can make no session function (a read-only one, one
// without TEMP) whose statement met a coordinate PostGIS cannot transform:
// read through the whole table (a tile whose box could not be formed, over
// a clean table), then without the rows that cannot be transformed, found
// once for the plan (and once more when the list has gone stale).
runtime::Task<std::expected<PgResult, PgPool::ReadError>> render_unguarded(PgPool& pool, PostgisTilePlan& plan,
                                                                          std::vector<PgParam> params,
                                                                          PgPool::ReadError failed, bool whole_tried) {
  using Result = std::expected<PgResult, PgPool::ReadError>;
  Result rows = std::unexpected(std::move(failed));
  if (!whole_tried && !plan.whole_tile_sql.empty()) {
    auto reading = pool.read(plan.whole_tile_sql, params, PgPool::Form::PreparedBinary);
    rows = co_await std::move(reading);
  }
  for (int attempt = 0; attempt < 2 && !rows && is_transform_failure(rows.error()); ++attempt) {
    auto finding = untransformable_rows(pool, plan, attempt > 0);
    auto found = co_await std::move(finding);
    if (!found || *found == "*") break;
    std::vector<PgParam> excluding = params;
    excluding.push_back(PgParam::text_array(*found));
    auto reading = pool.read(plan.excluding_tile_sql, std::move(excluding), PgPool::Form::PreparedBinary);
    auto read = co_await std::move(reading);
    if (read || is_transform_failure(read.error())) rows = std::move(read);
    else co_return read;
  }
  co_return rows;
}

}  // namespace

std::expected<std::optional<std::int32_t>, std::string> parse_default_srid(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view digits = trimmed;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(std::string(kBadSrid));
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::unexpected(std::string(kBadSrid));
  if (negative) value = -value;
  if (value <= 0 || value > INT32_MAX) return std::unexpected(std::string(kBadSrid));
  return static_cast<std::int32_t>(value);
}

std::expected<PostgisSourceKey, std::string> source_plan_key(const PostgisTileSourceRequest& request) {
  auto srid = parse_default_srid(request.default_srid);
  if (!srid) return std::unexpected(srid.error());
  return PostgisSourceKey{request.schema, request.table, request.geometry_column, *srid};
}

std::array<double, 4> clip_box_degrees(const ClipBox& box) {
  auto longitude = [](double x) { return std::clamp(x / kEarthRadius * kDegreesPerRadian, -180.0, 180.0); };
  // A clip box reaches beyond the square's north and south edges, where
  // tiles still draw what lies in their buffer; the bounds end at the edges.
  auto latitude = [](double y) {
    y = std::clamp(y, -kMercatorLimit, kMercatorLimit);
    return std::clamp(std::atan(std::sinh(y / kEarthRadius)) * kDegreesPerRadian, -85.051129, 85.051129);
  };
  return {longitude(box[0]), latitude(box[1]), longitude(box[2]), latitude(box[3])};
}

double tile_margin(std::uint32_t z) { return kWorldWidth / std::ldexp(1.0, static_cast<int>(z)) * kFilterUnits / 4096.0; }

runtime::Task<std::expected<std::vector<SpatialTable>, std::string>> postgis_tiles_list_sources(
    std::shared_ptr<PostgisTilesState> state, std::string connection, std::optional<std::string> default_srid) {
  // Checked although the list does not use it: the form sends it with every call.
  if (auto srid = parse_default_srid(default_srid); !srid) co_return failure(srid.error());
  auto pooling = postgis_pool(*state, connection);
  auto entry = co_await std::move(pooling);
  if (!entry) co_return failure(entry.error());
  auto listing = (*entry)->pool->read(list_sql((*entry)->postgis_schema), {});
  auto rows = co_await std::move(listing);
  if (!rows) co_return failure(describe_read_error("list spatial tables", rows.error()));
  std::vector<SpatialTable> list;
  for (int row = 0; row < rows->rows(); ++row) {
    std::int64_t srid = 0;
    std::string_view text = rows->value(row, 4);
    std::from_chars(text.data(), text.data() + text.size(), srid);
    auto text_at = [&](int column) { return std::string(rows->value(row, column)); };
    list.push_back({text_at(0), text_at(1), text_at(2), text_at(3), srid});
  }
  co_return list;
}

runtime::Task<std::expected<SourceInfo, std::string>> postgis_tiles_source_info(
    std::shared_ptr<PostgisTilesState> state, PostgisTileSourceRequest source) {
  // The page asks when a layer is added: the table is measured as it is now.
  auto planning = plan_of(std::move(state), source, true);
  auto found = co_await std::move(planning);
  if (!found) co_return failure(found.error());
  const PostgisTilePlan& plan = *found->plan;

  SourceInfo info{source.table, std::nullopt, {}};
  if (plan.clip) info.bounds = clip_box_degrees(*plan.clip);
  for (const auto& [name, type] : plan.columns) info.fields.emplace_back(name, type);
  co_return info;
}

runtime::Task<std::expected<std::optional<core::Bytes>, std::string>> postgis_tiles_tile(
    std::shared_ptr<PostgisTilesState> state, PostgisTileSourceRequest source, std::uint32_t z, std::uint32_t x,
    std::uint32_t y) {
  if (z > 30) co_return failure("Tile zoom " + std::to_string(z) + " is out of range.");
  std::uint64_t span = std::uint64_t{1} << z;
  if (x >= span || y >= span)
    co_return failure("Tile " + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) +
                      " is out of range.");
  auto planning = plan_of(std::move(state), std::move(source));
  auto found = co_await std::move(planning);
  if (!found) co_return failure(found.error());

  std::vector<PgParam> params{PgParam::int4(static_cast<std::int32_t>(z)),
                                    PgParam::int4(static_cast<std::int32_t>(x)),
                                    PgParam::int4(static_cast<std::int32_t>(y)), PgParam::float8(tile_margin(z))};
  PostgisTilePlan& plan = *found->plan;
  if (plan.refusal) co_return failure("Could not render the tile: " + *plan.refusal);
  PgPool& pool = *found->entry->pool;
  const std::string& postgis = found->entry->postgis_schema;
  auto rendering = render_tile(pool, postgis, plan.tile_sql, plan.guarded_tile_sql, params);
  auto read = co_await std::move(rendering);
  // No row: the tile's box could not be brought into the source's
  // projection, and the tile is read through the whole table.
  bool whole_tried = false;
  if (read.rows && read.rows->rows() == 0 && !plan.whole_tile_sql.empty()) {
    auto reading = render_tile(pool, postgis, plan.whole_tile_sql, plan.guarded_whole_tile_sql, params);
    read = co_await std::move(reading);
    whole_tried = true;
  }
  if (!read.defined && !read.rows && !is_missing_inverse(read.rows.error())) {
    auto reading = render_unguarded(pool, plan, params, std::move(read.rows.error()), whole_tried);
    read.rows = co_await std::move(reading);
  }
  auto& rows = read.rows;
  if (!rows && is_missing_inverse(rows.error()))
    co_return failure("Could not render the tile: " +
                      missing_inverse_message(plan.srid, std::get<PgError>(rows.error())));
  if (!rows) {
    auto refusing = foreign_functions_refusal(pool, postgis, rows.error());
    if (auto refusal = co_await std::move(refusing)) co_return failure(std::move(*refusal));
    // PostGIS fails with an internal error of its own on a geometry type
    // that no vector tile can hold: the type is named instead.
    const auto* error = std::get_if<PgError>(&rows.error());
    if (error && error->sqlstate == kInternalError) {
      auto naming = found->entry->pool->read(found->plan->undrawable_sql, std::move(params));
      auto named = co_await std::move(naming);
      if (named && named->rows() == 1 && !named->is_null(0, 0))
        co_return failure("Could not render the tile: " + std::string(named->value(0, 0)) +
                          " geometries cannot be drawn in a vector tile.");
    }
    co_return failure(describe_read_error("render the tile", rows.error()));
  }
  if (rows->rows() != 1)
    co_return failure(describe_query_error("render the tile", {"query returned an unexpected number of rows", {}}));
  if (rows->is_null(0, 0)) co_return std::nullopt;
  // Copied as bytes to bytes, one block move: from the text's characters,
  // the copy goes byte by byte.
  core::ByteView tile = core::as_bytes(rows->value(0, 0));
  co_return core::Bytes(tile.begin(), tile.end());
}

void postgis_tiles_disconnect(PostgisTilesState& state, const std::optional<std::string>& connection) {
  disconnect_postgis_pools(state, connection);
}

}  // namespace quillmor::postgis_tiles
