#pragma once
// Local file commands: reading a vector file, a project file and a
// shapefile's sidecar files that the user named, and letting the web view
// load a GeoTIFF the user selected through the "asset:" scheme. Every path is
// checked as text (safe, absolute on this platform) before a file is touched;
// each failure is one message for the page.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "shell/app.h"

namespace quillmor::local {

inline constexpr std::array<std::string_view, 17> LOCAL_VECTOR_EXTENSIONS = {
    "geojson", "json", "gpkg", "geoparquet", "parquet", "fgb", "flatgeobuf", "csv", "tsv",
    "kml",     "kmz",  "gml",  "gpx",        "dxf",     "tab", "shp",        "zip"};

// The sidecars of a shapefile that the page reads or records the file by:
// its index of shapes, its attributes, its projection and its code page.
// The other files that may lie beside it (spatial and attribute indexes,
// metadata) are never read: the page uses none of them, and an index can be
// far larger than the data.
inline constexpr std::array<std::string_view, 4> SHAPEFILE_SIBLING_EXTENSIONS = {"shx", "dbf", "prj", "cpg"};

// A MapInfo table's companion files, read only beside their ".tab" file.
inline constexpr std::array<std::string_view, 3> TAB_COMPANION_EXTENSIONS = {"map", "id", "dat"};

// Files that only add to the reading of a GML file (its application schema)
// and of a delimited table (its column types).
inline constexpr std::array<std::string_view, 1> GML_COMPANION_EXTENSIONS = {"xsd"};
inline constexpr std::array<std::string_view, 1> CSV_COMPANION_EXTENSIONS = {"csvt"};

// Whether `read_local_file` accepts the path text: safe, absolute, and the
// text after its last "." (anywhere in the path, in lower case) is listed.
bool is_local_vector_file_path(std::string_view path);

// Whether the path names a MapInfo table's companion (.map, .id, .dat) with
// a ".tab" (or ".TAB") file of the same stem beside it.
bool is_tab_companion_path(std::string_view path);

// The file's bytes: a local vector file, or a companion of a MapInfo table.
std::expected<core::Bytes, std::string> read_local_file(std::string_view path);

// The project file's bytes, checked to be UTF-8 text.
std::expected<core::Bytes, std::string> read_project_file(std::string_view path);

// A sidecar file of a shapefile: its name (the shapefile's stem and the
// sidecar's lower-case extension) and its bytes.
struct SidecarFile {
  std::string name;
  core::Bytes data;
};

// Each readable sidecar file next to the shapefile, in listing order: the
// files of the same stem (case-blind) in the same folder whose extension is
// one the file's kind takes (a ".gml" file its schema, a ".csv" or ".tsv"
// file its column types, any other path the shapefile sidecars above). A sidecar
// that cannot be read is left out; the one failure is a sidecar that would
// take the answer over kMaxLocalFileBytes, refused before it is read.
std::expected<std::vector<SidecarFile>, std::string> read_shapefile_siblings(std::string_view path);

// Adds a GeoTIFF to the "asset:" scope when the file-system scope shows that
// the user selected it or the project it was imported from.
std::expected<void, std::string> allow_raster_asset(shell::App& app, std::string_view path,
                                                    const std::optional<std::string>& import_project_path);

}  // namespace quillmor::local
