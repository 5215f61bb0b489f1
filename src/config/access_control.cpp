/*
 * Compiles capabilities against permission manifests into access tables and checks each command
 * call against them. Resolver expands each capability entry, through nested permission sets, into
 * single permissions. It files their commands as allow or deny grants under keys
 * "plugin:<plugin>|<command>", with numbered per-grant scope lists and per-plugin global scopes.
 * admit_call first keeps own commands to the main web view. It then asks resolve_command_access,
 * where a serving deny grant refuses the call and otherwise the allow grants that serve the caller
 * are returned. print_access_control dumps the tables as text.
 */
#include "config/access_control.h"

#include <algorithm>
#include <stdexcept>

#include "config/app_context.h"

namespace quillmor::config {

namespace {

bool any_match(const std::vector<GlobPattern>& patterns, std::string_view text) {
  return std::ranges::any_of(patterns, [&](const GlobPattern& p) { return p.matches(text); });
}

bool grant_serves(const CommandGrant& grant, const CallSource& source) {
  // A grant with a remote URL serves only a remote page whose URL matches it, and one without
  // serves only local pages; past that, a matching web view or window label is enough.
  if (grant.remote_url ? (source.local || !grant.remote_url->matches(source.page_url)) : !source.local) return false;
  return any_match(grant.webviews, source.webview_label) || any_match(grant.windows, source.window_label);
}

// "core:window" names plugin "window" in command keys; other keys are plugin names.
std::string plugin_of(std::string_view manifest_key) {
  // "core:window" gives "window"; "fs" stays "fs".
  if (manifest_key.starts_with("core:")) return std::string(manifest_key.substr(5));
  return std::string(manifest_key);
}

class Resolver {
 public:
  Resolver(CompiledAccessControl& tables, std::string_view platform) : tables_(tables), platform_(platform) {}

  std::expected<void, std::string> grant(const Capability& capability, const CapabilityPermission& entry) {
    // Splitting at the last colon makes "core:path:default" manifest "core:path" with identifier
    // "default".
    auto colon = entry.reference.rfind(':');
    if (colon == std::string::npos) return std::unexpected("permission " + entry.reference + " names no manifest");
    std::string key = entry.reference.substr(0, colon);
    std::string identifier = entry.reference.substr(colon + 1);
    std::vector<std::pair<std::string, const ManifestPermission*>> expanded;
    if (auto done = expand(key, identifier, expanded, 0); !done) return done;

    // An entry with its own allow or deny lists gives each command it grants a scope id holding
    // those lists.
    bool own_scope = !entry.allow.empty() || !entry.deny.empty();
    bool added_command = false;
    for (const auto& [manifest_key, permission] : expanded) {
      std::string plugin = plugin_of(manifest_key);
      for (const auto& command : permission->commands_allow) {
        add(tables_.allowed_commands, capability, "plugin:" + plugin + "|" + command, own_scope, entry);
        added_command = true;
      }
      for (const auto& command : permission->commands_deny) {
        add(tables_.denied_commands, capability, "plugin:" + plugin + "|" + command, own_scope, entry);
        added_command = true;
      }
      // A permission's own scope lists go to its plugin's global scope whatever the entry says.
      if (permission->scope_allow || permission->scope_deny) {
        auto& global = tables_.global_scopes[plugin];
        if (permission->scope_allow)
          global.allow.insert(global.allow.end(), permission->scope_allow->begin(), permission->scope_allow->end());
        if (permission->scope_deny)
          global.deny.insert(global.deny.end(), permission->scope_deny->begin(), permission->scope_deny->end());
      }
    }
    // An entry with scope lists but no commands adds its lists to the plugin's global scope
    // instead.
    if (own_scope && !added_command) {
      auto& global = tables_.global_scopes[plugin_of(key)];
      global.allow.insert(global.allow.end(), entry.allow.begin(), entry.allow.end());
      global.deny.insert(global.deny.end(), entry.deny.begin(), entry.deny.end());
    }
    return {};
  }

