#pragma once
// SipHash-1-3 with its 128-bit output: one compression round per 8-byte word
// and three finalization rounds per output half. The embedded asset table
// hashes its keys with it; the result is stable across platforms and builds.
#include <cstdint>

#include "core/bytes.h"

namespace quillmor::assets {

struct SipHash128 {
  std::uint64_t h1 = 0;  // first 64-bit half of the output (bytes 0-7, little-endian)
  std::uint64_t h2 = 0;  // second half (bytes 8-15)
  friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

// The hash of `data` under the key words k0 (key bytes 0-7, little-endian) and k1 (bytes 8-15).
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, core::ByteView data) noexcept;

}  // namespace quillmor::assets
