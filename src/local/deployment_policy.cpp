#include "local/deployment_policy.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/json.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/pseudo_file_system.h"
#include "core/small_file.h"
#include "core/text.h"
#include "local/limited_text.h"
#include "local/local_paths.h"

namespace quillmor::local {
namespace {

using OptionalText = std::expected<std::optional<std::string>, std::string>;

constexpr std::string_view kUnsupportedVersion =
    "Machine deployment policy has an unsupported version; plugin fileAccess is denied";
constexpr std::string_view kInvalidFileAccess =
    "Machine deployment policy has an invalid plugins.fileAccess section; plugin fileAccess is denied";

std::unexpected<std::string> failure(std::string message) { return std::unexpected(std::move(message)); }

// The most a policy or profile file may hold; they are a few KB.
constexpr std::size_t kPolicyFileLimit = 1 << 20;

// A whole file as UTF-8 text; none when it does not exist; the operating
// system's text (or the UTF-8 reader's) for any other failure. Only a
// regular file is read, and only up to the limit: a FIFO or a device in its
// place (/dev/zero never ends) is refused without a read.
OptionalText read_optional_text_file(const std::string& path) {
  auto bytes = core::read_small_file(path, kPolicyFileLimit);
  if (!bytes) {
    if (bytes.error().kind == core::SmallFileFailure::Kind::System && bytes.error().error == ENOENT) return std::nullopt;
    return std::unexpected(bytes.error().text());
  }
  if (!core::is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8));
  return std::move(*bytes);
}

OptionalText with_context(OptionalText read, std::string_view context) {
  if (!read) return failure(std::string(context) + ": " + read.error());
  return read;
}

std::expected<std::filesystem::path, std::string> config_dir(shell::App& app) {
  auto dir = app.dir(shell::AppDir::Config);
  if (!dir) return std::unexpected("Could not resolve config directory: " + dir.error());
  return *dir;
}

// A path text the page or the policy names: absolute on this platform, no
// ".." component, not a network path, and no NUL byte.
bool is_acceptable_path(std::string_view path) {
  return core::is_safe_absolute_local_path(path) && is_posix_absolute(path);
}

std::expected<std::string, int> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

// The path the kernel holds for an open descriptor.
std::expected<std::string, int> descriptor_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  ssize_t size = ::readlink(link.c_str(), target.data(), target.size());
  if (size < 0) return std::unexpected(errno);
  target.resize(static_cast<std::size_t>(size));
  return target;
}

bool is_integer_one(const core::Json& value) {
  return (value.is_number_integer() || value.is_number_unsigned()) && value.get<long long>() == 1;
}

// Every entry of the section is checked, whichever plugin asks: a defect
// anywhere denies all file access rather than guessing what was meant.
bool is_valid_file_access(const core::Json& section) {
  if (!section.is_object()) return false;
  std::set<std::string, std::less<>> ids;
  for (const auto& [key, value] : section.items()) {
    auto id = core::trim_white_space(key);
    if (id.empty() || !ids.emplace(id).second) return false;
    if (!value.is_array()) return false;
    std::set<std::string, std::less<>> paths;
    for (const auto& entry : value) {
      if (!entry.is_string()) return false;
      auto path = core::trim_white_space(entry.get_ref<const std::string&>());
      if (path.empty() || !paths.emplace(path).second) return false;
    }
  }
  return true;
}

// The trimmed allowlist of the plugin, or the message that denies access.
std::expected<std::vector<std::string>, std::string> allowlist_of(const std::filesystem::path& machine_policy,
                                                                  std::string_view plugin_id) {
  const std::string no_allowlist =
      "Plugin '" + std::string(plugin_id) + "' has no fileAccess allowlist configured in machine deployment policy";
  auto read = read_optional_text_file(machine_policy.string());
  if (!read) return failure("Could not read machine deployment policy: " + read.error());
  if (!*read) return failure("Machine deployment policy does not exist; plugin fileAccess is denied");
  std::string_view text = **read;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // A member named twice makes the policy ambiguous: it is refused, which
  // denies file access, rather than one of the two being picked silently.
  auto policy = core::parse_json(text);
  if (!policy) return failure("Could not parse machine deployment policy: " + policy.error());
  if (!policy->is_object() || !policy->contains("version") || !is_integer_one((*policy)["version"]))
    return failure(std::string(kUnsupportedVersion));
  auto plugins = policy->find("plugins");
  if (plugins == policy->end() || !plugins->is_object() || !plugins->contains("fileAccess")) return failure(no_allowlist);
  const auto& section = (*plugins)["fileAccess"];
  if (!is_valid_file_access(section)) return failure(std::string(kInvalidFileAccess));
  for (const auto& [key, value] : section.items()) {
    if (core::trim_white_space(key) != plugin_id) continue;
    std::vector<std::string> paths;
    for (const auto& entry : value) paths.emplace_back(core::trim_white_space(entry.get_ref<const std::string&>()));
    return paths;
  }
  return failure(no_allowlist);
}

}  // namespace

