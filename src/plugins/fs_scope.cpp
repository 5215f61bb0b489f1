/*
 * Turns the "fs" allow and deny lists of the access-control tables into glob patterns and checks
 * page paths against them. seed_fs_scope copies the global lists into the plugin's scope once.
 * admit_fs_path resolves a requested path and pools the patterns of every command scope the call
 * carries. It then applies one rule, where denial beats permission, to the resolved path and,
 * separately, to the named entry whose folder alone is resolved.
 */
#include "plugins/fs_scope.h"

#include <algorithm>

#include "config/access_control.h"
#include "config/glob_pattern.h"
#include "plugins/base_directories.h"

namespace quillmor::plugins {

namespace {
// The path patterns of a scope list; a value that is not {"path": text} fails.
std::expected<std::vector<std::string>, std::string> path_patterns(shell::App& app,
                                                                  const std::vector<core::Json>& values) {
  std::vector<std::string> patterns;
  for (const auto& value : values) {
    // The first malformed value fails the whole list, and patterns gathered before it are dropped.
    if (!value.is_object() || !value.contains("path") || !value["path"].is_string())
      return std::unexpected("error deserializing scope: " + core::to_compact_json(value));
    auto expanded = expand_scope_pattern(app, value["path"].get<std::string>());
    // A base folder this platform lacks contributes nothing.
    if (expanded) patterns.push_back(std::move(*expanded));
  }
  return patterns;
}

bool any_match(const std::vector<std::string>& patterns, const std::string& path) {
  // Each pattern is compiled anew on every check; an empty list matches nothing.
  return std::ranges::any_of(patterns, [&](const std::string& p) { return config::GlobPattern(p).matches(path); });
}
}  // namespace

std::expected<void, std::string> seed_fs_scope(shell::App& app) {
  const auto& tables = app.context().access_control;
  const auto* global = tables ? tables->global_scope_lists("fs") : nullptr;
  if (!global) return {};
  // Both lists are parsed before anything is added, so one malformed entry leaves the scope
  // untouched.
  auto allow = path_patterns(app, global->allow);
  if (!allow) return std::unexpected(allow.error());
  auto deny = path_patterns(app, global->deny);
  if (!deny) return std::unexpected(deny.error());
  for (auto& pattern : *allow) app.fs_scope().allow_fixed(std::move(pattern));
  for (auto& pattern : *deny) app.fs_scope().forbid_fixed(std::move(pattern));
  return {};
}

std::expected<AdmittedPath, std::string> admit_fs_path(shell::App& app, const std::vector<std::uint64_t>& scope_ids,
                                                      std::string_view path) {
  auto forbidden = [&] { return std::unexpected("forbidden path: " + std::string(path)); };
  auto resolved = shell::AssetScope::resolve(path);
  // A path that cannot be resolved is refused with the same message as one outside the scope.
  if (!resolved) return forbidden();
  auto identity = core::identity_of(*resolved);
  std::vector<std::string> allow, deny;
  const auto& tables = app.context().access_control;
  // A single id absent from the tables fails the call rather than being skipped; with no ids, only
  // the plugin's scope decides.
  for (auto id : scope_ids) {
    const auto* lists = tables ? tables->command_scope_lists(id) : nullptr;
    if (!lists) return std::unexpected("missing command scope for key " + std::to_string(id));
    auto allowed = path_patterns(app, lists->allow);
    if (!allowed) return std::unexpected(allowed.error());
    auto denied = path_patterns(app, lists->deny);
    if (!denied) return std::unexpected(denied.error());
    allow.insert(allow.end(), allowed->begin(), allowed->end());
    deny.insert(deny.end(), denied->begin(), denied->end());
  }
  auto admits = [&](const std::string& candidate) {
    // A deny pattern or a forbidden entry wins even when an allow pattern also matches.
    if (any_match(deny, candidate) || app.fs_scope().forbids(candidate)) return false;
    return any_match(allow, candidate) || app.fs_scope().allows(candidate);
  };
  if (!admits(*resolved)) return forbidden();
  auto normal = std::filesystem::path(path).lexically_normal();
  // The named entry itself: its folder resolved, its last component not.
  std::string entry = *resolved;
  // A trailing separator leaves no filename: "/a/b/" normalises to "/a/b/", so its parent "/a/b"
  // is the named entry. For the root "/", no filename is found, and the entry stays the resolved
  // path.
  auto named = normal.has_filename() ? normal : normal.parent_path();
  if (named.has_filename() && named != named.root_path()) {
    auto folder = shell::AssetScope::resolve(named.parent_path().string());
    // A folder resolving to "/" gets an empty prefix, so "/tmp" becomes "/tmp", not "//tmp". If
    // the folder cannot be resolved, the entry stays the resolved path.
    if (folder) entry = (*folder == "/" ? "" : *folder) + "/" + named.filename().string();
  }
  // An entry equal to the resolved path was already admitted; otherwise it must pass the same test
  // on its own, e.g. "/data/link" pointing to "/other/x".
  bool entry_admitted = entry == *resolved || admits(entry);
  return AdmittedPath{std::string(path), std::move(normal), *resolved, identity, std::move(entry), entry_admitted};
}

}  // namespace quillmor::plugins
