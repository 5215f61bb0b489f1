#pragma once
// The bytes of a stored MBTiles tile as the map wants them: gzip tiles are
// inflated (a failure is an error), zlib tiles are inflated when they can be
// (otherwise kept as stored), anything else is kept as stored. Inflating stops
// at kMaxInflatedTileBytes, so a crafted tile cannot exhaust memory; a stored
// tile is smaller still (kMaxStoredTileBytes: SQLite refuses a larger value).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace quillmor::local {

inline constexpr std::size_t kMaxInflatedTileBytes = 64u << 20;

enum class Wrapping { Gzip, Zlib };

// Inflates one stream; the error is the decoder's text.
std::expected<core::Bytes, std::string> inflate_capped(core::ByteView data, Wrapping wrapping,
                                                       std::size_t limit = kMaxInflatedTileBytes);

// The inflated tile, or none when the stored bytes are the tile as answered.
// The error is the whole "Could not decompress gzip tile: {}" message.
std::expected<std::optional<core::Bytes>, std::string> inflate_tile(core::ByteView stored,
                                                                    std::size_t limit = kMaxInflatedTileBytes);

}  // namespace quillmor::local
