#include "local/picked_images.h"

#include <algorithm>

#include "core/file_url.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/text.h"
#include "local/local_paths.h"
#include "local/whole_file.h"

namespace quillmor::local {

std::string path_member_key(std::string_view path) {
  std::string key;
  const bool absolute = path.starts_with('/');
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    // A leading "." is a part (a relative path's start); elsewhere it is not.
    bool keep = !part.empty() && (part != "." || (first && !absolute));
    if (keep) {
      if (!key.empty() || absolute) key += '/';
      key += part;
    }
    first = false;
    start = end + 1;
  }
  if (key.empty() && absolute) key = "/";
  return key;
}

bool has_image_extension(std::string_view path) {
  auto last = last_component(path);
  if (!last) return false;
  // The text after the last "." of the name, also for a name that starts
  // with its only "." (".png").
  auto dot = last->name.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto extension = std::string_view(last->name).substr(dot + 1);
  if (!core::is_valid_utf8(extension)) return false;
  return std::ranges::find(IMAGE_EXTENSIONS, core::ascii_lower(extension)) != IMAGE_EXTENSIONS.end();
}

namespace {

// A dialog entry is a local path or a URL; only "file:" URLs name local files.
std::expected<std::string, std::string> local_path_of_entry(const std::string& entry) {
  auto colon = entry.find(':');
  auto slash = entry.find('/');
  bool is_url = colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash);
  if (!is_url) return entry;
  if (auto path = core::local_path_of_file_url(entry)) return *path;
  return std::unexpected("the URL " + entry + " does not name a local file");
}

}  // namespace

shell::OpenDialog image_dialog() {
  shell::OpenDialog dialog;
  dialog.filters.push_back({"Images", {IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end()}});
  dialog.multiple = true;
  return dialog;
}

std::expected<std::vector<std::string>, std::string> accept_picked_images(
    SelectedImagePaths& selected, const std::optional<std::vector<std::string>>& entries) {
  std::vector<std::string> accepted;
  if (!entries) return accepted;
  for (const auto& entry : *entries) {
    auto path = local_path_of_entry(entry);
    if (!path) return std::unexpected("Could not resolve a selected image path: " + path.error());
    if (has_image_extension(*path)) accepted.push_back(std::move(*path));
  }
  std::lock_guard lock(selected.mutex);
  for (const auto& path : accepted) selected.insert(path);
  return accepted;
}

std::expected<core::Bytes, std::string> read_selected_image(SelectedImagePaths& selected, std::string_view path) {
  {
    std::lock_guard lock(selected.mutex);
    if (core::holds_nul(path) || !selected.take(path)) return std::unexpected(std::string("Refusing to read an image that was not selected"));
  }
  // A FIFO or device would block or never end: only a regular file is read,
  // and no larger one than a local file for the page.
  auto data = read_regular_file(std::string(path));
  if (!data) return std::unexpected("Could not read selected image: " + data.error().text());
  return std::move(*data);
}

}  // namespace quillmor::local
