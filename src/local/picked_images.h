#pragma once
// Image files the user picked during this run. Each pick can be read once.
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quillmor::local {

// Members compare part by part: repeated separators, a trailing separator and
// interior "." parts do not count; ".." parts and letter case do.
std::string path_member_key(std::string_view path);

struct SelectedImagePaths {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::SelectedImagePaths";
  std::mutex mutex;
  std::unordered_set<std::string> paths;  // keyed by path_member_key

  void insert(std::string_view path) { paths.insert(path_member_key(path)); }
  // Removes the member and answers whether it was there.
  bool take(std::string_view path) { return paths.erase(path_member_key(path)) > 0; }
};

}  // namespace quillmor::local
