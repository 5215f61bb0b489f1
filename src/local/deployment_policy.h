#pragma once
// The deployment policy and admin profile an administrator places for the
// application, and the one rule of the policy enforced natively: a web plugin
// may read a file only when the machine-wide policy lists that file for that
// plugin under plugins.fileAccess. The page reads the policy and the profile
// as text and interprets them itself.
//
// The machine-wide policy lives at a path compiled into the program. It is
// never taken from the environment: whoever can set the program's environment
// must not be able to grant plugins file access. Only the test harness places
// another path, through MachinePolicyLocation.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace quillmor::local {

inline constexpr std::string_view MACHINE_POLICY_PATH = "/etc/quillmor/deployment.json";
inline constexpr std::string_view USER_POLICY_FILE = "deployment.json";
inline constexpr std::string_view ADMIN_PROFILE_FILE = "admin-profile.json";

// Registered only by the test harness; without it the compiled-in path holds.
struct MachinePolicyLocation {
  static constexpr std::string_view type_name = "quillmor::local::MachinePolicyLocation";
  std::filesystem::path path;
};

// The machine policy file this application reads.
std::filesystem::path machine_policy_path(shell::App& app);

// The machine policy's text, else the user policy's in the config folder,
// else none; as stored, not parsed. The policy and the profile must be
// regular files of at most 1 MiB: anything else there (a folder, a FIFO, a
// device) is a read error, never a policy.
std::expected<std::optional<std::string>, std::string> read_deployment_policy(
    shell::App& app, const std::filesystem::path& machine_policy);

// True when the machine policy file exists and is not a folder (links
// followed): then read_deployment_policy answers its text or fails reading
// it (a FIFO, a device or an oversized file is refused, never passed over
// for the user's policy); never fails.
bool is_machine_deployment_policy(const std::filesystem::path& machine_policy);

// The admin profile's text from the config folder, or none.
std::expected<std::optional<std::string>, std::string> read_admin_profile(shell::App& app);

// The text of a file that the machine policy lists for the plugin, read again
// from disk on every call and at most FILE_SIZE_LIMIT_BYTES long.
std::expected<std::string, std::string> read_allowed_file(const std::filesystem::path& machine_policy,
                                                          std::string_view plugin_id, std::string_view path);

}  // namespace quillmor::local