 private:
  std::expected<void, std::string> expand(const std::string& key, const std::string& identifier,
                                          std::vector<std::pair<std::string, const ManifestPermission*>>& out,
                                          int depth) {
    // The depth limit turns runaway nesting, such as a set naming itself, into an error.
    if (depth > 16) return std::unexpected("permission set " + key + ":" + identifier + " nests too deeply");
    auto manifest = tables_.manifests.find(key);
    if (manifest == tables_.manifests.end()) return std::unexpected("no permission manifest " + key);
    const ManifestPermissionSet* set = nullptr;
    // "default" only ever means the default set; a manifest without one is an error even when it
    // has a permission of that name.
    if (identifier == "default") {
      if (!manifest->second.default_set) return std::unexpected(key + " has no default permission set");
      set = &*manifest->second.default_set;
    } else if (auto found = manifest->second.permission_sets.find(identifier);
               found != manifest->second.permission_sets.end()) {
      set = &found->second;
    }
    if (set) {
      for (const auto& member : set->permissions) {
        // A member may name another manifest ("core:path:default").
        auto colon = member.rfind(':');
        // A member without a colon names a set or permission of the same manifest.
        auto done = colon == std::string::npos ? expand(key, member, out, depth + 1)
                                               : expand(member.substr(0, colon), member.substr(colon + 1), out, depth + 1);
        if (!done) return done;
      }
      return {};
    }
    auto permission = manifest->second.permissions.find(identifier);
    if (permission == manifest->second.permissions.end())
      return std::unexpected("no permission " + identifier + " in manifest " + key);
    const auto& platforms = permission->second.platforms;
    // A permission limited to other platforms is left out without an error.
    if (platforms && std::ranges::find(*platforms, platform_) == platforms->end()) return {};
    out.emplace_back(key, &permission->second);
    return {};
  }

  void add(std::map<std::string, std::vector<CommandGrant>>& table, const Capability& capability,
           const std::string& command_key, bool own_scope, const CapabilityPermission& entry) {
    std::optional<std::uint64_t> scope_id;
    if (own_scope) {
      // Each command key gets a fresh id, counted from 1, with a copy of the entry's lists: a
      // permission granting 3 commands makes 3 ids.
      scope_id = ++last_scope_id_;
      tables_.command_scopes[*scope_id] = ScopeLists{entry.allow, entry.deny};
    }
    CommandGrant grant;
    grant.scope_id = scope_id;
    for (const auto& w : capability.windows) grant.windows.emplace_back(w);
    for (const auto& w : capability.webviews) grant.webviews.emplace_back(w);
    auto& grants = table[command_key];
    // One grant per origin: a local capability with 2 remote URLs gives 3 grants per command key,
    // differing only in remote_url.
    if (capability.local) grants.push_back(grant);
    for (const auto& url : capability.remote_urls) {
      grant.remote_url.emplace(url);
      grants.push_back(grant);
    }
  }

