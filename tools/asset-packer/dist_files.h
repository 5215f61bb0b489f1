#pragma once
// The files of a front-end dist folder, at any depth, with their asset keys:
// "/" + the path below the folder with "/" separators, nothing escaped.
// Hidden files are included; only regular files (or links to them) count.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmor::asset_packer {

struct DistFile {
  std::string key;
  std::filesystem::path path;
};

// Sorted by key in byte order. Fails when the folder is missing, is not a
// folder, cannot be read, or holds no file.
std::expected<std::vector<DistFile>, std::string> list_dist_files(const std::filesystem::path& dist);

}  // namespace quillmor::asset_packer