std::filesystem::path machine_policy_path(shell::App& app) {
  if (auto placed = app.states().get<MachinePolicyLocation>()) return placed->path;
  return std::filesystem::path(MACHINE_POLICY_PATH);
}

OptionalText read_deployment_policy(shell::App& app, const std::filesystem::path& machine_policy) {
  auto machine = with_context(read_optional_text_file(machine_policy.string()),
                              "Could not read machine deployment policy");
  if (!machine || *machine) return machine;
  auto dir = config_dir(app);
  if (!dir) return failure(dir.error());
  return with_context(read_optional_text_file((*dir / USER_POLICY_FILE).string()), "Could not read deployment policy");
}

bool is_machine_deployment_policy(const std::filesystem::path& machine_policy) {
  // Not opened: opening a device may act on it. A FIFO or a device is a
  // machine policy that read_deployment_policy fails on, as an oversized
  // file is; only a folder is not taken for one.
  struct stat info {};
  return ::stat(machine_policy.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

OptionalText read_admin_profile(shell::App& app) {
  auto dir = config_dir(app);
  if (!dir) return failure(dir.error());
  return with_context(read_optional_text_file((*dir / ADMIN_PROFILE_FILE).string()), "Could not read admin profile");
}

std::expected<std::string, std::string> read_allowed_file(const std::filesystem::path& machine_policy,
                                                          std::string_view plugin_id_text, std::string_view path) {
  auto plugin_id = core::trim_white_space(plugin_id_text);
  if (plugin_id.empty()) return failure("Plugin ID must be a non-blank string");
  auto allowlist = allowlist_of(machine_policy, plugin_id);
  if (!allowlist) return failure(allowlist.error());

  const std::string quoted = "\"" + std::string(path) + "\"";
  if (!is_acceptable_path(path))
    return failure("Refusing to read " + quoted + ": not a safe absolute local file path");
  auto canonical = canonical_path(std::string(path));
  if (!canonical) return failure("Could not resolve path " + quoted + ": " + core::os_error_text(canonical.error()));
  struct stat info {};
  if (::stat(canonical->c_str(), &info) != 0)
    return failure("Could not inspect path " + quoted + ": " + core::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return failure("Refusing to read " + quoted + ": not a regular file");

  const std::string not_listed =
      "Path " + quoted + " is not in the fileAccess allowlist for plugin '" + std::string(plugin_id) + "'";
  bool listed = false;
  for (const auto& entry : *allowlist) {
    if (!is_acceptable_path(entry)) continue;
    auto resolved = canonical_path(entry);
    if (resolved && *resolved == *canonical) {
      listed = true;
      break;
    }
  }
  if (!listed) return failure(not_listed);

  // The canonical path holds no link; a link put in its place after the check
  // is not followed, and the file opened must still be the one that matched.
  auto fd = open_for_reading(*canonical, true);
  if (!fd) return failure("Could not open file " + quoted + ": " + core::os_error_text(fd.error()));
  FileDescriptor file(*fd);
  auto opened = descriptor_path(file.get());
  if (!opened) return failure("Could not open file " + quoted + ": " + core::os_error_text(opened.error()));
  if (*opened != *canonical) return failure(not_listed);
  if (!is_regular_fd(file.get())) return failure("Refusing to read " + quoted + ": not a regular file");
  auto refusal = core::system_file_refusal(file.get());
  if (!refusal) return failure("Could not open file " + quoted + ": " + core::os_error_text(refusal.error()));
  if (*refusal) return failure("Refusing to read " + quoted + ": " + **refusal);

  auto text = read_text_fd(file.get(), FILE_SIZE_LIMIT_BYTES);
  if (!text) {
    if (text.error().failure == TextReadFailure::TooLarge)
      return failure("File " + quoted + " exceeds the " + std::to_string(FILE_SIZE_LIMIT_MB) + "-MB size limit");
    return failure("Could not read file " + quoted + " as UTF-8: " + text.error().detail);
  }
  return std::move(*text);
}

}  // namespace quillmor::local
