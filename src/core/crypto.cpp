#include "core/crypto.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quillmor::core {
namespace {

[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "quillmor: %s failed\n", what);
  std::abort();
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data, const char* what) {
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1 || size != N) {
    crypto_failure(what);
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 20> sha1(ByteView data) { return digest<20>(EVP_sha1(), data, "SHA-1"); }

std::array<std::uint8_t, 32> sha256(ByteView data) {
  return digest<32>(EVP_sha256(), data, "SHA-256");
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  // HMAC hashes keys longer than a block; doing it here first keeps the
  // length within the int that OpenSSL takes, with the same result.
  if (key.size() > INT_MAX) return hmac_sha256(sha256(key), data);
  // An empty span may carry a null pointer, which HMAC takes as "no key".
  static constexpr std::uint8_t no_bytes[1] = {0};
  const std::uint8_t* key_ptr = key.empty() ? no_bytes : key.data();
  const std::uint8_t* data_ptr = data.empty() ? no_bytes : data.data();
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data_ptr, data.size(), out.data(),
           &size) == nullptr ||
      size != out.size()) {
    crypto_failure("HMAC-SHA-256");
  }
  return out;
}

std::string hex_lower(ByteView bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  // The length is returned explicitly: libstdc++ 12 may pass the grown
  // capacity as the callback's size argument.
  out.resize_and_overwrite(bytes.size() * 2, [&](char* p, std::size_t) {
    for (const std::uint8_t b : bytes) {
      *p++ = digits[b >> 4];
      *p++ = digits[b & 15];
    }
    return bytes.size() * 2;
  });
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmor::core
