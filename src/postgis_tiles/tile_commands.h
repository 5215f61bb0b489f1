#pragma once
// The four PostGIS tile operations: list the spatial tables a connection may
// read, describe one source, render one Mapbox Vector Tile, and forget pools.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bounds_member.h"
#include "core/bytes.h"
#include "postgis_tiles/postgis_tiles.h"
#include "runtime/runtime.h"

namespace quillmor::postgis_tiles {

// None, a positive 32-bit SRID, or "The default SRID must be a positive integer.".
std::expected<std::optional<std::int32_t>, std::string> parse_default_srid(const std::optional<std::string>& text);

std::expected<PostgisSourceKey, std::string> source_plan_key(const PostgisTileSourceRequest& request);

// [west, south, east, north] in degrees for a clip box in Web Mercator metres.
std::array<double, 4> clip_box_degrees(const ClipBox& box);

// The filter margin of a tile at zoom `z`, in metres.
double tile_margin(std::uint32_t z);

// A geometry column the connection's role may select from.
struct SpatialTable {
  std::string schema;
  std::string table;
  std::string geometry_column;
  std::string geometry_type;
  std::int64_t srid = 0;
};

// What the page shows of a source: its layer name (the table), its extent in
// degrees when the plan clips, and its attribute columns with their types.
struct SourceInfo {
  std::string layer;
  std::optional<core::Bounds> bounds;
  std::vector<std::pair<std::string, std::string>> fields;
};

runtime::Task<std::expected<std::vector<SpatialTable>, std::string>> postgis_tiles_list_sources(
    std::shared_ptr<PostgisTilesState> state, std::string connection, std::optional<std::string> default_srid);
runtime::Task<std::expected<SourceInfo, std::string>> postgis_tiles_source_info(
    std::shared_ptr<PostgisTilesState> state, PostgisTileSourceRequest source);
// The tile's Mapbox Vector Tile bytes; none when the database renders none.
runtime::Task<std::expected<std::optional<core::Bytes>, std::string>> postgis_tiles_tile(
    std::shared_ptr<PostgisTilesState> state, PostgisTileSourceRequest source, std::uint32_t z, std::uint32_t x,
    std::uint32_t y);
void postgis_tiles_disconnect(PostgisTilesState& state, const std::optional<std::string>& connection);

}  // namespace quillmor::postgis_tiles
