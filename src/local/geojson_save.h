#pragma once
// "Save edits to source": writes an edited GeoJSON FeatureCollection over the
// local GeoJSON file it came from. Only a FeatureCollection may replace a
// FeatureCollection. The file is replaced atomically: an exclusive temporary
// file in the same folder, written and synced, given the target's permission
// bits, renamed over the target, then the folder synced. A failed save leaves
// the target untouched and no temporary file behind.
#include <expected>
#include <string>
#include <string_view>

namespace quillmor::local {

// A JSON object with "type" "FeatureCollection" whose "features" is an array
// of objects with "type" "Feature". A leading byte-order mark is skipped.
bool is_feature_collection(std::string_view bytes);

std::expected<void, std::string> write_local_geojson_file(std::string_view path, std::string_view contents);

}  // namespace quillmor::local
