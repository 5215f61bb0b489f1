// The tile SQL a plan carries for each kind of source, the numbers written
// into it, the extent query and the clip box made from an extent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "postgis_tiles/source_plan.h"

namespace quillmor::postgis_tiles {
namespace {

TileSqlParts parts(std::int32_t srid, bool from_default) {
  TileSqlParts p;
  p.table_ref = "\"s\".\"Roads \"\"A\"\"\"";
  p.geometry_column = "\"geom\"";
  p.layer_literal = "'Roads \"A\"'";
  p.column_names = {"\"id\"", "\"name\""};
  p.feature_id_literal = "'id'";
  p.srid = srid;
  p.srid_from_default = from_default;
  return p;
}

const std::string kHead =
    "SELECT ST_AsMVT(tile.*, 'Roads \"A\"', 4096, '__quillmor_mvt_geom', 'id') FROM (SELECT __quillmor_src.\"id\", "
    "__quillmor_src.\"name\", ST_AsMVTGeom(ST_Transform(ST_CurveToLine(";
const std::string kMiddle =
    "), 3857), ST_TileEnvelope($1, $2, $3), 4096, 64, true) AS __quillmor_mvt_geom FROM \"s\".\"Roads \"\"A\"\"\" AS "
    "__quillmor_src WHERE ";
const std::string kTail = ") AS tile WHERE __quillmor_mvt_geom IS NOT NULL";
const std::string kTile = "ST_Expand(ST_TileEnvelope($1, $2, $3), $4)";
const std::string kGeom = "__quillmor_src.\"geom\"";

// The tile's box in degrees, and the boxes beyond the antimeridian, for
// rows tagged `srid`.
std::string degree_filter(const std::string& srid) {
  auto lon = [](const std::string& c) { return "degrees(" + c + "(" + kTile + ") / 6378137)"; };
  auto lat = [](const std::string& c) { return "degrees(atan(sinh(" + c + "(" + kTile + ") / 6378137)))"; };
  return "(" + kGeom + " && ST_MakeEnvelope(" + lon("ST_XMin") + " - 1e-9, " + lat("ST_YMin") + " - 1e-9, " +
         lon("ST_XMax") + " + 1e-9, " + lat("ST_YMax") + " + 1e-9, " + srid + ") OR " + kGeom +
         " && ST_MakeEnvelope(-1e300, -1e300, -180, 1e300, " + srid + ") OR " + kGeom +
         " && ST_MakeEnvelope(180, -1e300, 1e300, 1e300, " + srid + "))";
}

// Whether every corner of a row's box is a number.
std::string finite(const std::string& geometry) {
  const std::string g = geometry + "::geometry";
  return "GREATEST(abs(ST_XMin(" + g + ")), abs(ST_YMin(" + g + ")), abs(ST_XMax(" + g + ")), abs(ST_YMax(" + g +
         "))) < 'Infinity'::float8";
}

// Rows are transformed, as they are drawn, unless their box is not a number.
std::string transform_filter(const std::string& tagged, const std::string& geometry = kGeom,
                             const std::string& transform = "ST_Transform") {
  return "CASE WHEN " + finite(geometry) + " THEN " + transform + "(ST_CurveToLine(" + tagged + "), 3857) && " +
         kTile + " ELSE false END";
}

TEST(TileSql, FilterForEachSridSource) {
  const std::string own = kGeom + "::geometry";
  struct Case {
    std::int32_t srid;
    bool from_default;
    std::string tagged, filter;
  };
  const std::vector<Case> cases{
      {3857, false, own, kGeom + " && " + kTile + " AND " + finite(kGeom)},
      {3857, true, "ST_SetSRID(" + own + ", 3857)", kGeom + " && ST_SetSRID(" + kTile + ", 0) AND " + finite(kGeom)},
      {4326, false, own, degree_filter("4326") + " AND " + finite(kGeom)},
      {4326, true, "ST_SetSRID(" + own + ", 4326)", degree_filter("0") + " AND " + finite(kGeom)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(assemble_tile_sql(parts(c.srid, c.from_default)), kHead + c.tagged + kMiddle + c.filter + kTail)
        << c.srid << (c.from_default ? " by default" : "");
}

// Rows of any other projection are found through the tile's box brought
// into it (served by the index; no row at all where that box is not
// formed), or through the whole table by their own transform; the guarded
// forms transform with the session's function.
TEST(TileSql, ProjectedRowsAreFoundThroughTheTilesBoxInTheirProjection) {
  const std::string own = kGeom + "::geometry";
  for (bool from_default : {false, true})
    for (auto how : {Transform::Plain, Transform::Guarded}) {
      const std::string transform = how == Transform::Plain ? "ST_Transform" : "pg_temp.quillmor_transform";
      const std::string tagged = from_default ? "ST_SetSRID(" + own + ", 2056)" : own;
      const auto p = parts(2056, from_default);
      std::string sql = assemble_tile_sql(p, how);
      EXPECT_TRUE(sql.starts_with("WITH __quillmor_box AS MATERIALIZED (SELECT CASE WHEN ")) << sql;
      EXPECT_NE(sql.find(transform + "(d, 2056) AS r FROM (SELECT ST_Segmentize(e, GREATEST(ST_XMax(e) - ST_XMin(e), "
                         "ST_YMax(e) - ST_YMin(e)) / 32) AS d"),
                std::string::npos)
          << sql;
      EXPECT_NE(sql.find("ST_FrechetDistance(d, " + transform + "(r, 3857)) <= u THEN"), std::string::npos) << sql;
      EXPECT_NE(sql.find(from_default ? ") / 64), 0) END END AS b" : ") / 64), 2056) END END AS b"),
                std::string::npos)
          << sql;
      EXPECT_TRUE(sql.ends_with(" AS __quillmor_mvt_geom FROM \"s\".\"Roads \"\"A\"\"\" AS __quillmor_src WHERE " +
                                kGeom + " && (SELECT b FROM __quillmor_box) AND " + finite(kGeom) + kTail +
                                " HAVING (SELECT b FROM __quillmor_box) IS NOT NULL"))
          << sql;
      EXPECT_EQ(sql.find(how == Transform::Plain ? "pg_temp." : "ST_Transform("), std::string::npos) << sql;
      const std::string head = kHead.substr(0, kHead.size() - std::string("ST_Transform(ST_CurveToLine(").size());
      EXPECT_EQ(assemble_tile_sql(p, how, TileForm::WholeTable),
                head + transform + "(ST_CurveToLine(" + tagged + kMiddle + transform_filter(tagged, kGeom, transform) +
                    kTail);
    }
  EXPECT_TRUE(reads_through_projected_box(parts(2056, true)));
  EXPECT_FALSE(reads_through_projected_box(parts(4326, false)));
}

TEST(TileSql, NoFeatureIdArgumentWithoutAQualifyingKey) {
  auto p = parts(3857, false);
  p.feature_id_literal.reset();
  p.column_names.clear();
  EXPECT_TRUE(assemble_tile_sql(p).starts_with(
      "SELECT ST_AsMVT(tile.*, 'Roads \"A\"', 4096, '__quillmor_mvt_geom') FROM (SELECT ST_AsMVTGeom("));
}

TEST(TileSql, TheGeometryAliasNamesNoSelectedColumn) {
  auto p = parts(3857, false);
  p.column_names = {"\"__quillmor_mvt_geom\"", "\"tile\"", "\"__quillmor_mvt_geom_1\""};
  std::string sql = assemble_tile_sql(p);
  EXPECT_TRUE(sql.starts_with("SELECT ST_AsMVT(tile.*, 'Roads \"A\"', 4096, '__quillmor_mvt_geom_2', 'id') FROM "
                              "(SELECT __quillmor_src.\"__quillmor_mvt_geom\", __quillmor_src.\"tile\", "))
      << sql;
  EXPECT_TRUE(sql.ends_with(") AS tile WHERE __quillmor_mvt_geom_2 IS NOT NULL")) << sql;
}

TEST(TileSql, RowsInSeveralSridsAreTransformedEachFromItsOwn) {
  auto p = parts(4326, false);
  p.several_srids = true;
  const std::string own = kGeom + "::geometry";
  EXPECT_EQ(assemble_tile_sql(p), kHead + own + kMiddle + transform_filter(own) + kTail);
  EXPECT_EQ(assemble_tile_sql(p, Transform::Guarded),
            kHead.substr(0, kHead.size() - std::string("ST_Transform(ST_CurveToLine(").size()) +
                "pg_temp.quillmor_transform(ST_CurveToLine(" + own + kMiddle +
                transform_filter(own, kGeom, "pg_temp.quillmor_transform") + kTail);
  // Rows without an SRID take the default.
  p = parts(2056, true);
  p.several_srids = true;
  const std::string tagged = "ST_SetSRID(" + own + ", CASE ST_SRID(" + own + ") WHEN 0 THEN 2056 ELSE ST_SRID(" + own +
                             ") END)";
  EXPECT_EQ(assemble_tile_sql(p), kHead + tagged + kMiddle + transform_filter(tagged) + kTail);
}

TEST(TileSql, NumbersAreShortestWithoutExponent) {
  EXPECT_EQ(sql_number(1000), "1000");
  EXPECT_EQ(sql_number(-20037508.342789244), "-20037508.342789244");
  EXPECT_EQ(sql_number(12.5), "12.5");
  EXPECT_EQ(sql_number(1e-7), "0.0000001");
}

TEST(ExtentSql, ReadsTheExtentOnceAndClampsOnlyWgs84) {
  EXPECT_TRUE(extent_sql("x", 3857).starts_with("WITH raw AS MATERIALIZED (SELECT x AS x) SELECT "));
  EXPECT_NE(extent_sql("x", 3857).find("SELECT e AS g FROM"), std::string::npos);
  // Latitudes are cut to what a tile draws; beyond the antimeridian every
  // longitude is taken.
  EXPECT_NE(extent_sql("x", 4326).find("SELECT ST_MakeEnvelope(CASE WHEN ST_XMin(x) < -180 OR ST_XMax(x) > 180 THEN "
                                       "-180 ELSE GREATEST(ST_XMin(e), -180) END, GREATEST(LEAST(ST_YMin(e), 85.53), "
                                       "-85.53), "),
            std::string::npos);
}

TEST(ExtentSql, RowsOfOtherProjectionsAreMeasuredInWebMercator) {
  EXPECT_TRUE(extent_as_rectangle(parts(4326, true)));
  EXPECT_TRUE(extent_as_rectangle(parts(3857, false)));
  EXPECT_EQ(rows_extent_expression(parts(4326, false)),
            "(SELECT ST_Extent(" + kGeom + "::geometry) FROM \"s\".\"Roads \"\"A\"\"\" AS __quillmor_src WHERE " +
                finite(kGeom) + ")::geometry");
  auto several = parts(4326, false);
  several.several_srids = true;
  for (const auto& p : {parts(2056, true), several}) {
    EXPECT_FALSE(extent_as_rectangle(p));
    EXPECT_TRUE(rows_extent_expression(p).starts_with("(SELECT ST_Extent(CASE WHEN " + finite(kGeom) +
                                                      " THEN ST_Transform(ST_CurveToLine("))
        << rows_extent_expression(p);
    EXPECT_TRUE(rows_extent_expression(p, Transform::Guarded)
                    .starts_with("(SELECT ST_Extent(CASE WHEN " + finite(kGeom) +
                                 " THEN pg_temp.quillmor_transform(ST_CurveToLine("))
        << rows_extent_expression(p, Transform::Guarded);
  }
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
