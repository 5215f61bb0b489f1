#pragma once
// External plugin bundles: the application's "plugins" folder and the further
// folders the page names are scanned for bundles stored as folders or ".zip"
// archives. The answer carries every bundle that loads, with its manifest and
// the full text of its entry script and style sheet, and one error record for
// every bundle or folder that failed; one broken bundle never stops the rest.
// Nothing is kept between scans.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local/plugin_bundle_manifest.h"
#include "shell/app.h"

namespace quillmor::local {

inline constexpr std::string_view PLUGIN_BUNDLES_FOLDER = "plugins";

struct PluginBundleError {
  std::string archive_name;
  std::string message;
};

struct PluginBundleScan {
  std::vector<std::string> bundle_directories;
  std::vector<PluginBundle> bundles;
  std::vector<PluginBundleError> errors;
};

core::Json scan_json(const PluginBundleScan& scan);

// The "plugins" folder of the application data folder, created with its
// parents; or the message for the page.
std::expected<std::filesystem::path, std::string> plugin_bundles_directory(shell::App& app);

// The whole scan: the page's folders in its order (blank texts and repeats
// left out; a relative or NUL-holding text is refused with an error record),
// then the plugins folder unless the page named it already.
std::expected<PluginBundleScan, std::string> scan_plugin_bundles(shell::App& app,
                                                                     const std::vector<std::string>& additional);

// The duplicate key of a folder: its canonical path when it resolves, else
// the text as written; "\" read as "/".
std::string bundle_directory_key(const std::string& path);

// A bundle stored as a folder holding "plugin.json".
std::expected<PluginBundle, std::string> load_bundle_folder(const std::filesystem::path& folder,
                                                                    std::string name);

// The last component's extension is "zip" in any ASCII case (".zip" alone has none).
bool has_zip_extension(std::string_view path);

// Listing order: the names as text, byte by byte (upper case before lower).
bool compare_bundle_entry_names(std::string_view a, std::string_view b);

}  // namespace quillmor::local
