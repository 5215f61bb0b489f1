#pragma once
// Decoding of one complete brotli stream held in memory, as the asset table
// stores each file. The output buffer starts at the stored length and grows;
// input is fed in pieces of at most 4096 bytes and output taken through a
// 4096-byte window, so memory beyond the result stays small and fixed.
#include <expected>
#include <string>

#include "core/bytes.h"

namespace quillmor::assets {

// The decoded bytes, or why the stream is unusable: a decoder error, a stream
// that ends before its last block, or bytes after its end.
std::expected<core::Bytes, std::string> brotli_decode(core::ByteView stream);

}  // namespace quillmor::assets