  CompiledAccessControl& tables_;
  std::string platform_;
  std::uint64_t last_scope_id_ = 0;
};

std::string list_text(const std::vector<GlobPattern>& patterns) {
  std::string out;
  for (const auto& p : patterns) out += (out.empty() ? "" : ",") + p.text();
  return out;
}

void print_grants(std::string& out, std::string_view title,
                  const std::map<std::string, std::vector<CommandGrant>>& table) {
  std::size_t grants = 0;
  for (const auto& [_, list] : table) grants += list.size();
  // A heading line with the counts of keys and grants, then one line per grant.
  out += std::string(title) + " " + std::to_string(table.size()) + " keys " + std::to_string(grants) + " grants\n";
  for (const auto& [key, list] : table)
    for (const auto& grant : list) {
      out += key + " windows=" + list_text(grant.windows) + " webviews=" + list_text(grant.webviews) +
             " origin=" + (grant.remote_url ? "remote:" + grant.remote_url->text() : "local");
      if (grant.scope_id) out += " scope=" + std::to_string(*grant.scope_id);
      out += "\n";
    }
}

void print_scope(std::string& out, const std::string& name, const ScopeLists& lists) {
  for (const auto& value : lists.allow) out += name + " allow " + core::to_compact_json(value) + "\n";
  for (const auto& value : lists.deny) out += name + " deny " + core::to_compact_json(value) + "\n";
}

}  // namespace

std::optional<std::vector<CommandGrant>> CompiledAccessControl::resolve_command_access(
    std::string_view key, const CallSource& source) const {
  // A serving deny wins over every allow.
  if (auto denied = denied_commands.find(std::string(key)); denied != denied_commands.end())
    if (std::ranges::any_of(denied->second, [&](const CommandGrant& g) { return grant_serves(g, source); }))
      return std::nullopt;
  auto allowed = allowed_commands.find(std::string(key));
  if (allowed == allowed_commands.end()) return std::nullopt;
  std::vector<CommandGrant> selected;
  for (const auto& grant : allowed->second)
    if (grant_serves(grant, source)) selected.push_back(grant);
  // Allow grants exist, but none serves this page or window, so the call is refused.
  if (selected.empty()) return std::nullopt;
  return selected;
}

const ScopeLists* CompiledAccessControl::command_scope_lists(std::uint64_t id) const {
  auto it = command_scopes.find(id);
  return it == command_scopes.end() ? nullptr : &it->second;
}

const ScopeLists* CompiledAccessControl::global_scope_lists(std::string_view plugin) const {
  auto it = global_scopes.find(std::string(plugin));
  return it == global_scopes.end() ? nullptr : &it->second;
}

std::string_view current_platform() { return "linux"; }

std::expected<CompiledAccessControl, std::string> resolve_access_control(PermissionManifests manifests,
                                                                         const std::vector<Capability>& capabilities,
                                                                         std::string_view platform) {
  CompiledAccessControl tables;
  tables.manifests = std::move(manifests);
  Resolver resolver(tables, platform);
  // Entries resolve in capability and entry order, which fixes the scope ids; the first failing
  // entry ends the whole build.
  for (const auto& capability : capabilities)
    for (const auto& entry : capability.permissions)
      if (auto done = resolver.grant(capability, entry); !done) return std::unexpected(done.error());
  return tables;
}

CompiledAccessControl build_access_control() {
  auto tables = resolve_access_control(build_permission_manifests(), {default_capability()}, current_platform());
  // The capability and manifests are constants: a failure here is a broken build.
  if (!tables) throw std::logic_error("the access-control tables do not resolve: " + tables.error());
  return std::move(*tables);
}

namespace {
std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }
}  // namespace

std::expected<std::vector<CommandGrant>, std::string> admit_call(const CompiledAccessControl& tables,
                                                                 std::string_view command, const CallSource& source) {
  const bool own_command = !command.starts_with("plugin:");
  // Own commands serve the main window's page: no page in a popup calls one,
  // and a popup showing the application's own page must not act as the main
  // window (take its pending project paths, read its saved credentials).
  if (own_command && source.webview_label != kMainWindowLabel) return std::unexpected(refusal(command));
  // Plugin commands and remote calls always need a grant; a local main-window call to an own
  // command needs one only when has_app_manifest holds, and otherwise it is admitted with an empty
  // list.
  bool required = !own_command || !source.local || tables.has_app_manifest();
  if (!required) return std::vector<CommandGrant>{};
  auto grants = tables.resolve_command_access(command, source);
  if (!grants) return std::unexpected(refusal(command));
  return std::move(*grants);
}

std::string print_access_control(const CompiledAccessControl& tables) {
  std::string out;
  // The dump lists allowed grants, denied grants, command scopes, global scopes, then the
  // app-manifest flag.
  print_grants(out, "allowed-commands", tables.allowed_commands);
  print_grants(out, "denied-commands", tables.denied_commands);
  for (const auto& [id, lists] : tables.command_scopes) print_scope(out, "command-scope " + std::to_string(id), lists);
  for (const auto& [plugin, lists] : tables.global_scopes) print_scope(out, "global-scope " + plugin, lists);
  out += std::string("app-manifest ") + (tables.app_manifest ? "true" : "false") + "\n";
  return out;
}

}  // namespace quillmor::config
