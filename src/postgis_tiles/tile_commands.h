#pragma once
// The four PostGIS tile commands: list the spatial tables a connection may
// read, describe one source, render one Mapbox Vector Tile (answered as raw
// bytes), and forget pools.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "commands/command_wrappers.h"
#include "postgis_tiles/postgis_tiles.h"

namespace quillmor::postgis_tiles {

// None, a positive 32-bit SRID, or "The default SRID must be a positive integer.".
std::expected<std::optional<std::int32_t>, std::string> parse_default_srid(const std::optional<std::string>& text);

std::expected<PostgisSourceKey, std::string> source_plan_key(const PostgisTileSourceRequest& request);

// [west, south, east, north] in degrees for a clip box in Web Mercator metres.
std::array<double, 4> clip_box_degrees(const ClipBox& box);

// The filter margin of a tile at zoom `z`, in metres.
double tile_margin(std::uint32_t z);

runtime::Task<commands::Outcome> postgis_tiles_list_sources(std::shared_ptr<PostgisTilesState> state,
                                                           std::string connection,
                                                           std::optional<std::string> default_srid);
runtime::Task<commands::Outcome> postgis_tiles_source_info(std::shared_ptr<PostgisTilesState> state,
                                                          PostgisTileSourceRequest source);
runtime::Task<commands::Outcome> postgis_tiles_tile(std::shared_ptr<PostgisTilesState> state,
                                                   PostgisTileSourceRequest source, std::uint32_t z,
                                                   std::uint32_t x, std::uint32_t y);
commands::Outcome postgis_tiles_disconnect(PostgisTilesState& state, const std::optional<std::string>& connection);

}  // namespace quillmor::postgis_tiles
