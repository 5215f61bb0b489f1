/*
 * Reads AWS files whole through core::read_small_file with kAwsFileLimit. Failures split into
 * refusals (reported with their reason) and system errors (treated as a missing file).
 */
#include "cloud/aws_file_read.h"

#include "core/text.h"

namespace quillmor::cloud {

std::expected<std::string, core::SmallFileFailure> read_aws_file(const std::filesystem::path& path) {
  return core::read_small_file(path.string(), kAwsFileLimit);
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = read_aws_file(path);
  if (!bytes) return std::unexpected(bytes.error().text());
  return std::move(*bytes);
}

// Any failure other than a system error, such as a non-regular file or an oversized one, is a
// refusal.
bool is_refused_file(const core::SmallFileFailure& failure) {
  return failure.kind != core::SmallFileFailure::Kind::System;
}

std::string refused_file_message(std::string_view what, const std::filesystem::path& path,
                                 const core::SmallFileFailure& failure) {
  return "Could not read the " + std::string(what) + " " + path.string() + ": " + failure.text();
}

std::expected<AwsIniFile, std::string> read_aws_ini_file(const std::filesystem::path& path, std::string_view what) {
  auto text = read_aws_file(path);
  // Refusals are checked first. Only a system failure, such as a missing file, or non-UTF-8 text
  // falls through to an empty file.
  if (!text && is_refused_file(text.error())) return std::unexpected(refused_file_message(what, path, text.error()));
  if (!text || !core::is_valid_utf8(*text)) return AwsIniFile{};
  return parse_aws_ini_file_text(path, *text);
}

}  // namespace quillmor::cloud
