#pragma once
// The MBTiles reader: the description of a tile set (name, tile format and
// type, vector layers, zoom range, bounds, centre, row scheme) and single
// tiles, decompressed. Files are only read; open connections are kept by
// MbtilesConnections.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounds_member.h"
#include "core/bytes.h"

namespace quillmor::local {

// The most of the metadata table that is read: its rows may come from a view
// that yields them without end.
inline constexpr std::size_t kMaxMetadataRows = 10'000;
inline constexpr std::size_t kMaxMetadataBytes = 16u << 20;

struct MbtilesMetadata {
  std::string name;    // the stored name, or the file's stem when blank
  std::string format;  // lower case; "pbf" when none is stored
  bool vector = true;  // pbf, mvt or protobuf tiles
  std::vector<std::string> source_layers;
  std::optional<std::int64_t> min_zoom;  // none when neither stored nor any tile
  std::optional<std::int64_t> max_zoom;
  std::optional<core::Bounds> bounds;
  std::vector<double> center;  // as stored: the page uses the first three
  std::string scheme;          // lower case; "tms" when none is stored
};

std::expected<MbtilesMetadata, std::string> read_mbtiles_metadata(std::string_view path);

// The tile's bytes, decompressed; empty when the tile set has no such tile.
std::expected<core::Bytes, std::string> read_mbtiles_tile(std::string_view path, std::uint32_t z, std::uint32_t x,
                                                          std::uint32_t y);

// A signed 64-bit decimal exactly as stored: an optional sign, digits, nothing else.
std::optional<std::int64_t> parse_zoom(std::string_view text);

// The numbers of a comma-separated list; pieces that are not numbers are dropped.
std::vector<double> parse_number_list(std::string_view text);

// The row stored for tile row `y` under `scheme` (lower case): `y` itself for
// "xyz", else flipped within zoom `z`. None when the flipped row lies outside
// the zoom level; "Tile zoom level is too large" when `z` cannot be flipped.
std::expected<std::optional<std::int64_t>, std::string> stored_tile_row(std::string_view scheme, std::uint32_t z,
                                                                        std::uint32_t y);

}  // namespace quillmor::local
