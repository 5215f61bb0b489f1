#include "shell/asset_scope.h"

#include <algorithm>

namespace quillmor::shell {

namespace {
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : canonical;
}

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

void AssetScope::allow_file(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  entries_.push_back({resolved(file), false, false});
}

void AssetScope::allow_directory(const std::filesystem::path& directory, bool recursive) {
  std::lock_guard lock(mutex_);
  entries_.push_back({resolved(directory), true, recursive});
}

bool AssetScope::allows(std::string_view path) const {
  if (!path.starts_with('/') || has_parent_step(path)) return false;
  // Resolve links first, so a link inside an allowed folder cannot lead out of it.
  std::error_code error;
  auto target = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) return false;
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(entries_, [&](const Entry& entry) {
    if (!entry.directory) return target == entry.path;
    auto parent = target.parent_path();
    if (!entry.recursive) return parent == entry.path;
    auto [end, _] = std::ranges::mismatch(entry.path, target);
    return end == entry.path.end() && target != entry.path;
  });
}

}  // namespace quillmor::shell
