// The tile SQL a plan carries for each kind of source, the numbers written
// into it, the extent query and the clip box made from an extent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "postgis_tiles/foreign_functions.h"
#include "postgis_tiles/source_plan.h"

namespace quillmor::postgis_tiles {
namespace {

TileSqlParts parts(std::int32_t srid, bool from_default) {
  TileSqlParts p;
  p.postgis = "\"gis\"";
  p.table_ref = "\"s\".\"Roads \"\"A\"\"\"";
  p.geometry_column = "\"geom\"";
  p.layer_literal = "'Roads \"A\"'";
  p.column_names = {"\"id\"", "\"name\""};
  p.feature_id_literal = "'id'";
  p.srid = srid;
  p.srid_from_default = from_default;
  p.geographic = srid == 4326 || srid == 4269;
  return p;
}

const std::string G = "\"gis\".";
const std::string kHead = "SELECT " + G + "ST_AsMVT(tile.*, 'Roads \"A\"'::text, 4096, '__quillmor_mvt_geom'::text, "
                          "'id'::text) FROM (SELECT __quillmor_src.\"id\", __quillmor_src.\"name\", " + G +
                          "ST_AsMVTGeom(" + G + "ST_Transform(" + G + "ST_CurveToLine(";
const std::string kMiddle = "), 3857), " + G + "ST_TileEnvelope($1, $2, $3)::" + G +
                            "box2d, 4096, 64, true) AS __quillmor_mvt_geom FROM \"s\".\"Roads \"\"A\"\"\" AS "
                            "__quillmor_src WHERE ";
// Every statement ends its rows' condition with the guard against another
// role's ST_AsMVT.
const std::string kTail = " AND " + foreign_function_guard({"st_asmvt"}) + ") AS tile WHERE __quillmor_mvt_geom IS NOT NULL";
const std::string kTile = G + "ST_Expand(" + G + "ST_TileEnvelope($1, $2, $3), $4)";
const std::string kGeom = "__quillmor_src.\"geom\"";
const std::string kAnd = " OPERATOR(" + G + "&&) ";

std::string edge(const std::string& which, const std::string& of) { return G + which + "((" + of + ")::" + G + "box3d)"; }

// The tile's box in degrees grown by `grow`, and the boxes beyond the
// antimeridian, for rows tagged `srid`.
std::string degree_filter(const std::string& srid, const std::string& grow = "(0.000000001)::float8") {
  auto lon = [](const std::string& c) { return "degrees(" + edge(c, kTile) + " / 6378137)"; };
  auto lat = [](const std::string& c) { return "degrees(atan(sinh(" + edge(c, kTile) + " / 6378137)))"; };
  const std::string envelope = G + "ST_MakeEnvelope(";
  return "(" + kGeom + kAnd + envelope + lon("ST_XMin") + " - " + grow + ", " + lat("ST_YMin") + " - " + grow + ", " +
         lon("ST_XMax") + " + " + grow + ", " + lat("ST_YMax") + " + " + grow + ", " + srid + ") OR " + kGeom + kAnd +
         envelope + "'-1e300'::float8, '-1e300'::float8, (-180)::float8, '1e300'::float8, " + srid + ") OR " + kGeom +
         kAnd + envelope + "(180)::float8, '-1e300'::float8, '1e300'::float8, '1e300'::float8, " + srid + "))";
}

// Whether every corner of a row's box is a number.
std::string finite(const std::string& geometry) {
  const std::string g = geometry + "::" + G + "geometry";
  return "GREATEST(abs(" + edge("ST_XMin", g) + "), abs(" + edge("ST_YMin", g) + "), abs(" + edge("ST_XMax", g) +
         "), abs(" + edge("ST_YMax", g) + ")) < 'Infinity'::float8";
}

// Rows are transformed, as they are drawn, unless their box is not a number.
std::string transform_filter(const std::string& tagged, const std::string& transform = G + "ST_Transform") {
  return "CASE WHEN " + finite(kGeom) + " THEN " + transform + "(" + G + "ST_CurveToLine(" + tagged + "), 3857)" +
         kAnd + kTile + " ELSE false END";
}

TEST(TileSql, FilterForEachSridSource) {
  const std::string own = kGeom + "::" + G + "geometry";
  struct Case {
    std::int32_t srid;
    bool from_default;
    std::string tagged, filter;
  };
  const std::vector<Case> cases{
      {3857, false, own, kGeom + kAnd + kTile + " AND " + finite(kGeom)},
      {3857, true, G + "ST_SetSRID(" + own + ", 3857)",
       kGeom + kAnd + G + "ST_SetSRID(" + kTile + ", 0) AND " + finite(kGeom)},
      {4326, false, own, degree_filter("4326") + " AND " + finite(kGeom)},
      {4326, true, G + "ST_SetSRID(" + own + ", 4326)", degree_filter("0") + " AND " + finite(kGeom)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(assemble_tile_sql(parts(c.srid, c.from_default)), kHead + c.tagged + kMiddle + c.filter + kTail)
        << c.srid << (c.from_default ? " by default" : "");
}

// Longitude/latitude of another datum is filtered as 4326 is, with the
// boxes beyond the antimeridian, its box grown by the datum's shift; where
// the shift is not known, through the whole table.
TEST(TileSql, EveryGeographicSridIsFilteredInDegrees) {
  const std::string own = kGeom + "::" + G + "geometry";
  auto nad83 = parts(4269, false);
  nad83.reach = 0.25;
  EXPECT_EQ(assemble_tile_sql(nad83),
            kHead + own + kMiddle + degree_filter("4269", "(0.250000001)::float8") + " AND " + finite(kGeom) + kTail);
  nad83.reach.reset();
  EXPECT_EQ(assemble_tile_sql(nad83), kHead + own + kMiddle + transform_filter(own) + kTail);
  EXPECT_TRUE(extent_as_rectangle(nad83));
}

// Rows of any other projection are found through the tile's box brought
// into it, grown by the plan's reach (served by the index; no row at all
// where that box is not formed), or through the whole table by their own
// transform; the guarded forms transform with the session's function.
TEST(TileSql, ProjectedRowsAreFoundThroughTheTilesBoxInTheirProjection) {
  const std::string own = kGeom + "::" + G + "geometry";
  for (bool from_default : {false, true})
    for (auto how : {Transform::Plain, Transform::Guarded}) {
      const std::string transform = how == Transform::Plain ? G + "ST_Transform" : "pg_temp.quillmor_transform";
      const std::string tagged = from_default ? G + "ST_SetSRID(" + own + ", 2056)" : own;
      auto p = parts(2056, from_default);
      p.reach = 1234.5;
      std::string sql = assemble_tile_sql(p, how);
      EXPECT_TRUE(sql.starts_with("WITH __quillmor_box AS MATERIALIZED (SELECT CASE WHEN ")) << sql;
      EXPECT_NE(sql.find(transform + "(d, 2056) AS r FROM (SELECT " + G + "ST_Segmentize(e, GREATEST("), std::string::npos)
          << sql;
      EXPECT_NE(sql.find(G + "ST_FrechetDistance(d, " + transform + "(r, 3857)) <= u THEN"), std::string::npos) << sql;
      EXPECT_NE(sql.find(std::string(") / 64 + (1234.5)::float8), ") + (from_default ? "0" : "2056") + ") END END AS b"),
                std::string::npos)
          << sql;
      EXPECT_TRUE(sql.ends_with(" AS __quillmor_mvt_geom FROM \"s\".\"Roads \"\"A\"\"\" AS __quillmor_src WHERE " +
                                kGeom + kAnd + "(SELECT b FROM __quillmor_box) AND " + finite(kGeom) + kTail +
                                " HAVING (SELECT b FROM __quillmor_box) IS NOT NULL"))
          << sql;
      EXPECT_EQ(sql.find(how == Transform::Plain ? "pg_temp." : "ST_Transform("), std::string::npos) << sql;
      const std::string head = kHead.substr(0, kHead.size() - (G + "ST_Transform(" + G + "ST_CurveToLine(").size());
      EXPECT_EQ(assemble_tile_sql(p, how, TileForm::WholeTable),
                head + transform + "(" + G + "ST_CurveToLine(" + tagged + kMiddle + transform_filter(tagged, transform) +
                    kTail);
      // Without a known reach, the tile is read through the whole table.
      p.reach.reset();
      EXPECT_EQ(assemble_tile_sql(p, how), assemble_tile_sql(p, how, TileForm::WholeTable));
      EXPECT_FALSE(reads_through_projected_box(p));
    }
  EXPECT_TRUE(reads_through_projected_box(parts(2056, true)));
  EXPECT_FALSE(reads_through_projected_box(parts(4326, false)));
}

// The form that leaves out rows by the hash of their geometry.
TEST(TileSql, RowsThatCannotBeTransformedAreLeftOutByHash) {
  auto p = parts(2056, false);
  const std::string sql = assemble_tile_sql(p, Transform::Plain, TileForm::WholeTable, true);
  EXPECT_NE(sql.find(" ELSE false END AND pg_catalog.md5(" + G + "ST_AsEWKB(" + kGeom + "::" + G +
                     "geometry)) <> ALL($5::text[])" + kTail),
            std::string::npos)
      << sql;
  const std::string found = untransformable_rows_sql(p);
  EXPECT_TRUE(found.starts_with("DO $quillmor$DECLARE ")) << found;
  EXPECT_TRUE(found.ends_with("$quillmor$; SELECT pg_catalog.current_setting('quillmor.untransformable')")) << found;
  // A name holding the block's quote gets a quote of its own.
  p.table_ref = "\"s\".\"x$quillmor$y\"";
  EXPECT_TRUE(untransformable_rows_sql(p).starts_with("DO $quillmor1$DECLARE ")) << untransformable_rows_sql(p);
}

// Every PostGIS function, type and operator in every statement is named
// with the extension's schema: none is found through a search path.
TEST(TileSql, EveryPostgisNameIsQualified) {
  std::vector<std::string> statements;
  for (std::int32_t srid : {3857, 4326, 4269, 2056})
    for (bool several : {false, true}) {
      auto p = parts(srid, false);
      p.several_srids = several;
      for (auto how : {Transform::Plain, Transform::Guarded})
        for (auto form : {TileForm::ThroughBox, TileForm::WholeTable}) statements.push_back(assemble_tile_sql(p, how, form));
      statements.push_back(assemble_tile_sql(p, Transform::Plain, TileForm::WholeTable, true));
      statements.push_back(undrawable_types_sql(p));
      statements.push_back(rows_extent_expression(p));
      statements.push_back(rows_extent_expression(p, Transform::Guarded, true));
      statements.push_back(untransformable_rows_sql(p));
      statements.push_back(reach_sql(p, ClipBox{0, 0, 1000, 1000}));
      statements.push_back(extent_sql("\"gis\"", "x", p.geographic));
    }
  // A PostGIS name, written bare or after anything but the schema.
  const std::regex bare(R"((^|[^.])\b(ST_[A-Za-z0-9]+|geometry|box2d|box3d)\b)");
  const std::regex bare_operator(R"((^|[^(.])&&)");
  for (const auto& sql : statements) {
    // Quoted names of the fixture and the layer are not SQL names.
    std::string text = std::regex_replace(sql, std::regex("\"s\"\\.\"Roads \"\"A\"\"\"|'Roads \"A\"'|'ST_[A-Za-z]+'"), "");
    text = std::regex_replace(text, std::regex("\"gis\"\\."), "gis.");
    EXPECT_FALSE(std::regex_search(text, bare)) << sql;
    EXPECT_FALSE(std::regex_search(text, bare_operator)) << sql;
  }
}

TEST(TileSql, NoFeatureIdArgumentWithoutAQualifyingKey) {
  auto p = parts(3857, false);
  p.feature_id_literal.reset();
  p.column_names.clear();
  EXPECT_TRUE(assemble_tile_sql(p).starts_with("SELECT " + G + "ST_AsMVT(tile.*, 'Roads \"A\"'::text, 4096, "
                                               "'__quillmor_mvt_geom'::text) FROM (SELECT " + G + "ST_AsMVTGeom("));
}

TEST(TileSql, TheGeometryAliasNamesNoSelectedColumn) {
  auto p = parts(3857, false);
  p.column_names = {"\"__quillmor_mvt_geom\"", "\"tile\"", "\"__quillmor_mvt_geom_1\""};
  std::string sql = assemble_tile_sql(p);
  EXPECT_TRUE(sql.starts_with("SELECT " + G + "ST_AsMVT(tile.*, 'Roads \"A\"'::text, 4096, '__quillmor_mvt_geom_2'::text, "
                              "'id'::text) FROM (SELECT __quillmor_src.\"__quillmor_mvt_geom\", __quillmor_src.\"tile\", "))
      << sql;
  EXPECT_TRUE(sql.ends_with(") AS tile WHERE __quillmor_mvt_geom_2 IS NOT NULL")) << sql;
}

TEST(TileSql, RowsInSeveralSridsAreTransformedEachFromItsOwn) {
  auto p = parts(4326, false);
  p.several_srids = true;
  const std::string own = kGeom + "::" + G + "geometry";
  EXPECT_EQ(assemble_tile_sql(p), kHead + own + kMiddle + transform_filter(own) + kTail);
  EXPECT_EQ(assemble_tile_sql(p, Transform::Guarded),
            kHead.substr(0, kHead.size() - (G + "ST_Transform(" + G + "ST_CurveToLine(").size()) +
                "pg_temp.quillmor_transform(" + G + "ST_CurveToLine(" + own + kMiddle +
                transform_filter(own, "pg_temp.quillmor_transform") + kTail);
  // Rows without an SRID take the default.
  p = parts(2056, true);
  p.several_srids = true;
  const std::string tagged = G + "ST_SetSRID(" + own + ", CASE " + G + "ST_SRID(" + own + ") WHEN 0 THEN 2056 ELSE " +
                             G + "ST_SRID(" + own + ") END)";
  EXPECT_EQ(assemble_tile_sql(p), kHead + tagged + kMiddle + transform_filter(tagged) + kTail);
}

TEST(TileSql, NumbersAreShortestWithoutExponent) {
  EXPECT_EQ(sql_number(1000), "1000");
  EXPECT_EQ(sql_number(-20037508.342789244), "-20037508.342789244");
  EXPECT_EQ(sql_number(12.5), "12.5");
  EXPECT_EQ(sql_number(1e-7), "0.0000001");
}

TEST(ExtentSql, ReadsTheExtentOnceAndClampsOnlyLongitudeLatitude) {
  EXPECT_TRUE(extent_sql("\"gis\"", "x", false).starts_with("WITH raw AS MATERIALIZED (SELECT x AS x) SELECT "));
  EXPECT_NE(extent_sql("\"gis\"", "x", false).find("SELECT e AS g FROM"), std::string::npos);
  // Latitudes are cut to what a tile draws; beyond the antimeridian every
  // longitude is taken.
  EXPECT_NE(extent_sql("\"gis\"", "x", true)
                .find("SELECT " + G + "ST_MakeEnvelope((CASE WHEN " + edge("ST_XMin", "x") + " < -180 OR " +
                      edge("ST_XMax", "x") + " > 180 THEN -180 ELSE GREATEST(" + edge("ST_XMin", "e") +
                      ", -180) END)::float8, GREATEST(LEAST(" + edge("ST_YMin", "e") + ", 85.53), -85.53)::float8, "),
            std::string::npos)
      << extent_sql("\"gis\"", "x", true);
}

TEST(ExtentSql, RowsOfOtherProjectionsAreMeasuredInWebMercator) {
  EXPECT_TRUE(extent_as_rectangle(parts(4326, true)));
  EXPECT_TRUE(extent_as_rectangle(parts(3857, false)));
  EXPECT_EQ(rows_extent_expression(parts(4326, false)),
            "(SELECT " + G + "ST_Extent(" + kGeom + "::" + G + "geometry) FROM \"s\".\"Roads \"\"A\"\"\" AS "
            "__quillmor_src WHERE " + finite(kGeom) + ")::" + G + "geometry");
  auto several = parts(4326, false);
  several.several_srids = true;
  for (const auto& p : {parts(2056, true), several}) {
    EXPECT_FALSE(extent_as_rectangle(p));
    EXPECT_TRUE(rows_extent_expression(p).starts_with("(SELECT " + G + "ST_Extent(CASE WHEN " + finite(kGeom) +
                                                      " THEN " + G + "ST_Transform(" + G + "ST_CurveToLine("))
        << rows_extent_expression(p);
    EXPECT_TRUE(rows_extent_expression(p, Transform::Guarded)
                    .starts_with("(SELECT " + G + "ST_Extent(CASE WHEN " + finite(kGeom) +
                                 " THEN pg_temp.quillmor_transform(" + G + "ST_CurveToLine("))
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
