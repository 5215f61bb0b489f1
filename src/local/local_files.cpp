/*
 * Carries out the local file commands: each one checks the path text first, then opens and reads
 * files through open_regular_file and read_regular_file, and turns every failure into one message
 * string. Vector files and MapInfo companions go through read_local_file, where a GeoPackage is
 * first passed to read_database_image. Project files are resolved with realpath, so the extension
 * check applies to the file actually reached. Shapefile sidecars are found by listing the parent
 * folder, then opened and size-checked all together, and only then read. allow_raster_asset
 * consults the app's file-system scope and adds one exact path to its asset scope.
 */
#include "local/local_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <span>
#include <sys/stat.h>

#include "core/os_error.h"
#include "core/paths.h"
#include "core/text.h"
#include "local/database_image.h"
#include "local/local_paths.h"
#include "local/whole_file.h"

namespace quillmor::local {
namespace {

// Builds the one-line refusal text used by every command here. The path passes through
// core::repeated_value before it is quoted.
std::string quoted_refusal(std::string_view verb, std::string_view path, std::string_view reason) {
  return "Refusing to " + std::string(verb) + " \"" + core::repeated_value(path) + "\": " + std::string(reason);
}

// Requires both core's absolute local path check on the text and a leading "/". Each caller
// refuses a path that fails either test.
bool is_safe_posix_path(std::string_view path) {
  return core::is_safe_absolute_local_path(path) && is_posix_absolute(path);
}

// An exact, case-sensitive match, so callers lower-case the text before asking.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view lower) {
  return std::ranges::find(table, lower) != table.end();
}

// The canonical form of `path`, or the errno of the failure.
std::expected<std::string, int> canonical_path(std::string_view path) {
  // realpath with a null buffer allocates the result with malloc, so the unique_ptr frees it with
  // std::free. On failure realpath returns null and leaves the reason in errno, which is read at
  // once before anything else can change it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

// The message of a failed read: a file refused for its size or for what it
// is is named; other failures follow `prefix`.
std::string read_failure(std::string_view prefix, std::string_view path, const LocalReadFailure& failure) {
  // refused() picks the failures that read_refusal words with the path. Any other failure becomes
  // the prefix followed by the failure's own text.
  if (failure.refused()) return read_refusal(path, failure);
  return std::string(prefix) + failure.text();
}

// The sidecar extensions of a file, by the file's own extension.
std::span<const std::string_view> sidecar_extensions(std::optional<std::string_view> extension) {
  // Matching ignores case, so "GML" and "gml" both pick the schema sidecar. An absent extension
  // becomes "" and, like any unlisted one, falls to the shapefile sidecars. Example: "roads.TSV"
  // gives {"csvt"}.
  auto lower = core::ascii_lower(extension.value_or(""));
  if (lower == "gml") return GML_COMPANION_EXTENSIONS;
  if (lower == "csv" || lower == "tsv") return CSV_COMPANION_EXTENSIONS;
  return SHAPEFILE_SIBLING_EXTENSIONS;
}

// stat follows symbolic links, so a link to a regular file counts. Any stat failure counts as not
// a file.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// Example: "/data/x.GeoJSON" yields "geojson", which is listed. "/data.d/file" yields "d/file",
// which holds a slash and is refused, so a dot in a folder name never passes for an extension.
bool is_local_vector_file_path(std::string_view path) {
  if (!is_safe_posix_path(path)) return false;
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto extension = core::ascii_lower(path.substr(dot + 1));
  return extension.find_first_of("/\\") == std::string::npos && listed(LOCAL_VECTOR_EXTENSIONS, extension);
}

bool is_tab_companion_path(std::string_view path) {
  auto last = last_component(path);
  // The ends_with test refuses paths whose trailing "/" or "/." was trimmed away by
  // last_component, so the name really ends the path.
  if (!is_safe_posix_path(path) || !last || !path.ends_with(last->name)) return false;
  auto extension = split_extension(last->name).extension;
  if (!extension || !listed(TAB_COMPANION_EXTENSIONS, core::ascii_lower(*extension))) return false;
  // base keeps the stem and its dot: "/m/t.DAT" gives "/m/t.", which is then joined to "tab" or
  // "TAB". Mixed spellings such as ".Tab" are not looked for.
  const std::string base(path.substr(0, path.size() - extension->size()));
  return is_regular_file(base + "tab") || is_regular_file(base + "TAB");
}

// The file is opened once, and that same open file serves both the GeoPackage image read and the
// plain read.
std::expected<core::Bytes, std::string> read_local_file(std::string_view path) {
  if (!is_local_vector_file_path(path) && !is_tab_companion_path(path))
    return std::unexpected(quoted_refusal("read", path, "not an absolute local vector file path"));
  auto file = open_regular_file(std::string(path));
  if (!file) return std::unexpected(read_failure("Could not read local file: ", path, file.error()));
  // A GeoPackage with a log or journal beside it is read as SQLite sees it.
  if (core::ascii_lower(path).ends_with(".gpkg")) {
    // When read_database_image succeeds but yields no image, the GeoPackage falls through to the
    // plain read below.
    auto image = read_database_image(*file);
    if (!image) return std::unexpected("Could not read local file: " + image.error());
    if (*image) return std::move(**image);
  }
  auto data = read_regular_file(*file);
  if (!data) return std::unexpected(read_failure("Could not read local file: ", path, data.error()));
  return std::move(*data);
}

// Both the given path and the path it resolves to must carry the project extension. A link with a
// project name that points at another kind of file is refused after canonical_path. Failure
// messages quote the given path, but the read is of the resolved one.
std::expected<core::Bytes, std::string> read_project_file(std::string_view path) {
  if (!core::is_safe_project_path(path) || !is_posix_absolute(path))
    return std::unexpected(quoted_refusal(
        "read", path,
        "a project file must be an absolute local path whose name ends in .quillmor or .quillmor.json"));
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected("Could not read project file: " + core::os_error_text(canonical.error()));
  // utf8_lossy lets a resolved name holding bytes that are not UTF-8 still be tested for its
  // extension.
  if (!core::has_project_extension(core::utf8_lossy(*canonical)))
    return std::unexpected(quoted_refusal("read", path, "resolves to a non-project file"));
  auto data = read_regular_file(*canonical);
  if (!data) return std::unexpected(read_failure("Could not read project file: ", path, data.error()));
  // The bytes are viewed as text in place, only to test them. The returned value is the bytes
  // themselves.
  std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("Could not read project file: stream did not contain valid UTF-8"));
  return std::move(*data);
}

std::expected<std::vector<SidecarFile>, std::string> read_shapefile_siblings(std::string_view path) {
  std::vector<SidecarFile> siblings;
  auto last = last_component(path);
  // Path text that fails these checks yields an empty list, not an error. So do a stem that is not
  // UTF-8 and a folder that cannot be opened.
  if (!last || !is_posix_absolute(path) || core::holds_nul(path)) return siblings;
  auto [stem, own_extension] = split_extension(last->name);
  if (!core::is_valid_utf8(stem)) return siblings;
  auto wanted = sidecar_extensions(own_extension);

  const std::string folder(last->parent);
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  // CloseDir closes the listing on every return, including the refusals inside the loop.
  std::unique_ptr<DIR, CloseDir> listing(::opendir(folder.c_str()));
  if (!listing) return siblings;

  // Each sidecar is opened and judged first: the sidecars travel to the page
  // in one answer, so a file over the limit is refused before any is read,
  // and so are files that are over it together.
  struct Sidecar {
    std::string path;
    std::string name;
    RegularFile file;
  };
  std::vector<Sidecar> sidecars;
  std::uint64_t total = 0;
  // Example: for "/d/Roads.shp" (stem "Roads"), the entries "roads.DBF" and "ROADS.prj" match
  // without regard to case and become "Roads.dbf" and "Roads.prj". "Roads.shp" itself and
  // "Roads.sbn" are skipped because their extensions are not wanted.
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    auto [entry_stem, extension] = split_extension(name);
    if (!extension || !core::is_valid_utf8(entry_stem) || !core::is_valid_utf8(*extension)) continue;
    if (core::ascii_lower(entry_stem) != core::ascii_lower(stem)) continue;
    auto lower_extension = core::ascii_lower(*extension);
    if (std::ranges::find(wanted, lower_extension) == wanted.end()) continue;
    // A folder of "/" already ends in a slash, so no second one is added.
    std::string candidate = folder.ends_with('/') ? folder + std::string(name) : folder + "/" + std::string(name);
    auto file = open_regular_file(candidate);
    // An entry that open_regular_file rejects is skipped, not reported.
    if (!file) continue;
    if (file->size() > kMaxLocalFileBytes)
      return std::unexpected(
          read_refusal(candidate, LocalReadFailure{LocalReadFailure::Kind::TooLarge, 0, file->size(), kMaxLocalFileBytes}));
    // Example: with a limit of L, sidecars of 0.6L and 0.5L each pass alone. The running total of
    // 1.1L refuses the second one before any file has been read.
    total += file->size();
    if (total > kMaxLocalFileBytes)
      return std::unexpected(quoted_refusal("read", candidate,
                                            "the file is " + std::to_string(file->size()) +
                                                " bytes; with the other sidecar files that is more than the " +
                                                size_limit_text(kMaxLocalFileBytes) + " limit"));
    // The open file stays in the list, so the read below uses the same file that was measured.
    sidecars.push_back({std::move(candidate), std::string(stem) + "." + lower_extension, std::move(*file)});
  }
  for (auto& sidecar : sidecars) {
    // No more than the size it was judged by: a file that has grown since is refused.
    auto data = read_regular_file(sidecar.file, sidecar.file.size());
    // Only growth is an error here. Any other read failure drops that sidecar, as a failed open
    // did.
    if (!data && data.error().kind == LocalReadFailure::Kind::TooLarge)
      return std::unexpected(quoted_refusal("read", sidecar.path, "the file grew while it was read"));
    if (!data) continue;
    siblings.push_back({std::move(sidecar.name), std::move(*data)});
  }
  return siblings;
}

