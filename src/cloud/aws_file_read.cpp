#include "cloud/aws_file_read.h"

#include "core/small_file.h"

namespace quillmor::cloud {

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = core::read_small_file(path.string(), kAwsFileLimit);
  if (!bytes) return std::unexpected(bytes.error().text());
  return std::move(*bytes);
}

}  // namespace quillmor::cloud
