/*
 * Checks the hashing, HMAC, hex and comparison helpers against known vectors. SHA-1 and SHA-256
 * are run over inputs of up to a million bytes, and HMAC-SHA-256 over the RFC 4231 cases,
 * including keys longer than a block and an empty key and message. Lowercase hex is checked over
 * every byte value and every length, and constant_time_equal over equal, differing and
 * different-length inputs.
 */
#include "core/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

// Makes n copies of byte b, the fill pattern the HMAC keys and data below are built from.
Bytes repeated(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

TEST(Digest, KnownVectors) {
  struct Case {
    std::string input;
    const char* sha1;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The label is cut to 60 characters so that a failure on the million-byte input stays
    // readable.
    EXPECT_EQ(hex_lower(sha1(as_bytes(c.input))), c.sha1) << c.input.substr(0, 60);
    EXPECT_EQ(hex_lower(sha256(as_bytes(c.input))), c.sha256) << c.input.substr(0, 60);
  }
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    Bytes key;
    Bytes data;
    const char* mac;
  };
  // Copies a string's bytes into Bytes so that text keys and messages can sit beside byte
  // patterns.
  const auto text = [](std::string_view s) {
    const ByteView v = as_bytes(s);
    return Bytes(v.begin(), v.end());
  };
  Bytes key_1_to_25;
  // The loop stops at 25, so the uint8_t counter never wraps; the key is bytes 1 through 25.
  for (std::uint8_t i = 1; i <= 25; ++i) key_1_to_25.push_back(i);
  const Case cases[] = {
      {repeated(0x0b, 20), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key_1_to_25, repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeated(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeated(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Empty key and message.
      {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The 131-byte keys are longer than SHA-256's 64-byte block, so they take the path where the key
  // is hashed first.
  for (const auto& c : cases) {
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.mac);
  }
  // Test case 5: truncated output.
  const auto mac5 = hmac_sha256(repeated(0x0c, 20), text("Test With Truncation"));
  // The published value for this case is only the first 16 bytes of the MAC, so only that prefix
  // is compared.
  EXPECT_EQ(hex_lower(ByteView(mac5).first(16)), "a3b6167473100ee06e0c796c2955552b");
}

TEST(HexLower, EveryByte) {
  Bytes all;
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<std::uint8_t>(i));
    // High nibble first, then low: byte 0xab gives "ab".
    expected += "0123456789abcdef"[i >> 4];
    expected += "0123456789abcdef"[i & 15];
  }
  // Every length, so that no size path of the string growth is missed.
  for (std::size_t n = 0; n <= all.size(); ++n) {
    EXPECT_EQ(hex_lower(ByteView(all).first(n)), expected.substr(0, 2 * n)) << n;
  }
}

TEST(ConstantTimeEqual, Cases) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // Lengths that differ must compare unequal. A NUL in the middle must not end the comparison,
  // since "a\0b" and "a\0c" differ only after it.
  const Case cases[] = {
      {"", "", true},          {"abc", "abc", true},        {"abc", "abd", false},
      {"abc", "ab", false},    {"", "a", false},            {"xbc", "abc", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace quillmor::core
