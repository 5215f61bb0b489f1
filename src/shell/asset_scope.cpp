/*
 * Checks paths against the scope's glob lists. A queried path is first resolved to canonical
 * absolute text, then must match an allowed entry and no forbidden one. One mutex guards both
 * lists and the listener. add copies the listener under the lock, calls it after unlocking, and
 * does so only for run-time entries.
 */
#include "shell/asset_scope.h"

#include <algorithm>

#include "core/paths.h"

namespace quillmor::shell {

namespace {
// Entries are always added: if weakly_canonical fails, the path is only normalised lexically.
std::string resolved_entry(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  return (error ? path.lexically_normal() : canonical).string();
}

// Looks for a component that is exactly "..": "/a/../b" and "/a/.." match, "/a/..b" does not; the
// <= bound also checks the last component.
bool has_parent_step(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}
}  // namespace

std::optional<std::string> AssetScope::resolve(std::string_view path) {
  // Unlike entries, a queried path that cannot be resolved is refused, not normalised.
  if (!path.starts_with('/') || has_parent_step(path) || core::holds_nul(path)) return std::nullopt;
  // Links are resolved first, so a link inside an allowed folder cannot lead out of it.
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
  if (error) return std::nullopt;
  auto text = resolved.string();
  // Drops a trailing slash so "/a/b/" and "/a/b" match alike, but keeps a lone "/".
  if (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

void AssetScope::add(std::vector<Entry>& list, std::vector<std::string> patterns, bool fixed) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    for (auto& pattern : patterns) list.push_back({config::GlobPattern(std::move(pattern)), fixed});
    // The listener is copied under the lock and called after it is released, so a listener that
    // calls back into the scope, such as runtime_entries, does not deadlock on the mutex.
    if (!fixed) listener = listener_;
  }
  if (listener) listener();
}

void AssetScope::allow_file(const std::filesystem::path& file) {
  // Escaping makes glob characters in the file's name match only themselves.
  add(allowed_, {config::GlobPattern::escape(resolved_entry(file))}, false);
}

void AssetScope::allow_directory(const std::filesystem::path& directory, bool recursive) {
  auto folder = config::GlobPattern::escape(resolved_entry(directory));
  add(allowed_, {folder, folder + (folder.ends_with('/') ? "" : "/") + (recursive ? "**" : "*")}, false);
}

void AssetScope::allow_pattern(std::string pattern) { add(allowed_, {std::move(pattern)}, false); }
void AssetScope::forbid_pattern(std::string pattern) { add(forbidden_, {std::move(pattern)}, false); }
void AssetScope::allow_fixed(std::string pattern) { add(allowed_, {std::move(pattern)}, true); }
void AssetScope::forbid_fixed(std::string pattern) { add(forbidden_, {std::move(pattern)}, true); }

bool AssetScope::matches(const std::vector<Entry>& list, const std::string& resolved) const {
  return std::ranges::any_of(list, [&](const Entry& entry) { return entry.pattern.matches(resolved); });
}

bool AssetScope::allows(std::string_view path) const {
  auto resolved = resolve(path);
  return resolved && allows_resolved(*resolved);
}

bool AssetScope::allows_resolved(const std::string& resolved) const {
  std::lock_guard lock(mutex_);
  return matches(allowed_, resolved) && !matches(forbidden_, resolved);
}

bool AssetScope::forbids(std::string_view path) const {
  auto resolved = resolve(path);
  // A path that cannot be resolved counts as not forbidden here; allows refuses it separately.
  if (!resolved) return false;
  std::lock_guard lock(mutex_);
  return matches(forbidden_, *resolved);
}

bool AssetScope::forbids_below(std::string_view path) const {
  auto resolved = resolve(path);
  if (!resolved) return false;
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(forbidden_, [&](const Entry& entry) { return entry.pattern.may_match_below(*resolved); });
}

AssetScope::Entries AssetScope::runtime_entries() const {
  std::lock_guard lock(mutex_);
  Entries entries;
  for (const auto& entry : allowed_)
    if (!entry.fixed) entries.allowed.push_back(entry.pattern.text());
  for (const auto& entry : forbidden_)
    if (!entry.fixed) entries.forbidden.push_back(entry.pattern.text());
  return entries;
}

void AssetScope::on_change(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

}  // namespace quillmor::shell
