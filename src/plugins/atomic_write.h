#pragma once
// Replacing a file's whole content so that a crash leaves either the old or
// the new content: an exclusive temporary file in the same folder, written,
// synced, given the target's permission bits, renamed over the target, then
// the folder synced. On failure no temporary file is left behind.
#include <expected>
#include <filesystem>
#include <string>

#include "core/bytes.h"

namespace quillmor::plugins {

// The operating system's error number on failure.
std::expected<void, int> write_atomically(const std::filesystem::path& target, core::ByteView data);

// The same for `name` in an open folder (what core::open_parent answers),
// so that no link in the folder's path is followed again.
std::expected<void, int> write_atomically_at(int folder, const std::string& name, core::ByteView data);

}  // namespace quillmor::plugins
