#pragma once
// Vector tiles straight from PostGIS: connection pools by connection string,
// each with its cache of source plans.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillmor::postgis_tiles {

struct PostgisPoolSlot;

struct PostgisTilesState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::postgis_tiles::PostgisTilesState";
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PostgisPoolSlot>> pools;
};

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
