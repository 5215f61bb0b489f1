// Stored tiles as the map gets them: gzip inflated, zlib inflated when it is
// one, everything else unchanged; inflating is capped.
#include <gtest/gtest.h>

#include "local/mbtiles_tile_data.h"
#include "support/deflate.h"

namespace quillmor::local {
namespace {

using test_support::deflated;

// The tile as answered: inflated, or the stored bytes.
std::expected<core::Bytes, std::string> decode_tile(const core::Bytes& stored,
                                                    std::size_t limit = kMaxInflatedTileBytes) {
  auto inflated = inflate_tile(stored, limit);
  if (!inflated) return std::unexpected(inflated.error());
  return inflated->value_or(stored);
}

const core::Bytes kTile = [] {
  core::Bytes bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 % 251));
  return bytes;
}();

TEST(DecodeTile, InflatesGzipAndZlibAndKeepsTheRest) {
  EXPECT_EQ(decode_tile(deflated(kTile, true)), kTile);
  EXPECT_EQ(decode_tile(deflated(kTile, false)), kTile);

  const core::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0};
  EXPECT_EQ(decode_tile(png), png);
  const core::Bytes not_zlib = {0x78, 0x00, 0x01, 0x02};  // starts like zlib, is not
  EXPECT_EQ(decode_tile(not_zlib), not_zlib);
  const core::Bytes two = {0x78, 0x9C};  // zlib needs more than two bytes
  EXPECT_EQ(decode_tile(two), two);
  EXPECT_EQ(decode_tile({}), core::Bytes{});
}

TEST(DecodeTile, GzipOfSeveralMembersInflatesWhole) {
  const core::Bytes head(kTile.begin(), kTile.begin() + 3000);
  const core::Bytes tail(kTile.begin() + 3000, kTile.end());
  auto two = deflated(head, true);
  const auto second = deflated(tail, true);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(decode_tile(two), kTile);
  // At the cap too: the first member fills it, the second adds nothing.
  auto with_empty = deflated(kTile, true);
  const auto empty = deflated({}, true);
  with_empty.insert(with_empty.end(), empty.begin(), empty.end());
  EXPECT_EQ(decode_tile(with_empty, kTile.size()), kTile);
  EXPECT_FALSE(decode_tile(two, kTile.size() - 1));
}

TEST(DecodeTile, BrokenGzipIsAnError) {
  auto gzip = deflated(kTile, true);
  auto truncated = core::Bytes(gzip.begin(), gzip.begin() + static_cast<long>(gzip.size() / 2));
  auto result = decode_tile(truncated);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not decompress gzip tile: unexpected end of stream");

  // Flip the bytes of the first deflate block header.
  core::Bytes corrupt(gzip.begin(), gzip.begin() + 10);
  corrupt.push_back(static_cast<std::uint8_t>(~gzip.at(10)));
  corrupt.push_back(static_cast<std::uint8_t>(~gzip.at(11)));
  corrupt.insert(corrupt.end(), gzip.begin() + 12, gzip.end());
  result = decode_tile(corrupt);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Could not decompress gzip tile: ")) << result.error();

  const core::Bytes magic_only = {0x1F, 0x8B};
  EXPECT_FALSE(decode_tile(magic_only));
}

TEST(DecodeTile, InflatingStopsAtTheCap) {
  // Without a limit of its own a tile is held to 64 MiB.
  auto over_default = decode_tile(deflated(core::Bytes((64u << 20) + 1, 0), true));
  ASSERT_FALSE(over_default);
  EXPECT_EQ(over_default.error(), "Could not decompress gzip tile: the inflated tile is larger than 64 MiB");
  // 3 MiB of zeros compress to a few KB; the cap here is 1 MiB.
  const core::Bytes zeros(3u << 20, 0);
  const std::size_t cap = 1u << 20;
  auto gzip_bomb = deflated(zeros, true);
  ASSERT_LT(gzip_bomb.size(), 20'000u);
  auto result = decode_tile(gzip_bomb, cap);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not decompress gzip tile: the inflated tile is larger than 1 MiB");

  // A zlib tile that cannot be inflated within the cap stays as stored.
  auto zlib_bomb = deflated(zeros, false);
  EXPECT_EQ(decode_tile(zlib_bomb, cap), zlib_bomb);

  // Exactly at the cap a tile fits; one byte over, it does not.
  EXPECT_EQ(decode_tile(deflated(kTile, true), kTile.size()), kTile);
  EXPECT_EQ(decode_tile(deflated(kTile, false), kTile.size()), kTile);
  auto over = decode_tile(deflated(kTile, true), kTile.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Could not decompress gzip tile: the inflated tile is larger than 4999 bytes");
}

}  // namespace
}  // namespace quillmor::local
