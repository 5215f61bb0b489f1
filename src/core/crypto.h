// Hashes, HMAC and comparisons for integrity checks and signed tokens.
// The digests cannot fail for in-memory input; should the library fail
// anyway the process aborts rather than return a wrong digest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace quillmor::core {

std::array<std::uint8_t, 20> sha1(ByteView data);
std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(ByteView bytes);

// Equal contents, compared in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace quillmor::core
