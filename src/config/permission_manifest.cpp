/*
 * Provides the shared builders, which key permissions by identifier and derive allow/deny names
 * from command names. It also gathers every manifest into one map keyed by manifest name.
 */
#include "config/permission_manifest.h"

#include "config/core_manifests.h"
#include "config/fs_manifest.h"
#include "config/plugin_manifests.h"

namespace quillmor::config {

namespace manifest {

// e.g. "read_text_file" gives "read-text-file".
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// A later permission with the same identifier replaces the earlier one.
void add(PermissionManifest& manifest, ManifestPermission permission) {
  auto key = permission.identifier;
  manifest.permissions.insert_or_assign(std::move(key), std::move(permission));
}

void add_command_pair(PermissionManifest& manifest, std::string_view command) {
  auto stem = hyphenated(command);
  add(manifest, ManifestPermission{.identifier = "allow-" + stem, .commands_allow = {std::string(command)}});
  add(manifest, ManifestPermission{.identifier = "deny-" + stem, .commands_deny = {std::string(command)}});
}

ManifestPermissionSet default_set(std::vector<std::string> members) {
  return ManifestPermissionSet{"default", "", std::move(members)};
}

PermissionManifest of_command_pairs(const std::vector<std::string_view>& commands,
                                    const std::vector<std::string_view>& defaults) {
  PermissionManifest manifest;
  for (auto command : commands) add_command_pair(manifest, command);
  std::vector<std::string> members;
  // Default names are derived from the command names alone, without looking up the pairs added
  // above.
  for (auto command : defaults) members.push_back("allow-" + hyphenated(command));
  manifest.default_set = default_set(std::move(members));
  return manifest;
}

}  // namespace manifest

PermissionManifests build_permission_manifests() {
  PermissionManifests manifests;
  add_core_manifests(manifests);
  add_plugin_manifests(manifests);
  // emplace leaves an existing "fs" entry in place.
  manifests.emplace("fs", fs_manifest());
  return manifests;
}

}  // namespace quillmor::config
