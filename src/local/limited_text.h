#pragma once
// Reading a whole text from a file or a decompressing stream, bounded: at most
// the limit plus one byte is ever read, so an oversized file or a zip bomb is
// refused without being read whole, and memory grows with what was read, never
// with a size the source claims.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/open_checked.h"

namespace quillmor::local {

// The largest plugin text (manifest, entry script, style sheet), and the
// largest file a plugin may read under the deployment policy, in MiB.
inline constexpr std::uint64_t FILE_SIZE_LIMIT_MB = 50;
inline constexpr std::size_t FILE_SIZE_LIMIT_BYTES = FILE_SIZE_LIMIT_MB * 1024 * 1024;

// The reader's error text for bytes that are not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

enum class TextReadFailure {
  Unreadable,  // the source failed, or its bytes are not UTF-8 (also when the cut splits a character)
  TooLarge,    // more than the limit
};

struct TextReadError {
  TextReadFailure failure;
  std::string detail;  // the source's error text, or kNotUtf8
};

// Fills `into` with up to `room` bytes; 0 at the end of the source.
using ChunkReader = std::function<std::expected<std::size_t, std::string>(char* into, std::size_t room)>;

// Reads until the end or until limit + 1 bytes; none means no limit.
std::expected<std::string, TextReadError> read_text(const ChunkReader& read, std::optional<std::size_t> limit);

// The same over an open file descriptor, whose errors read as
// core::os_error_text.
std::expected<std::string, TextReadError> read_text_fd(int fd, std::optional<std::size_t> limit);

// Opens `path` for reading without following a link in its last component
// when `no_follow` is set, without blocking on a pipe, and closed on exec.
// Answers the descriptor or the errno.
std::expected<int, int> open_for_reading(const std::string& path, bool no_follow = false);

using core::FileDescriptor;

// Whether the open descriptor is a regular file.
bool is_regular_fd(int fd);

}  // namespace quillmor::local
