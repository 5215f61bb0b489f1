#pragma once
// External plugin bundles: the application's "plugins" folder and the further
// folders the page names are scanned for plugins stored as folders or ".zip"
// archives. The answer carries every plugin that loads, with its manifest and
// the full text of its entry script and style sheet, and one error record for
// every plugin or folder that failed; one broken plugin never stops the rest.
// Nothing is kept between scans.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local/plugin_manifest.h"
#include "shell/app.h"

namespace quillmor::local {

inline constexpr std::string_view PLUGINS_FOLDER = "plugins";

struct ExternalPluginError {
  std::string archive_name;
  std::string message;
};

struct ExternalPluginScan {
  std::vector<std::string> plugins_directories;
  std::vector<ExternalPluginBundle> bundles;
  std::vector<ExternalPluginError> errors;
};

core::Json scan_json(const ExternalPluginScan& scan);

// The "plugins" folder of the application data folder, created with its
// parents; or the message for the page.
std::expected<std::filesystem::path, std::string> plugins_directory(shell::App& app);

// The whole scan: the page's folders in its order (blank texts and repeats
// left out; a relative or NUL-holding text is refused with an error record),
// then the plugins folder unless the page named it already.
std::expected<ExternalPluginScan, std::string> scan_external_plugins(shell::App& app,
                                                                     const std::vector<std::string>& additional);

// The duplicate key of a folder: its canonical path when it resolves, else
// the text as written; "\" read as "/".
std::string plugin_directory_key(const std::string& path);

// A plugin stored as a folder holding "plugin.json".
std::expected<ExternalPluginBundle, std::string> load_plugin_folder(const std::filesystem::path& folder,
                                                                    std::string name);

// The last component's extension is "zip" in any ASCII case (".zip" alone has none).
bool has_zip_extension(std::string_view path);

// Listing order: the names as text, byte by byte (upper case before lower).
bool compare_plugin_entry_names(std::string_view a, std::string_view b);

}  // namespace quillmor::local
