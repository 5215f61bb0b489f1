#pragma once
// Martin installed on demand under the application data folder A:
// A/martin/<tag>/<archive name without .tar.gz>/martin. The release archive
// is fetched over HTTPS from the release location in force, held in memory,
// and only its one executable entry is written out, to a temporary file of a
// fixed name that is made executable and renamed into place. Installations
// run one at a time.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "core/bytes.h"
#include "shell/app.h"

namespace quillmor::servers {

struct MartinBinary {
  std::filesystem::path path;
  bool downloaded = false;
};

// The installed executable (downloading and installing it when the file
// system reports nothing at its path), or the failure message.
std::expected<MartinBinary, std::string> ensure_martin_binary(shell::App& app);

// Where the executable lives under the application data folder.
std::filesystem::path martin_install_dir(const std::filesystem::path& app_data);

// The largest executable written out (Martin's is some tens of MiB): an
// entry that states or delivers more is refused before it fills the disk.
inline constexpr std::size_t kMartinSizeLimit = 256 * 1024 * 1024;

// The steps after the download, each a message on failure.
// Writes the first regular-file entry named "martin" (last path component)
// of the gzip-compressed tar `archive` to `temporary`, which must not exist
// yet; links are never followed and no entry name is used as a path.
std::expected<void, std::string> extract_martin_binary(const core::Bytes& archive,
                                                       const std::filesystem::path& temporary);
std::expected<void, std::string> mark_martin_executable(const std::filesystem::path& temporary);
std::expected<void, std::string> install_martin_binary(const std::filesystem::path& temporary,
                                                       const std::filesystem::path& final_path);

}  // namespace quillmor::servers
