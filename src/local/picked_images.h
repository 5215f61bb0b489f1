#pragma once
// Image files the user picked during this run. Each pick can be read once:
// `pick_image_paths` records what the user chose in the native dialog, and
// `read_selected_image` reads a recorded file and forgets it. Picked paths are
// kept as paths, never as patterns, so a name holding glob characters grants
// that one file only.
#include <array>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "shell/dialogs.h"

namespace quillmor::local {

inline constexpr std::array<std::string_view, 8> IMAGE_EXTENSIONS = {"jpg",  "jpeg", "png", "webp",
                                                                     "heic", "heif", "tif", "tiff"};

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

// Whether the last component's extension is one of IMAGE_EXTENSIONS (any case).
bool has_image_extension(std::string_view path);

// The native dialog that picks several images.
shell::OpenDialog image_dialog();

// Records the images among the dialog's entries (paths or "file:" URLs) and
// answers their paths in the dialog's order; none picked (cancelled) is none.
std::expected<std::vector<std::string>, std::string> accept_picked_images(
    SelectedImagePaths& selected, const std::optional<std::vector<std::string>>& entries);

// Reads a picked image once.
std::expected<core::Bytes, std::string> read_selected_image(SelectedImagePaths& selected, std::string_view path);

}  // namespace quillmor::local
