/*
 * Maps a base-directory variable name to a folder. The application's own folders come from the
 * App, and the user's from XDG variables or fixed folders under HOME. expand_scope_pattern puts
 * that folder in place of a leading "$NAME" in a scope pattern.
 */
#include "plugins/base_directories.h"

#include <cstdlib>

#include "config/glob_pattern.h"
#include "shell/asset_scope.h"

namespace quillmor::plugins {

namespace {
std::expected<std::filesystem::path, std::string> home() {
  const char* value = std::getenv("HOME");
  // HOME must be set and absolute; a relative value is refused.
  if (!value || value[0] != '/') return std::unexpected(std::string("could not determine the home folder"));
  return std::filesystem::path(value);
}

std::expected<std::filesystem::path, std::string> below(std::expected<std::filesystem::path, std::string> base,
                                                        const char* folder) {
  // A failure passes through unchanged.
  if (!base) return base;
  return *base / folder;
}

// An XDG base folder: the variable when it holds an absolute path, else the
// conventional folder under the home folder.
std::expected<std::filesystem::path, std::string> xdg(const char* variable, const char* under_home) {
  // An empty or relative variable is ignored, and the folder under HOME is used.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  auto base = home();
  if (!base) return base;
  return *base / under_home;
}
}  // namespace

std::expected<std::filesystem::path, std::string> base_directory(shell::App& app, std::string_view name) {
  using shell::AppDir;
  if (name == "APPCONFIG") return app.dir(AppDir::Config);
  if (name == "APPDATA") return app.dir(AppDir::Data);
  if (name == "APPLOCALDATA") return app.dir(AppDir::LocalData);
  if (name == "APPCACHE") return app.dir(AppDir::Cache);
  if (name == "APPLOG") return app.dir(AppDir::Log);
  if (name == "RESOURCE") return app.dir(AppDir::Resource);
  if (name == "TEMP") {
    std::error_code error;
    auto temp = std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(error.message());
    return temp;
  }
  if (name == "HOME") return home();
  if (name == "CONFIG") return xdg("XDG_CONFIG_HOME", ".config");
  // DATA and LOCALDATA name the same folder.
  if (name == "DATA" || name == "LOCALDATA") return xdg("XDG_DATA_HOME", ".local/share");
  if (name == "CACHE") return xdg("XDG_CACHE_HOME", ".cache");
  // With XDG_DATA_HOME unset and HOME=/home/u, this gives /home/u/.local/share/fonts.
  if (name == "FONT") return below(xdg("XDG_DATA_HOME", ".local/share"), "fonts");
  if (name == "EXE") return xdg("XDG_BIN_HOME", ".local/bin");
  if (name == "RUNTIME") {
    // RUNTIME has no fallback under HOME.
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/') return std::filesystem::path(value);
    return std::unexpected(std::string("unknown path"));
  }
  // The user folders, under their usual names.
  struct UserFolder {
    std::string_view name;
    const char* folder;
  };
  static constexpr UserFolder kUserFolders[] = {
      {"AUDIO", "Music"},     {"DESKTOP", "Desktop"}, {"DOCUMENT", "Documents"},  {"DOWNLOAD", "Downloads"},
      {"PICTURE", "Pictures"}, {"PUBLIC", "Public"},  {"TEMPLATE", "Templates"}, {"VIDEO", "Videos"},
  };
  // The user folders are fixed names under HOME, e.g. "DOWNLOAD" gives $HOME/Downloads.
  for (const auto& folder : kUserFolders)
    if (name == folder.name) return below(home(), folder.folder);
  // LOG resolves to the same folder as APPLOG.
  if (name == "LOG") return app.dir(AppDir::Log);
  return std::unexpected("unknown base directory " + std::string(name));
}

std::expected<std::string, std::string> expand_scope_pattern(shell::App& app, std::string_view pattern) {
  if (!pattern.starts_with('$')) return std::string(pattern);
  auto end = pattern.find('/');
  auto name = pattern.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  auto folder = base_directory(app, name);
  if (!folder) return std::unexpected(folder.error());
  auto resolved = shell::AssetScope::resolve(folder->string());
  // A failed AssetScope::resolve is reported as a folder that is not absolute.
  if (!resolved) return std::unexpected("the folder of $" + std::string(name) + " is not an absolute path");
  auto rest = end == std::string_view::npos ? std::string_view() : pattern.substr(end);
  // With a root folder this avoids "//": "/" followed by "/x" becomes "/x".
  if (*resolved == "/" && rest.starts_with('/')) rest.remove_prefix(1);
  // Only the folder is escaped, so glob characters in its name match literally while the rest
  // stays a pattern.
  return config::GlobPattern::escape(*resolved) + std::string(rest);
}

}  // namespace quillmor::plugins
