#include "core/random.h"

#include <set>

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Random, BytesHaveTheAskedLengthAndDiffer) {
  EXPECT_TRUE(random_bytes(0).empty());
  const Bytes a = random_bytes(32);
  const Bytes b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);  // equal by chance with probability 2^-256
}

TEST(Random, BytesUseEveryBitPosition) {
  // Over 4096 random bytes each bit is set about half the time; a stuck bit
  // or an unfilled tail would show.
  const Bytes bytes = random_bytes(4096);
  for (int bit = 0; bit < 8; ++bit) {
    int set = 0;
    for (const auto b : bytes) set += (b >> bit) & 1;
    EXPECT_GT(set, 1500) << bit;
    EXPECT_LT(set, 2600) << bit;
  }
  EXPECT_NE(bytes.back() | bytes[bytes.size() - 2] | bytes[bytes.size() - 3], 0);
}

TEST(Random, HexIsLowerCaseOfDoubleLength) {
  EXPECT_EQ(random_hex(0), "");
  const std::string hex = random_hex(16);
  ASSERT_EQ(hex.size(), 32u);
  for (const char c : hex) EXPECT_TRUE(is_lower_hex(c)) << hex;
  EXPECT_NE(hex, random_hex(16));
}

TEST(Random, UuidV4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-') << id;
      } else {
        EXPECT_TRUE(is_lower_hex(id[p])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace quillmor::core
