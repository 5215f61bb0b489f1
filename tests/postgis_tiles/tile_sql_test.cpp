// The tile SQL a plan carries for each kind of source, the numbers written
// into it, the extent query's clamp and the clip box made from an extent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "postgis_tiles/source_plan.h"

namespace quillmor::postgis_tiles {
namespace {

TileSqlParts parts(std::int32_t srid, bool from_default, std::optional<ClipBox> clip) {
  TileSqlParts p;
  p.table_ref = "\"s\".\"Roads \"\"A\"\"\"";
  p.geometry_column = "\"geom\"";
  p.layer_literal = "'Roads \"A\"'";
  p.column_names = {"\"id\"", "\"name\""};
  p.feature_id_literal = "'id'";
  p.srid = srid;
  p.srid_from_default = from_default;
  p.clip = clip;
  return p;
}

const std::string kHead =
    "SELECT ST_AsMVT(tile.*, 'Roads \"A\"', 4096, '__quillmor_mvt_geom', 'id') FROM (SELECT __quillmor_src.\"id\", "
    "__quillmor_src.\"name\", ST_AsMVTGeom(ST_Transform(ST_CurveToLine(";
const std::string kTail = ") AS tile WHERE __quillmor_mvt_geom IS NOT NULL";
// A transformed filter without a clip box is first cut to the world: east and
// west to the square, north and south to a zoom 0 tile's buffer.
const std::string kWorldCut =
    "ST_Intersection(ST_Expand(ST_TileEnvelope($1, $2, $3), $4), ST_MakeEnvelope(-20037508.342789244, "
    "-20673464.41812191, 20037508.342789244, 20673464.41812191, 3857))";

TEST(TileSql, PlainFilterForEachSridSource) {
  EXPECT_EQ(assemble_tile_sql(parts(3857, false, ClipBox{0, 0, 1000, 1000})),
            kHead + "__quillmor_src.\"geom\"::geometry), 3857), ST_TileEnvelope($1, $2, $3), 4096, 64, true) AS "
                    "__quillmor_mvt_geom FROM \"s\".\"Roads \"\"A\"\"\" AS __quillmor_src WHERE __quillmor_src.\"geom\" && "
                    "ST_Expand(ST_TileEnvelope($1, $2, $3), $4)" + kTail);
  EXPECT_EQ(assemble_tile_sql(parts(4326, false, std::nullopt)),
            kHead + "__quillmor_src.\"geom\"::geometry), 3857), ST_TileEnvelope($1, $2, $3), 4096, 64, true) AS "
                    "__quillmor_mvt_geom FROM \"s\".\"Roads \"\"A\"\"\" AS __quillmor_src WHERE __quillmor_src.\"geom\" && "
                    "ST_Transform(" + kWorldCut + ", 4326)" + kTail);
  EXPECT_EQ(assemble_tile_sql(parts(2056, true, std::nullopt)),
            kHead + "ST_SetSRID(__quillmor_src.\"geom\"::geometry, 2056)), 3857), ST_TileEnvelope($1, $2, $3), 4096, 64, "
                    "true) AS __quillmor_mvt_geom FROM \"s\".\"Roads \"\"A\"\"\" AS __quillmor_src WHERE "
                    "__quillmor_src.\"geom\" && ST_SetSRID(ST_Transform(" + kWorldCut + ", 2056), 0)" + kTail);
}

TEST(TileSql, ClippedFilterMeetsTheClipBoxFirst) {
  const std::string clip_from =
      " FROM \"s\".\"Roads \"\"A\"\"\" AS __quillmor_src, (SELECT {X} AS f FROM (SELECT "
      "ST_Intersection(ST_Expand(ST_TileEnvelope($1, $2, $3), $4), ST_MakeEnvelope(-1000, -20037508.342789244, "
      "12.5, 1000, 3857)) AS c) AS __quillmor_clip WHERE NOT ST_IsEmpty(c)) AS __quillmor_filter WHERE "
      "__quillmor_src.\"geom\" && __quillmor_filter.f";
  const std::string segmented =
      "ST_Segmentize(c, GREATEST(ST_XMax(c) - ST_XMin(c), ST_YMax(c) - ST_YMin(c)) / 16 + 1)";
  auto with = [&](const std::string& x) {
    std::string from = clip_from;
    from.replace(from.find("{X}"), 3, x);
    return from;
  };
  ClipBox box{-1000, -20037508.342789244, 12.5, 1000};
  EXPECT_EQ(assemble_tile_sql(parts(4326, false, box)),
            kHead + "__quillmor_src.\"geom\"::geometry), 3857), ST_TileEnvelope($1, $2, $3), 4096, 64, true) AS "
                    "__quillmor_mvt_geom" + with("ST_Transform(" + segmented + ", 4326)") + kTail);
  EXPECT_EQ(assemble_tile_sql(parts(2056, true, box)),
            kHead + "ST_SetSRID(__quillmor_src.\"geom\"::geometry, 2056)), 3857), ST_TileEnvelope($1, $2, $3), 4096, 64, "
                    "true) AS __quillmor_mvt_geom" + with("ST_SetSRID(ST_Transform(" + segmented + ", 2056), 0)") + kTail);
}

TEST(TileSql, NoFeatureIdArgumentWithoutAQualifyingKey) {
  auto p = parts(3857, false, std::nullopt);
  p.feature_id_literal.reset();
  p.column_names.clear();
  EXPECT_TRUE(assemble_tile_sql(p).starts_with(
      "SELECT ST_AsMVT(tile.*, 'Roads \"A\"', 4096, '__quillmor_mvt_geom') FROM (SELECT ST_AsMVTGeom("));
}

TEST(TileSql, TheGeometryAliasNamesNoSelectedColumn) {
  auto p = parts(3857, false, std::nullopt);
  p.column_names = {"\"__quillmor_mvt_geom\"", "\"tile\"", "\"__quillmor_mvt_geom_1\""};
  std::string sql = assemble_tile_sql(p);
  EXPECT_TRUE(sql.starts_with("SELECT ST_AsMVT(tile.*, 'Roads \"A\"', 4096, '__quillmor_mvt_geom_2', 'id') FROM "
                              "(SELECT __quillmor_src.\"__quillmor_mvt_geom\", __quillmor_src.\"tile\", "))
      << sql;
  EXPECT_TRUE(sql.ends_with(") AS tile WHERE __quillmor_mvt_geom_2 IS NOT NULL")) << sql;
}

TEST(TileSql, RowsInSeveralSridsAreFilteredAndTransformedEachByItsOwn) {
  auto p = parts(0, false, ClipBox{0, 0, 1, 1});
  p.row_srids = {{3857, std::nullopt}, {4326, std::nullopt}};
  const std::string srid = "ST_SRID(__quillmor_src.\"geom\"::geometry)";
  EXPECT_EQ(assemble_tile_sql(p),
            kHead + "__quillmor_src.\"geom\"::geometry), 3857), ST_TileEnvelope($1, $2, $3), 4096, 64, true) AS "
                    "__quillmor_mvt_geom FROM \"s\".\"Roads \"\"A\"\"\" AS __quillmor_src WHERE ((" + srid +
                    " = 3857 AND __quillmor_src.\"geom\" && ST_Expand(ST_TileEnvelope($1, $2, $3), $4)) OR (" + srid +
                    " = 4326 AND __quillmor_src.\"geom\" && ST_Transform(" + kWorldCut + ", 4326)))" + kTail);
  // Rows without an SRID take the default.
  p = parts(2056, true, std::nullopt);
  p.row_srids = {{0, std::nullopt}, {4326, std::nullopt}};
  std::string sql = assemble_tile_sql(p);
  EXPECT_NE(sql.find("ST_AsMVTGeom(ST_Transform(ST_CurveToLine(ST_SetSRID(__quillmor_src.\"geom\"::geometry, CASE "
                     "ST_SRID(__quillmor_src.\"geom\"::geometry) WHEN 0 THEN 2056 ELSE "
                     "ST_SRID(__quillmor_src.\"geom\"::geometry) END)), 3857)"),
            std::string::npos)
      << sql;
  EXPECT_NE(sql.find("(" + srid + " = 0 AND __quillmor_src.\"geom\" && ST_SetSRID(ST_Transform(" + kWorldCut +
                     ", 2056), 0))"),
            std::string::npos)
      << sql;
  // An SRID whose rows have a clip box gets the tile's box cut to it first.
  p.row_srids = {{0, std::nullopt}, {2056, ClipBox{0, 0, 10, 10}}};
  sql = assemble_tile_sql(p);
  EXPECT_NE(sql.find("(" + srid + " = 2056 AND __quillmor_src.\"geom\" && (SELECT ST_Transform(ST_Segmentize(c, "
                     "GREATEST(ST_XMax(c) - ST_XMin(c), ST_YMax(c) - ST_YMin(c)) / 16 + 1), 2056) FROM (SELECT "
                     "ST_Intersection(ST_Expand(ST_TileEnvelope($1, $2, $3), $4), ST_MakeEnvelope(0, 0, 10, 10, 3857)) "
                     "AS c) AS __quillmor_clip WHERE NOT ST_IsEmpty(c))))"),
            std::string::npos)
      << sql;
}

TEST(TileSql, NumbersAreShortestWithoutExponent) {
  EXPECT_EQ(sql_number(1000), "1000");
  EXPECT_EQ(sql_number(-20037508.342789244), "-20037508.342789244");
  EXPECT_EQ(sql_number(12.5), "12.5");
  EXPECT_EQ(sql_number(1e-7), "0.0000001");
}

TEST(ExtentSql, ClampsLatitudeOnlyForWgs84) {
  EXPECT_NE(extent_sql("x", 4326).find("SELECT ST_ClipByBox2D(e, ST_MakeEnvelope(-180, -85.53, 180, 85.53, 4326)) AS g"),
            std::string::npos);
  EXPECT_NE(extent_sql("x", 3857).find("SELECT e AS g FROM"), std::string::npos);
  EXPECT_NE(extent_sql("(SELECT ST_Extent(\"g\"::geometry) FROM \"s\".\"t\")::geometry", 2056)
                .find("FROM (SELECT (SELECT ST_Extent(\"g\"::geometry) FROM \"s\".\"t\")::geometry AS x) AS raw"),
            std::string::npos);
}

TEST(ClipBox, PadsClampsAndRefusesNonFiniteCorners) {
  EXPECT_EQ(clip_box_from_extent({5, 5, 5, 5}), (ClipBox{-5, -5, 15, 15}));
  EXPECT_EQ(clip_box_from_extent({0, 0, 10000, 2000}), (ClipBox{-100, -100, 10100, 2100}));
  const double pad = (20037508.342789244 * 2) * 0.01;
  EXPECT_EQ(clip_box_from_extent({-20037508.342789244, -1, 20037508.342789244, 1}),
            (ClipBox{-20037508.342789244, -1 - pad, 20037508.342789244, 1 + pad}));
  // North and south a box reaches beyond the square as far as a zoom 0
  // tile's buffer draws.
  EXPECT_EQ(clip_box_from_extent({0, 20600000, 10, 20700000}), (ClipBox{-1000, 20599000, 1010, 20673464.41812191}));
  EXPECT_EQ(clip_box_from_extent({-20037508.342789244, -20700000, 20037508.342789244, -20600000}),
            (ClipBox{-20037508.342789244, -20673464.41812191, 20037508.342789244, -20600000 + pad}));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(clip_box_from_extent({0, 0, inf, 1}).has_value());
  EXPECT_FALSE(clip_box_from_extent({std::nan(""), 0, 1, 1}).has_value());
}

}  // namespace
}  // namespace quillmor::postgis_tiles
