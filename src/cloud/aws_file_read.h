#pragma once
// Reading the AWS files (configuration, credentials, SSO cache, tokens)
// whole, within a size limit.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cloud/aws_ini.h"
#include "core/small_file.h"

namespace quillmor::cloud {

// The largest AWS file read: these are a few KiB; a larger one is refused
// before it fills memory.
inline constexpr std::size_t kAwsFileLimit = 16 * 1024 * 1024;

// The whole file's bytes, or why it was not read. Only a regular file of at
// most kAwsFileLimit bytes is read; opening it never waits on a FIFO.
std::expected<std::string, core::SmallFileFailure> read_aws_file(const std::filesystem::path& path);

// The same with the failure's text ("not a regular file", "the file is
// larger than 16 MiB", or the system's text).
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// A file that is there but was refused for what it is: not a regular file
// (a FIFO, a device) or over the limit. Such a file is reported as it is,
// never taken for a missing or empty one.
bool is_refused_file(const core::SmallFileFailure& failure);

// "Could not read the {what} {path}: {why}".
std::string refused_file_message(std::string_view what, const std::filesystem::path& path,
                                 const core::SmallFileFailure& failure);

// The config or credentials file (`what` names it) for resolving a profile:
// missing, unreadable or not UTF-8, it reads as empty like parse_aws_ini;
// refused, it fails with refused_file_message; a header without its "]"
// fails as in parse_aws_ini.
std::expected<AwsIniFile, std::string> read_aws_ini_file(const std::filesystem::path& path, std::string_view what);

}  // namespace quillmor::cloud
