/*
 * Checks siphash13_128 (one compression round, three finalisation rounds, 128-bit output) against
 * two fixed results and against OpenSSL's SIPHASH MAC run with the same settings.
 * openssl_siphash13_128 turns the two 64-bit key halves into OpenSSL's 16-byte key. It then turns
 * the 16-byte result back into SipHash128's two words, little-endian both ways, so the two sides
 * compare directly.
 */
#include "assets/siphash.h"

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace quillmor::assets {
namespace {

// SipHash-1-3-128 as OpenSSL computes it: an implementation independent of ours.
SipHash128 openssl_siphash13_128(std::uint64_t k0, std::uint64_t k1, core::ByteView data) {
  std::array<unsigned char, 16> key{};
  for (int i = 0; i < 8; ++i) {
    // Byte i of k0 becomes key byte i; for example, kK0 gives key bytes 00..07.
    key[static_cast<std::size_t>(i)] = static_cast<unsigned char>(k0 >> (8 * i));
    key[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  // Output size and round counts are passed as parameters so that OpenSSL computes the 1-3,
  // 128-bit variant.
  std::size_t size = 16;
  unsigned c_rounds = 1;
  unsigned d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  std::array<unsigned char, 16> out{};
  std::size_t out_size = 0;
  const bool ok = EVP_MAC_init(context, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(context, data.data(), data.size()) == 1 &&
                  EVP_MAC_final(context, out.data(), &out_size, out.size()) == 1 && out_size == 16;
  // The context and MAC are freed whether or not the steps above succeeded.
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok) << "OpenSSL SipHash failed";
  SipHash128 hash;
  // Each word is rebuilt from its 8 bytes, highest first, so out[0] becomes the low byte of h1 and
  // out[8] the low byte of h2.
  for (int i = 7; i >= 0; --i) {
    hash.h1 = hash.h1 << 8 | out[static_cast<std::size_t>(i)];
    hash.h2 = hash.h2 << 8 | out[static_cast<std::size_t>(8 + i)];
  }
  return hash;
}

core::Bytes counting_bytes(std::size_t n) {
  core::Bytes bytes(n);
  // Bytes count 0, 1, 2, … and wrap after 255.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash13_128, PinnedValues) {
  // Key 00..0f; messages empty and 00..0e (values from OpenSSL's SIPHASH with 1/3 rounds).
  EXPECT_EQ(siphash13_128(kK0, kK1, {}), (SipHash128{0xbea58827b2bc7ee7ULL, 0x013030dd6adb62fdULL}));
  EXPECT_EQ(siphash13_128(kK0, kK1, counting_bytes(15)), (SipHash128{0x6c52bdb205557ec1ULL, 0x09017e1eeccd2129ULL}));
}

TEST(SipHash13_128, MatchesOpenSslForEveryTailLengthAndKeys) {
  const std::pair<std::uint64_t, std::uint64_t> keys[] = {
      {0, 0}, {kK0, kK1}, {0, 0x9e3779b97f4a7c15ULL}, {~0ULL, ~0ULL}, {1, 0}};
  for (const auto& [k0, k1] : keys) {
    // Lengths 0..64 hit every tail length 0..7 over several full 8-byte blocks.
    for (std::size_t length = 0; length <= 64; ++length) {
      const core::Bytes message = counting_bytes(length);
      EXPECT_EQ(siphash13_128(k0, k1, message), openssl_siphash13_128(k0, k1, message))
          << "k0=" << k0 << " k1=" << k1 << " length=" << length;
    }
  }
  // The length enters modulo 256: a long message checks that too.
  const core::Bytes long_message = counting_bytes(1000);
  // 1000 bytes enters as 1000 mod 256 = 232, unlike every length above.
  EXPECT_EQ(siphash13_128(0, 42, long_message), openssl_siphash13_128(0, 42, long_message));
}

}  // namespace
}  // namespace quillmor::assets
