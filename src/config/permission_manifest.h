#pragma once
// The record shape of the permission manifests: per command family, the
// permissions (which commands each allows or denies, which scope entries it
// adds), the permission sets that group them, and the default set. The
// manifests are data built once at start-up from the rules of each family.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillmor::config {

struct ManifestPermission {
  std::string identifier = {};
  std::optional<std::uint64_t> version = {};
  std::optional<std::string> description = {};
  std::vector<std::string> commands_allow = {};
  std::vector<std::string> commands_deny = {};
  std::optional<std::vector<core::Json>> scope_allow = {};
  std::optional<std::vector<core::Json>> scope_deny = {};
  std::optional<std::vector<std::string>> platforms = {};  // none: every platform
};

struct ManifestPermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // members, in order: permissions or sets
};

struct PermissionManifest {
  std::optional<ManifestPermissionSet> default_set;
  std::map<std::string, ManifestPermission> permissions;  // by identifier, byte order
  std::map<std::string, ManifestPermissionSet> permission_sets;
  std::optional<core::Json> global_scope_schema;
};

// Manifest key -> manifest, in byte order of the key.
using PermissionManifests = std::map<std::string, PermissionManifest>;

// The sixteen manifests: "core", the nine "core:" families, "deep-link",
// "dialog", "fs", "geolocation", "http" and "opener".
PermissionManifests build_permission_manifests();

// Building blocks shared by the manifest builders.
namespace manifest {
// `command` with "_" turned into "-": the stem of its permission identifiers.
std::string hyphenated(std::string_view command);
// Adds "allow-<c>" (allowing `command`) and "deny-<c>" (denying it).
void add_command_pair(PermissionManifest& manifest, std::string_view command);
void add(PermissionManifest& manifest, ManifestPermission permission);
// The default set "default" with an empty description.
ManifestPermissionSet default_set(std::vector<std::string> members);
// A manifest whose every command has its allow/deny pair, and whose default
// set lists the allow permissions of `defaults` in that order.
PermissionManifest of_command_pairs(const std::vector<std::string_view>& commands,
                                    const std::vector<std::string_view>& defaults);
}  // namespace manifest

}  // namespace quillmor::config
