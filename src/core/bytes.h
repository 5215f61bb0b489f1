// Byte buffers shared by the core components: an owning vector and a
// read-only view, plus a view over the bytes of a string.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quillmor::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of `text`, without copying; valid as long as `text` is.
inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quillmor::core
