/*
 * Reads the page's JSON record field by field into a tile source request; finish hands back the
 * request or the reader's error message.
 */
#include "postgis_tiles/postgis_tiles.h"

#include "shell/json_fields.h"

namespace quillmor::postgis_tiles {

std::expected<PostgisTileSourceRequest, std::string> PostgisTileSourceRequest::from_json(const core::Json& value) {
  shell::fields::RecordReader read(value);
  PostgisTileSourceRequest source;
  source.connection = read.text("connection");
  source.schema = read.text("schema");
  source.table = read.text("table");
  // The JSON key is camel case.
  source.geometry_column = read.text("geometryColumn");
  source.default_srid = read.optional_text("defaultSrid");
  return read.finish(std::move(source));
}

}  // namespace quillmor::postgis_tiles
