#pragma once
// Folders the user picked, and writes of page data into them.
//
// `pick_download_folder` shows the folder picker and hands the page an opaque
// id ("folder-1", "folder-2", …) for the chosen folder; `write_file_to_folder`
// writes a byte body into that folder, or into one named subfolder of it,
// under a strictly checked name. Every step works through a handle held on
// the picked folder, so neither the name nor a subfolder swapped for a link
// between checks can lead a write outside it; the file appears complete (a
// temporary file, synced, renamed) or not at all.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "net/remote_download.h"
#include "shell/app.h"

namespace quillmor::net {

// The header's value, percent-decoded: "Missing {} header." when it is absent
// or holds a byte other than tab or 32..126, "The {} header is not valid
// UTF-8." when the decoded text is not UTF-8.
std::expected<std::string, std::string> read_required_header(const shell::Headers& headers, std::string_view name);

// The eight characters other systems refuse in names, percent-escaped.
std::string escape_file_name(std::string_view text);
// The escaped name to write under, bidirectional controls made "_", or why
// the name is refused (one reason: longer than 120 characters or 255 bytes).
std::expected<std::string, std::string> validate_file_name(std::string_view text);

struct WrittenFile {
  std::string path;
  std::uint64_t size = 0;
};
// The blocking body of a write: into `folder` or its subfolder `subfolder`.
std::expected<WrittenFile, std::string> write_into_folder(const PickedFolderPlace& folder, std::string_view file_name,
                                                          const std::optional<std::string>& subfolder,
                                                          core::ByteView bytes);

// A picked folder and the id the page names it by.
struct PickedFolder {
  std::string id;
  std::string path;
};

// Remembers the first folder the picker answered (a path or a "file:" URL)
// under a new id; none when the pick was cancelled or chose nothing.
std::expected<std::optional<PickedFolder>, std::string> remember_picked_folder(
    const RemoteDownloads& downloads, const std::optional<std::vector<std::string>>& chosen);

// A write into a picked folder as the page asked for it, its headers and
// body checked: the folder, the file name, the subfolder, the bytes.
struct FolderWrite {
  PickedFolderPlace folder;
  std::string file_name;
  std::optional<std::string> subfolder;
  core::Bytes bytes;
};
std::expected<FolderWrite, std::string> folder_write_of(const RemoteDownloads& downloads,
                                                        const shell::Headers& headers,
                                                        std::variant<core::Json, core::Bytes> body);

}  // namespace quillmor::net
