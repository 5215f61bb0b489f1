#pragma once
// One-shot brotli compression of a file's bytes into one complete stream.
#include <expected>
#include <string>

#include "core/bytes.h"

namespace quillmor::asset_packer {

// Quality 0-11, window 10-24 bits. The output depends only on the input and
// the two settings.
std::expected<core::Bytes, std::string> brotli_encode(core::ByteView data, int quality, int window_bits);

}  // namespace quillmor::asset_packer