std::expected<void, std::string> allow_raster_asset(shell::App& app, std::string_view path,
                                                    const std::optional<std::string>& import_project_path) {
  auto lower = core::ascii_lower(path);
  if (!is_safe_posix_path(path) || !(lower.ends_with(".tif") || lower.ends_with(".tiff")))
    return std::unexpected(quoted_refusal("expose", path, "not an absolute GeoTIFF path"));

  // The project path grants the GeoTIFF only when it passes the path checks, has one of the four
  // imported project extensions, and is itself allowed by the file-system scope.
  auto project_selected = [&] {
    if (!import_project_path || !is_safe_posix_path(*import_project_path)) return false;
    auto project = core::ascii_lower(*import_project_path);
    bool imported_kind = project.ends_with(".qgs") || project.ends_with(".qgz") || project.ends_with(".aprx") ||
                         project.ends_with(".mapx");
    return imported_kind && app.fs_scope().allows(*import_project_path);
  };
  // The project is tried first. The GeoTIFF's own scope entry is consulted only when the project
  // does not qualify.
  if (!project_selected() && !app.fs_scope().allows(path))
    return std::unexpected(
        quoted_refusal("expose", path, "neither the file nor its imported project was selected by the user"));

  // The scope records the path itself, never a pattern: a name holding glob
  // characters grants that one file.
  app.asset_scope().allow_file(std::filesystem::path(path));
  return {};
}

}  // namespace quillmor::local
