#pragma once
// Reading the AWS files (configuration, credentials, SSO cache, tokens)
// whole, within a size limit.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace quillmor::cloud {

// The largest AWS file read: these are a few KiB; a larger one is refused
// before it fills memory.
inline constexpr std::size_t kAwsFileLimit = 16 * 1024 * 1024;

// The whole file's bytes, or the system's error text. Only a regular file of
// at most kAwsFileLimit bytes is read ("not a regular file", "the file is
// larger than 16 MiB"); opening it never waits on a FIFO.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace quillmor::cloud
