/*
 * Walks a dist folder at every depth and pairs each regular file with a key built from its path
 * below the folder. The result is sorted so that its order does not depend on directory iteration
 * order.
 */
#include "dist_files.h"

#include <algorithm>
#include <system_error>

namespace quillmor::asset_packer {

std::expected<std::vector<DistFile>, std::string> list_dist_files(const std::filesystem::path& dist) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(dist, ec)) return std::unexpected("the dist folder " + dist.string() + " does not exist");
  if (!fs::is_directory(dist, ec)) return std::unexpected(dist.string() + " is not a folder");

  std::vector<DistFile> files;
  fs::recursive_directory_iterator it(dist, ec), end;
  // Any error ends the loop, including one set by the file-type check below, and is then reported
  // instead of a partial list.
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path relative = it->path().lexically_relative(dist);
    files.push_back({"/" + relative.generic_string(), it->path()});
  }
  if (ec) return std::unexpected("cannot read the dist folder " + dist.string() + ": " + ec.message());
  if (files.empty()) return std::unexpected("the dist folder " + dist.string() + " holds no file");

  std::ranges::sort(files, {}, &DistFile::key);
  return files;
}

}  // namespace quillmor::asset_packer
