#include "core/random.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "core/crypto.h"

namespace quillmor::core {
namespace {

void fill_random(std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const std::size_t chunk = n < INT_MAX ? n : INT_MAX;
    if (RAND_bytes(data, static_cast<int>(chunk)) != 1) {
      std::fputs("quillmor: secure random generator failed\n", stderr);
      std::abort();
    }
    data += chunk;
    n -= chunk;
  }
}

}  // namespace

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out.data(), n);
  return out;
}

std::string random_hex(std::size_t n_bytes) { return hex_lower(random_bytes(n_bytes)); }

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = hex_lower(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

}  // namespace quillmor::core
