#pragma once
// Reading a whole file into memory, with the operating system's error number
// on failure (for core::os_error_text).
#include <expected>
#include <string>

#include "core/bytes.h"

namespace quillmor::local {

std::expected<core::Bytes, int> read_whole_file(const std::string& path);

}  // namespace quillmor::local
