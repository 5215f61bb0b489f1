#pragma once
// The one ceiling on a local file read for the page, on every route (the
// local-file commands, the file-system plugin, the local-file scheme): a
// larger file cannot be loaded by the page anyway, and reading it would only
// take the memory it needs (a sparse file costs nothing on disk) first.
#include <cstdint>
#include <string>

namespace quillmor::core {

inline constexpr std::uint64_t kMaxLocalFileBytes = std::uint64_t{1} << 30;

// A size limit as a message states it: "1 GiB", else in bytes.
std::string size_limit_text(std::uint64_t limit);

// "the file is N bytes, more than the 1 GiB limit".
std::string too_large_text(std::uint64_t size, std::uint64_t limit = kMaxLocalFileBytes);

}  // namespace quillmor::core
