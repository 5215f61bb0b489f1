#include "shell/app_dirs.h"

#include <cstdlib>
#include <unistd.h>

namespace quillmor::shell {

namespace {
// An XDG variable counts only when it holds an absolute path.
std::expected<std::filesystem::path, std::string> base(const char* variable, const char* fallback_under_home) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::unexpected(std::string("could not determine the home folder"));
  return std::filesystem::path(home) / fallback_under_home;
}
}  // namespace

std::expected<std::filesystem::path, std::string> resolve_app_dir(AppDir which, std::string_view identifier) {
  std::expected<std::filesystem::path, std::string> root;
  switch (which) {
    case AppDir::Config: root = base("XDG_CONFIG_HOME", ".config"); break;
    case AppDir::Data:
    case AppDir::LocalData: root = base("XDG_DATA_HOME", ".local/share"); break;
    case AppDir::Cache: root = base("XDG_CACHE_HOME", ".cache"); break;
    case AppDir::Log: {
      root = base("XDG_DATA_HOME", ".local/share");
      if (root) return *root / identifier / "logs";
      return root;
    }
    case AppDir::Resource: {
      // Resources sit beside the program: <prefix>/lib/<identifier> when
      // installed, or the folder of the executable during development.
      std::error_code error;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
      if (error) return std::unexpected(error.message());
      return exe.parent_path();
    }
  }
  if (!root) return root;
  return *root / identifier;
}

}  // namespace quillmor::shell
