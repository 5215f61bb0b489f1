#pragma once
// The access-control tables: which plugin commands a page may call (by
// command key, window, web view and page origin), with which scope entries,
// and the admission of one call. Built once at start-up by resolving the
// application's capabilities through the permission manifests.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/capability.h"
#include "config/glob_pattern.h"
#include "config/permission_manifest.h"
#include "core/json.h"

namespace quillmor::config {

struct ScopeLists {
  std::vector<core::Json> allow;
  std::vector<core::Json> deny;
};

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  // None: the application's own pages; otherwise a URL pattern of remote pages.
  std::optional<GlobPattern> remote_url;
};

// Where a call comes from, as the engine reports it.
struct CallSource {
  std::string window_label;
  std::string webview_label;
  bool local = false;   // the page is one of the application's own
  std::string page_url; // for remote pages
};

struct CompiledAccessControl {
  PermissionManifests manifests;
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> global_scopes;
  bool app_manifest = false;

  // The grants of `key` that serve this source, in table order; none when
  // a matching denial exists or no grant matches.
  std::optional<std::vector<CommandGrant>> resolve_command_access(std::string_view key,
                                                                   const CallSource& source) const;
  const ScopeLists* command_scope_lists(std::uint64_t id) const;
  const ScopeLists* global_scope_lists(std::string_view plugin) const;
  bool has_app_manifest() const { return app_manifest; }
};

// The platform name that permission platform lists are compared with.
std::string_view current_platform();

// Resolves capabilities through the manifests into the tables. Fails on a
// reference to a manifest, permission or set that does not exist.
std::expected<CompiledAccessControl, std::string> resolve_access_control(PermissionManifests manifests,
                                                                         const std::vector<Capability>& capabilities,
                                                                         std::string_view platform);

// The tables of this application: capability "default" on this platform.
CompiledAccessControl build_access_control();

// Admission of one call: the grants it carries, or "Command {} not allowed by
// ACL". Plugin commands ("plugin:…") always need a grant; own commands are
// refused outside the main window's web view, and need a grant only when the
// page is not the application's own.
std::expected<std::vector<CommandGrant>, std::string> admit_call(const CompiledAccessControl& tables,
                                                                 std::string_view command, const CallSource& source);

// The tables as text, one line per grant, scope entry and flag, for review
// and comparison.
std::string print_access_control(const CompiledAccessControl& tables);

}  // namespace quillmor::config
