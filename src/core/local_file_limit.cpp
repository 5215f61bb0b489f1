/*
 * Formats size limits for messages: an exact nonzero multiple of 2^30 reads in GiB (1073741824 as
 * "1 GiB"), any other value in bytes.
 */
#include "core/local_file_limit.h"

namespace quillmor::core {

std::string size_limit_text(std::uint64_t limit) {
  const auto gib = limit >> 30;
  return gib << 30 == limit && gib > 0 ? std::to_string(gib) + " GiB" : std::to_string(limit) + " bytes";
}

std::string too_large_text(std::uint64_t size, std::uint64_t limit) {
  return "the file is " + std::to_string(size) + " bytes, more than the " + size_limit_text(limit) + " limit";
}

}  // namespace quillmor::core
