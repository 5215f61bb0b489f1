#pragma once
// Vector tiles straight from PostGIS: the argument record of the tile
// commands; the managed state and its pools are in postgis_pool.h.
#include <expected>
#include <optional>
#include <string>

#include "core/json.h"
#include "postgis_tiles/postgis_pool.h"

namespace quillmor::postgis_tiles {

// One PostGIS table as a tile source, as the page names it.
struct PostgisTileSourceRequest {
  std::string connection;
  std::string schema;
  std::string table;
  std::string geometry_column;
  std::optional<std::string> default_srid;

  static std::expected<PostgisTileSourceRequest, std::string> from_json(const core::Json& value);
};

}  // namespace quillmor::postgis_tiles
