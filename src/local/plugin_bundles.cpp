/*
 * Finds and loads plugin bundles stored as folders or ".zip" archives. scan_plugin_bundles builds
 * the list of folders, dropping ones whose key repeats, and hands each folder to a Scanner. The
 * Scanner appends every loaded bundle and every failure to the one PluginBundleScan it holds. A
 * scanned folder that holds "plugin.json" is itself one bundle. Otherwise its sorted entries are
 * checked one level deep for archives and bundle folders. load_bundle_folder reads manifest, entry
 * and style through read_bundle_text_file, and scan_json turns the result into the page's JSON.
 */
#include "local/plugin_bundles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <set>
#include <sys/stat.h>

#include "core/os_error.h"
#include "core/paths.h"
#include "core/text.h"
#include "local/limited_text.h"
#include "local/local_paths.h"
#include "local/plugin_bundle_archive.h"

namespace quillmor::local {
namespace {

namespace fs = std::filesystem;

// Paths that are not valid UTF-8 still become text, through core::utf8_lossy, for names and
// messages.
std::string path_text(const fs::path& path) { return core::utf8_lossy(path.native()); }

// stat follows links, so a link to a regular file counts as one.
bool is_regular_path(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool holds_manifest(const fs::path& folder) { return is_regular_path(folder / BUNDLE_MANIFEST_NAME); }

std::expected<std::string, std::string> read_bundle_text_file(const fs::path& folder, const std::string& relative,
                                                              std::string_view label) {
  const fs::path path = folder / relative;
  auto unreadable = [&](const std::string& detail) {
    return std::unexpected(bundle_text_message(BundleTextProblem::Unreadable, label, relative, detail));
  };
  // Missing, a dangling link or a folder: no file. Something else in its
  // place (a FIFO, a device) is there and is named for what it is.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
    return std::unexpected(bundle_text_message(BundleTextProblem::Missing, label, relative));
  // A FIFO or device is named as unreadable before any open, so opening it cannot wait for a
  // writer.
  if (!S_ISREG(info.st_mode)) return unreadable("not a regular file");
  auto fd = open_for_reading(path.string());
  if (!fd) return unreadable(core::os_error_text(fd.error()));
  FileDescriptor file(*fd);
  if (!is_regular_fd(file.get())) return unreadable("not a regular file");  // replaced after the check
  auto text = read_text_fd(file.get(), FILE_SIZE_LIMIT_BYTES);
  if (!text) {
    // Every read failure other than TooLarge is reported as NotUtf8, with the reader's own detail
    // text.
    auto problem = text.error().failure == TextReadFailure::TooLarge ? BundleTextProblem::TooLarge
                                                                      : BundleTextProblem::NotUtf8;
    return std::unexpected(bundle_text_message(problem, label, relative, text.error().detail));
  }
  return std::move(*text);
}

// `error` holds opendir's errno and stays 0 when the folder could be opened.
struct Listing {
  std::vector<std::string> names;
  int error = 0;
};

// Entries come back in compare_bundle_entry_names order, not readdir's, so the order of bundles
// and errors does not depend on the file system. "." and ".." are dropped.
Listing list_folder(const fs::path& folder) {
  Listing listing;
  struct Closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, Closer> dir(::opendir(folder.c_str()));
  if (!dir) {
    listing.error = errno;
    return listing;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") listing.names.emplace_back(name);
  }
  std::ranges::stable_sort(listing.names, compare_bundle_entry_names);
  return listing;
}

// Holds a reference to the caller's PluginBundleScan, which must outlive the Scanner, and appends
// bundles and errors to it as it goes.
class Scanner {
 public:
  explicit Scanner(PluginBundleScan& scan) : scan_(scan) {}

  void scan_folder(const fs::path& folder, const std::string& text) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return;  // missing or unreachable: skipped silently
    // A folder that holds "plugin.json" is loaded as one bundle, and its own entries are then not
    // scanned.
    if (holds_manifest(folder)) return keep(load_bundle_folder(folder, text), text);
    auto listing = list_folder(folder);
    if (listing.error != 0)
      return record(text, "Could not read plugins directory: " + core::os_error_text(listing.error));
    for (const auto& name : listing.names) scan_entry(folder / name);
  }

 private:
  // Looks one level deep only. A regular file without a zip extension, or a folder without
  // "plugin.json", is skipped with no error record.
  void scan_entry(const fs::path& path) {
    const std::string text = path_text(path);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
      return record(text, "Could not inspect plugin entry: " + core::os_error_text(errno));
    if (S_ISREG(info.st_mode) && has_zip_extension(path.native())) return keep(load_bundle_archive(path, text), text);
    if (S_ISDIR(info.st_mode) && holds_manifest(path)) return keep(load_bundle_folder(path, text), text);
  }

  // Each entry gives exactly one outcome: a bundle, or an error record under the entry's path
  // text.
  void keep(std::expected<PluginBundle, std::string> loaded, const std::string& text) {
    if (loaded) scan_.bundles.push_back(std::move(*loaded));
    else record(text, std::move(loaded.error()));
  }

  void record(const std::string& text, std::string message) {
    scan_.errors.push_back(PluginBundleError{text, std::move(message)});
  }

  PluginBundleScan& scan_;
};

}  // namespace

// Only "/" separates components. "a/b.ZIP" passes, ".zip" fails because its dot is at position 0,
// and "x.zips" fails on length. The UTF-8 check comes before ascii_lower.
bool has_zip_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto extension = name.substr(dot + 1);
  return extension.size() == 3 && core::is_valid_utf8(extension) && core::ascii_lower(extension) == "zip";
}

