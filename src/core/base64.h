// Base64 per RFC 4648.
//
// Standard alphabet: encoding always pads with "="; decoding demands the
// canonical form (length a multiple of 4, at most two "=" only at the end,
// unused low bits zero) and accepts the empty text.
// URL-safe alphabet ("-" and "_"), as PKCE and tokens use it: never padded;
// decoding refuses "=" and otherwise follows the same rules.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace quillmor::core {

std::string base64_encode(ByteView bytes);
void append_base64(std::string& out, ByteView bytes);
std::expected<Bytes, std::string> base64_decode(std::string_view text);

std::string base64url_encode(ByteView bytes);
std::expected<Bytes, std::string> base64url_decode(std::string_view text);

}  // namespace quillmor::core
