// The checks the tile commands make before touching a database, the bounds
// and margin arithmetic, and the order in which a tile request is refused.
#include <gtest/gtest.h>

#include "postgis_tiles/tile_commands.h"

namespace quillmor::postgis_tiles {
namespace {

TEST(DefaultSrid, AcceptsOnlyAPositive32BitInteger) {
  const std::pair<std::optional<std::string>, std::optional<std::int32_t>> accepted[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},     {"  ", std::nullopt},
      {" 4326 ", 4326},             {"+4326", 4326},        {"2147483647", 2147483647},
  };
  for (const auto& [text, srid] : accepted) {
    auto parsed = parse_default_srid(text);
    ASSERT_TRUE(parsed.has_value()) << text.value_or("(none)");
    EXPECT_EQ(*parsed, srid);
  }
  for (std::string text : {"0", "-1", "4326.0", "EPSG:4326", "99999999999", "43 26", "+", "-0", "abc", "2147483648"})
    EXPECT_EQ(parse_default_srid(text).error(), "The default SRID must be a positive integer.") << text;
}

TEST(Bounds, WholeMercatorSquareIsClampedToTheWebMercatorWorld) {
  auto degrees = clip_box_degrees({-20037508.342789244, -20037508.342789244, 20037508.342789244, 20037508.342789244});
  EXPECT_EQ(degrees, (std::array<double, 4>{-180.0, -85.0511287798066, 180.0, 85.0511287798066}));
  // A clip box reaching into the buffer beyond the square is bounded by it.
  EXPECT_EQ(clip_box_degrees({-20037508.342789244, -20673464.41812191, 20037508.342789244, 20673464.41812191}), degrees);
  auto inside = clip_box_degrees({0, 0, 1113194.9079327357, 1118889.9748579594});
  EXPECT_DOUBLE_EQ(inside[2], 10.0);
  EXPECT_NEAR(inside[3], 10.0, 1e-9);
}

// The 64-unit buffer and one unit more: ST_AsMVTGeom keeps a point half a
// unit beyond the buffer, which it snaps onto the buffer's edge.
TEST(TileMargin, IsTheBufferAndOneUnitOfTheZoomLevel) {
  EXPECT_EQ(tile_margin(0), 635956.0753326664);
  for (std::uint32_t z = 1; z <= 30; ++z) EXPECT_EQ(tile_margin(z), tile_margin(z - 1) / 2) << z;
}

TEST(TileCommand, RefusesZoomThenCoordinatesThenSridBeforeAnyPool) {
  auto state = std::make_shared<PostgisTilesState>();
  PostgisTileSourceRequest request{"host=nowhere.invalid", "s", "t", "g", "abc"};
  auto tile = [&](std::uint32_t z, std::uint32_t x, std::uint32_t y) {
    return runtime::block_on(postgis_tiles_tile(state, request, z, x, y));
  };
  EXPECT_EQ(tile(31, 0, 0).error(), "Tile zoom 31 is out of range.");
  EXPECT_EQ(tile(3, 8, 0).error(), "Tile 3/8/0 is out of range.");
  EXPECT_EQ(tile(3, 0, 8).error(), "Tile 3/0/8 is out of range.");
  EXPECT_EQ(tile(30, 1073741823, 1073741823).error(), "The default SRID must be a positive integer.");
  EXPECT_TRUE(state->pools.empty());

  auto listing = runtime::block_on(postgis_tiles_list_sources(state, "host=nowhere.invalid", std::string("abc")));
  EXPECT_EQ(listing.error(), "The default SRID must be a positive integer.");
  auto blank = runtime::block_on(postgis_tiles_list_sources(state, " \t\n", std::nullopt));
  EXPECT_EQ(blank.error(), "Enter a PostgreSQL connection string.");
  EXPECT_TRUE(state->pools.empty());
}

TEST(Disconnect, ForgetsOneTrimmedStringOrEveryPool) {
  PostgisTilesState state;
  for (std::string key : {"a", "b", "c"}) state.pools[key] = std::make_shared<PostgisPoolSlot>();
  postgis_tiles_disconnect(state, "  b ");
  EXPECT_EQ(state.pools.size(), 2u);
  postgis_tiles_disconnect(state, "none");
  EXPECT_EQ(state.pools.size(), 2u);
  postgis_tiles_disconnect(state, std::nullopt);
  EXPECT_TRUE(state.pools.empty());
}

}  // namespace
}  // namespace quillmor::postgis_tiles