bool compare_bundle_entry_names(std::string_view a, std::string_view b) {
  // Both names are compared after lossy UTF-8 conversion, so "B.zip" sorts before "a.zip" ('B'
  // 0x42 < 'a' 0x61).
  return core::utf8_lossy(a) < core::utf8_lossy(b);
}

std::string bundle_directory_key(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  // When realpath succeeds, "/data/x/../plugins" and "/data/plugins" share one key. A path that
  // does not resolve keys on its text as written.
  std::string key = core::utf8_lossy(resolved ? std::string_view(resolved.get()) : std::string_view(path));
  std::ranges::replace(key, '\\', '/');
  return key;
}

// The order is manifest read, parse, validate, entry, style, and each step returns on its first
// failure. A parse error gets the "Could not parse plugin.json: " prefix, while validation
// messages are returned unchanged.
std::expected<PluginBundle, std::string> load_bundle_folder(const fs::path& folder, std::string name) {
  auto manifest_text = read_bundle_text_file(folder, std::string(BUNDLE_MANIFEST_NAME), MANIFEST_LABEL);
  if (!manifest_text) return std::unexpected(manifest_text.error());
  auto manifest = parse_bundle_manifest(*manifest_text);
  if (!manifest) return std::unexpected("Could not parse plugin.json: " + manifest.error());
  if (auto broken = validate_bundle_manifest(*manifest)) return std::unexpected(*broken);
  // The bundle is built before the texts are read, so the entry and style paths are taken from the
  // manifest stored in it.
  PluginBundle bundle{std::move(name), std::move(*manifest), {}, std::nullopt};
  auto entry = read_bundle_text_file(folder, bundle.manifest.entry, ENTRY_LABEL);
  if (!entry) return std::unexpected(entry.error());
  bundle.entry_source = std::move(*entry);
  if (bundle.manifest.style) {
    auto style = read_bundle_text_file(folder, *bundle.manifest.style, STYLE_LABEL);
    if (!style) return std::unexpected(style.error());
    bundle.style_source = std::move(*style);
  }
  return bundle;
}

std::expected<fs::path, std::string> plugin_bundles_directory(shell::App& app) {
  auto data = app.dir(shell::AppDir::Data);
  if (!data) return std::unexpected("Could not resolve app data directory: " + data.error());
  fs::path folder = *data / PLUGIN_BUNDLES_FOLDER;
  std::error_code error;
  // create_directories succeeds when the folder already exists, so every scan and install may call
  // this.
  fs::create_directories(folder, error);
  if (error) return std::unexpected("Could not create plugins directory: " + core::os_error_text(error));
  return folder;
}

std::expected<PluginBundleScan, std::string> scan_plugin_bundles(shell::App& app,
                                                                     const std::vector<std::string>& additional) {
  auto plugins = plugin_bundles_directory(app);
  if (!plugins) return std::unexpected(plugins.error());

  PluginBundleScan scan;
  std::set<std::string, std::less<>> keys;
  std::vector<std::string> folders;
  // Given folders are trimmed first. A blank text is dropped, and a refused one is recorded under
  // its lossy text.
  for (const auto& given : additional) {
    std::string text(core::trim_white_space(given));
    if (text.empty()) continue;
    // A relative text would name a folder under the program's working
    // folder, which the user never chose; a NUL byte would cut the path short.
    if (core::holds_nul(text) || !is_posix_absolute(text)) {
      scan.errors.push_back(PluginBundleError{core::utf8_lossy(text), "Plugin folder must be an absolute path"});
      continue;
    }
    // A repeat, judged by bundle_directory_key, is dropped silently, and the first text given is
    // the one kept and scanned.
    if (keys.insert(bundle_directory_key(text)).second) folders.push_back(std::move(text));
  }
  // The plugins folder is scanned last, unless it was already named among the page's folders.
  if (keys.insert(bundle_directory_key(plugins->string())).second) folders.push_back(plugins->string());

  Scanner scanner(scan);
  for (const auto& folder : folders) {
    scanner.scan_folder(folder, core::utf8_lossy(folder));
    // Every listed folder is reported, even one that scan_folder skipped because stat failed.
    scan.bundle_directories.push_back(core::utf8_lossy(folder));
  }
  return scan;
}

core::Json scan_json(const PluginBundleScan& scan) {
  core::Json json = core::Json::object();
  // Directories, bundles and errors keep their scan order in the JSON.
  json["pluginsDirectories"] = scan.bundle_directories;
  json["bundles"] = core::Json::array();
  for (const auto& bundle : scan.bundles) json["bundles"].push_back(bundle_json(bundle));
  json["errors"] = core::Json::array();
  for (const auto& error : scan.errors) {
    core::Json record = core::Json::object();
    record["archiveName"] = error.archive_name;
    record["message"] = error.message;
    json["errors"].push_back(std::move(record));
  }
  return json;
}

}  // namespace quillmor::local
