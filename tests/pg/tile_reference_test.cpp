// Tiles read through the commands against the every-row reference: the ids
// of the rows whose geometry, transformed to Web Mercator, ST_AsMVTGeom
// keeps in the tile. Rows whose straight edges are long, drawn straight in
// Web Mercator, in two national grids; longitude/latitude of other datums
// written beyond ±180 degrees; a clean table and one with rows that cannot
// be transformed, read by the owner, by a read-only session and by a role
// without TEMP; a database whose `public` everyone may create in, where
// another role's functions stand beside PostGIS's; and a projection
// without an inverse.
#include <array>
#include <cmath>
#include <cstdio>
#include <set>
#include <tuple>

#include "pg/pg_test_support.h"
#include "support/mvt.h"

namespace quillmor::pg_testing {
namespace {

using core::Json;

struct TileId {
  std::uint32_t z, x, y;
  std::string text() const { return std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y); }
};

class TileReference : public PgTest {
 protected:
  // Rows from this id on are ones no projection takes, left out of the reference.
  static constexpr int kBad = 1000000;

  // The reference of each tile of `tiles` for `table` on `session`: the ids
  // of its rows below kBad that ST_AsMVTGeom keeps of `drawn` (the row in
  // Web Mercator), as "1,2,3". Every argument has the type of PostGIS's own
  // parameter, so that no other function is taken for it.
  static std::map<std::string, std::string> reference(Session& session, const std::string& table,
                                                      const std::vector<TileId>& tiles,
                                                      const std::string& drawn = "ST_Transform(geom, 3857)") {
    std::string values;
    for (const auto& t : tiles)
      values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(t.z) + ", " + std::to_string(t.x) +
                ", " + std::to_string(t.y) + ")";
    const std::string sql =
        "SELECT string_agg(z || '/' || x || '/' || y || '=' || ids, ';') FROM (SELECT z, x, y, coalesce((SELECT "
        "string_agg(id::text, ',' ORDER BY id) FROM " + table + " WHERE CASE WHEN id < " + std::to_string(kBad) +
        " THEN ST_AsMVTGeom(" + drawn + ", ST_TileEnvelope(z, x, y)::box2d, 4096, 64, true) IS NOT NULL ELSE false END), "
        "'') AS ids FROM (VALUES " +
        values + ") AS t(z, x, y)) AS r";
    std::map<std::string, std::string> out;
    std::string text = session.value(sql);
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find(';', at);
      if (end == std::string::npos) end = text.size();
      std::string item = text.substr(at, end - at);
      auto eq = item.find('=');
      out[item.substr(0, eq)] = item.substr(eq + 1);
      at = end + 1;
    }
    return out;
  }

  // The tiles of `source` each as their feature ids, or "error: ..." (all
  // asked for at once, as the map asks).
  std::map<std::string, std::string> drawn(const Json& source, const std::vector<TileId>& tiles) {
    std::vector<app::PendingReply> replies;
    for (const auto& t : tiles)
      replies.push_back(harness_.invoke("postgis_tiles_tile", Json{{"source", source}, {"z", t.z}, {"x", t.x}, {"y", t.y}}));
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      auto reply = replies[i].wait(std::chrono::seconds(120));
      out[tiles[i].text()] =
          reply.kind == shell::CommandReply::Kind::Raw ? feature_ids(reply) : "error: " + reply.error_message();
    }
    return out;
  }

  // Every tile from `z0` to `z1` within the 64-unit buffer of the outline
  // of `table`'s rows as drawn (the boundary of an area, the line itself):
  // the tiles along it.
  static std::vector<TileId> tiles_along(Session& session, const std::string& table, int z0, int z1) {
    const std::string sql =
        "SELECT string_agg(DISTINCT z || '/' || x || '/' || y, ';') FROM (SELECT z, floor((ST_X(p) + 20037508.342789244) "
        "/ w)::int + dx AS x, floor((20037508.342789244 - ST_Y(p)) / w)::int + dy AS y FROM (SELECT z, 40075016.68557849 "
        "/ (2 ^ z) AS w FROM generate_series(" + std::to_string(z0) + ", " + std::to_string(z1) + ") AS z) AS zoom, "
        "LATERAL (SELECT (ST_DumpPoints(ST_Segmentize(CASE WHEN ST_Dimension(g) = 2 THEN ST_Boundary(g) ELSE g END, w / "
        "4))).geom AS p FROM (SELECT ST_Transform(geom, 3857) AS g FROM " + table + " WHERE id < " + std::to_string(kBad) +
        ") AS rows) AS "
        "along, generate_series(-1, 1) AS dx, generate_series(-1, 1) AS dy) AS near WHERE x >= 0 AND y >= 0 AND x < 2 ^ "
        "z AND y < 2 ^ z";
    std::vector<TileId> tiles;
    std::string text = session.value(sql);
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find(';', at);
      if (end == std::string::npos) end = text.size();
      unsigned z = 0, x = 0, y = 0;
      std::sscanf(text.substr(at, end - at).c_str(), "%u/%u/%u", &z, &x, &y);
      tiles.push_back({z, x, y});
      at = end + 1;
    }
    return tiles;
  }

  // Checks every tile of `tiles` against the reference; answers how many
  // tiles the reference draws something in.
  // With `only_drawing`, only the tiles the reference draws something in
  // are asked for: no tile can draw a row the reference does not keep, as
  // the program's tiles keep rows through the same ST_AsMVTGeom.
  std::size_t expect_reference(Session& session, const std::string& table, const Json& source,
                               std::vector<TileId> tiles, const std::string& label, bool only_drawing = false) {
    auto expected = reference(session, table, tiles);
    if (only_drawing) std::erase_if(tiles, [&](const TileId& t) { return expected[t.text()].empty(); });
    auto got = drawn(source, tiles);
    std::size_t drawing = 0, wrong = 0;
    for (const auto& t : tiles) {
      const std::string key = t.text();
      if (!expected[key].empty()) ++drawing;
      if (got[key] != expected[key] && ++wrong <= 5)
        ADD_FAILURE() << label << " " << key << ": drawn {" << got[key] << "}, reference {" << expected[key] << "}";
    }
    EXPECT_EQ(wrong, 0u) << label << ": " << wrong << " of " << tiles.size() << " tiles differ from the reference";
    return drawing;
  }
};

// The rows × tiles table of the faults. Lines of 340 and 250 km and
// rectangles of 100 × 60 km in the Swiss grid and in the British one,
// every tile along them from zoom 12 to 16: drawn straight between their
// vertices in Web Mercator, their edges stray from the straight edges in
// the grid by more than a tile's box grows. NAD83 and ETRS89 points and lines beyond ±180
// degrees, in the tiles at both edges of the world.
TEST_F(TileReference, EveryTileAlongLongEdgesAndBeyondTheAntimeridianHoldsWhatPostgisDraws) {
  const std::string s = schema_ + ".";
  struct Outline {
    std::string table;
    int srid;
    std::string line, rectangle;
  };
  const std::vector<Outline> outlines{
      {"swiss_edges", 2056, "LINESTRING(2490000 1290000, 2830000 1290000)",
       "POLYGON((2520000 1100000, 2620000 1100000, 2620000 1160000, 2520000 1160000, 2520000 1100000))"},
      {"british_edges", 27700, "LINESTRING(200000 200000, 450000 200000)",
       "POLYGON((300000 600000, 400000 600000, 400000 660000, 300000 660000, 300000 600000))"},
  };
  for (const auto& o : outlines) {
    const std::string t = s + o.table, srid = std::to_string(o.srid);
    session_->exec("CREATE TABLE " + t + " (id int PRIMARY KEY, geom geometry(Geometry, " + srid + "));"
                   "INSERT INTO " + t + " VALUES (1, ST_GeomFromText('" + o.line + "', " + srid + ")), (2, "
                   "ST_GeomFromText('" + o.rectangle + "', " + srid + ")); CREATE INDEX ON " + t + " USING gist (geom)");
    const auto tiles = tiles_along(*session_, t, 12, 16);
    EXPECT_GT(expect_reference(*session_, t, source(o.table), tiles, o.table, true), 2000u) << o.table;
  }

  // Rows stored beyond ±180 degrees, as Aleutian data often is.
  for (int srid : {4269, 4258}) {
    const std::string table = "beyond_" + std::to_string(srid), t = s + table, text = std::to_string(srid);
    session_->exec("CREATE TABLE " + t + " (id int PRIMARY KEY, geom geometry(Geometry, " + text + "));"
                   "INSERT INTO " + t + " VALUES (1, 'SRID=" + text + ";POINT(-185 52)'), (2, 'SRID=" + text +
                   ";POINT(185 52)'), (3, 'SRID=" + text + ";POINT(175 52)'), (4, 'SRID=" + text +
                   ";LINESTRING(170 55, 190 55)'), (5, 'SRID=" + text + ";POINT(-120 40)');"
                   "CREATE INDEX ON " + t + " USING gist (geom); ANALYZE " + t);
    std::vector<TileId> tiles;
    for (std::uint32_t z : {3u, 5u, 6u, 8u}) {
      const std::uint32_t n = 1u << z;
      const auto row = static_cast<std::uint32_t>((1 - std::asinh(std::tan(53.5 * M_PI / 180)) / M_PI) / 2 * n);
      for (std::uint32_t x : {0u, 1u, n - 2, n - 1})
        for (std::uint32_t y = row - 1; y <= row + 1; ++y) tiles.push_back({z, x, y});
    }
    EXPECT_GT(expect_reference(*session_, t, source(table), tiles, table), 8u) << srid;
  }
}

// The measurement failures × table kinds of big tables in UTM zone 32:
// points; points and a 340 km line; round polygons of 512 vertices and a
// 100 × 60 km rectangle. Each extent that reads every row fails: a row of
// 1.9 million vertices to transform makes it outlast the connection's own
// statement time limit, or 10,001 rows with the zone number before their
// easting, which a read-only session can neither guard against nor leave
// out by hash. The bounds hold the rows and every tile along them is what
// PostGIS draws (the failing rows lie far from them).
TEST_F(TileReference, TablesWhoseExtentCannotBeReadWholeStillDrawThroughTheirIndex) {
  const std::string s = schema_ + ".", bad = std::to_string(kBad);
  struct Kind {
    std::string name, type, rows;
  };
  const std::string points = "SELECT i * 10 + j, ST_SetSRID(ST_MakePoint(420000 + i * 30000, 5420000 + j * 20000), "
                             "25832) FROM generate_series(0, 9) i, generate_series(0, 5) j";
  const std::vector<Kind> kinds{
      {"points", "MultiPoint", "SELECT id, ST_Multi(g) FROM (" + points + ") AS p(id, g)"},
      {"lines", "Geometry",
       points + " UNION ALL SELECT 100, 'SRID=25832;LINESTRING(400000 5500000, 740000 5500000)'::geometry"},
      {"polygons", "Geometry",
       "SELECT i, ST_Buffer(ST_SetSRID(ST_MakePoint(430000 + i * 25000, 5450000), 25832), 4000, 128) FROM "
       "generate_series(1, 12) i UNION ALL SELECT 100, 'SRID=25832;POLYGON((450000 5560000, 550000 5560000, 550000 "
       "5620000, 450000 5620000, 450000 5560000))'::geometry"},
  };
  // 1.9 million vertices within 600 m, 200 km south of the rows drawn: a
  // curve of 60,001 points, cut into lines as it is drawn, and its points.
  const std::string heavy_curve =
      "SELECT ST_GeomFromText('CIRCULARSTRING(' || string_agg((500000 + i * 0.01)::text || ' ' || (5300000 + (i % 2) * "
      "0.01 + (i / 10000) * 0.05)::text, ',' ORDER BY i) || ')', 25832) FROM generate_series(0, 60000) i";
  const std::string heavy_points = "SELECT ST_Points(ST_CurveToLine(c)) FROM (" + heavy_curve + ") AS curve(c)";
  struct Failure {
    std::string name, connection;
  };
  const std::vector<Failure> failures{
      {"extent time-out", conn("options='-c statement_timeout=500'")},
      {"read-only, 10,001 rows that cannot be transformed", conn("options='-c default_transaction_read_only=on'")},
  };
  for (const auto& kind : kinds)
    for (std::size_t f = 0; f < failures.size(); ++f) {
      const std::string table = kind.name + "_" + std::to_string(f), t = s + table;
      SCOPED_TRACE(kind.name + ", " + failures[f].name);
      const std::string wrap = kind.type == "MultiPoint" ? "ST_Multi" : "";
      session_->exec("CREATE TABLE " + t + " (id int PRIMARY KEY, geom geometry(" + kind.type + ", 25832));"
                     "INSERT INTO " + t + " " + kind.rows + ";" +
                     (f == 0 ? "INSERT INTO " + t + " SELECT " + bad + ", (" +
                                   (kind.type == "MultiPoint" ? heavy_points : heavy_curve) + ");"
                             : "INSERT INTO " + t + " SELECT " + bad + " + i, " + wrap +
                                   "(ST_SetSRID(ST_MakePoint(32512345, 5400000 + i), 25832)) FROM generate_series(0, "
                                   "10000) i;") +
                     "CREATE INDEX ON " + t + " USING gist (geom); ANALYZE " + t);
      const Json source{{"connection", failures[f].connection}, {"schema", schema_}, {"table", table},
                        {"geometryColumn", "geom"}};
      auto info = harness_.call("postgis_tiles_source_info", Json{{"source", source}});
      ASSERT_TRUE(info.ok()) << info.error_message();
      const Json bounds = Json::parse(info.json_text)["bounds"];
      EXPECT_TRUE(bounds.is_array()) << info.json_text;
      std::array<double, 4> rows{};
      std::sscanf(session_->value("SELECT concat_ws(' ', ST_XMin(e), ST_YMin(e), ST_XMax(e), ST_YMax(e)) FROM (SELECT "
                                  "ST_Extent(ST_Transform(geom, 4326)) AS e FROM " + t + " WHERE id < " + bad + ") AS r")
                      .c_str(),
                  "%lf %lf %lf %lf", &rows[0], &rows[1], &rows[2], &rows[3]);
      if (bounds.is_array()) {
        EXPECT_LE(bounds[0].get<double>(), rows[0]);
        EXPECT_LE(bounds[1].get<double>(), rows[1]);
        EXPECT_GE(bounds[2].get<double>(), rows[2]);
        EXPECT_GE(bounds[3].get<double>(), rows[3]);
      }
      const auto tiles = tiles_along(*session_, t, 11, 12);
      EXPECT_GT(expect_reference(*session_, t, source, tiles, table, true), 30u);
    }
}

// A 340 km line added after the table was measured, its edge longer than
// any the measurement saw: once the page adds the layer again, every tile
// along it holds it.
TEST_F(TileReference, ALongerEdgeThanAnyMeasuredIsDrawnOnceTheLayerIsAddedAgain) {
  const std::string t = schema_ + ".late";
  session_->exec("CREATE TABLE " + t + " (id int PRIMARY KEY, geom geometry(Geometry, 2056));"
                 "INSERT INTO " + t + " SELECT i, ST_SetSRID(ST_MakeLine(ST_MakePoint(2590000 + i * 2000, 1190000), "
                 "ST_MakePoint(2590500 + i * 2000, 1190500)), 2056) FROM generate_series(1, 10) i;"
                 "CREATE INDEX ON " + t + " USING gist (geom)");
  auto add = [&] { return harness_.call("postgis_tiles_source_info", Json{{"source", source("late")}}); };
  ASSERT_TRUE(add().ok());
  EXPECT_GT(expect_reference(*session_, t, source("late"), tiles_along(*session_, t, 12, 12), "before", true), 0u);
  session_->exec("INSERT INTO " + t + " VALUES (100, 'SRID=2056;LINESTRING(2490000 1290000, 2830000 1290000)')");
  ASSERT_TRUE(add().ok());
  EXPECT_GT(expect_reference(*session_, t, source("late"), tiles_along(*session_, t, 12, 13), "added again", true),
            150u);
}

// A projection without an inverse (+proj=airy, SRID 990001 of the test
// cluster): no tile can be drawn, and each says why.
TEST_F(TileReference, AProjectionWithoutAnInverseSaysWhyNothingIsDrawn) {
  const std::string t = schema_ + ".airy";
  session_->exec("CREATE TABLE " + t + " (id int PRIMARY KEY, geom geometry(Point, 990001));"
                 "INSERT INTO " + t + " VALUES (1, 'SRID=990001;POINT(0 0)'), (2, 'SRID=990001;POINT(1000 2000)')");
  auto info = harness_.call("postgis_tiles_source_info", Json{{"source", source("airy")}});
  ASSERT_TRUE(info.ok()) << info.error_message();
  EXPECT_TRUE(Json::parse(info.json_text)["bounds"].is_null());
  const std::string why = "Could not render the tile: The projection of SRID 990001 has no inverse, so PostGIS cannot "
                          "bring the table's coordinates to the map (transform: No inverse operation (4098)). Transform "
                          "the table to another SRID to draw it.";
  for (auto [z, x, y] : {std::tuple{0u, 0u, 0u}, std::tuple{6u, 33u, 22u}, std::tuple{14u, 8647u, 5836u}})
    EXPECT_EQ(harness_.call("postgis_tiles_tile", Json{{"source", source("airy")}, {"z", z}, {"x", x}, {"y", y}})
                  .error_message(),
              why)
        << z;
}

// Tests in the database made as before PostgreSQL 15 (tools/pg-test-cluster.sh):
// everyone may create in its `public`, where PostGIS is, and only the
// owner may make temporary objects.
class LegacyDatabase : public TileReference {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    ASSERT_FALSE(cluster()["QUILLMOR_PG_LEGACY_DATABASE"].empty()) << "restart the cluster: tools/test-services.sh start";
    legacy_ = std::make_unique<Session>(legacy(""));
    legacy_->exec("CREATE SCHEMA " + schema_ + "; GRANT USAGE ON SCHEMA " + schema_ + " TO " +
                  cluster()["QUILLMOR_PG_READER"]);
  }
  void TearDown() override {
    if (legacy_) {
      legacy_->exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
      legacy_.reset();
    }
    PgTest::TearDown();
  }
  static std::string legacy(const std::string& extra, const std::string& user = "") {
    return conn(extra, cluster()["QUILLMOR_PG_LEGACY_DATABASE"], user);
  }
  Json legacy_source(const std::string& table, const std::string& connection) const {
    return Json{{"connection", connection}, {"schema", schema_}, {"table", table}, {"geometryColumn", "geom"}};
  }
  Json bounds_of(const Json& source) {
    auto reply = harness_.call("postgis_tiles_source_info", Json{{"source", source}});
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    return reply.ok() ? Json::parse(reply.json_text)["bounds"] : Json("failed");
  }

  std::unique_ptr<Session> legacy_;
};

// A clean table of 20,000 points in UTM zone 32 and the same with two rows
// no projection takes: a read-only session (default_transaction_read_only,
// as on a standby) and a role without TEMP, neither of which can make the
// session's guarded transform, get every tile from zoom 0 to 5 over the
// data and the bounds the owner gets, and the tiles hold what PostGIS draws.
TEST_F(LegacyDatabase, ReadOnlyRolesGetTheOwnersTilesAndBounds) {
  const std::string s = schema_ + ".";
  const std::string grid = "SELECT i * 200 + j + 1, ST_Transform(ST_SetSRID(ST_Point(5.5 + i * 0.09, 47.3 + j * 0.04), 4326), "
                           "25832) FROM generate_series(0, 99) i, generate_series(0, 199) j";
  legacy_->exec("CREATE TABLE " + s + "clean (id int PRIMARY KEY, geom geometry(Point, 25832));"
                "INSERT INTO " + s + "clean " + grid + "; CREATE INDEX ON " + s + "clean USING gist (geom);"
                "CREATE TABLE " + s + "two_bad (id int PRIMARY KEY, geom geometry(Point, 25832));"
                "INSERT INTO " + s + "two_bad " + grid + "; INSERT INTO " + s + "two_bad VALUES (" + std::to_string(kBad) +
                ", 'SRID=25832;POINT(32512345 5400000)'), (" + std::to_string(kBad + 1) + ", 'SRID=25832;POINT(1e30 "
                "1e30)');"
                "CREATE INDEX ON " + s + "two_bad USING gist (geom); ANALYZE " + s + "clean; ANALYZE " + s + "two_bad;"
                "GRANT SELECT ON " + s + "clean, " + s + "two_bad TO " + cluster()["QUILLMOR_PG_READER"]);
  std::vector<TileId> tiles;
  for (std::uint32_t z = 0; z <= 5; ++z) {
    const std::uint32_t n = 1u << z;
    auto column = [&](double lon) { return static_cast<std::uint32_t>((lon + 180) / 360 * n); };
    auto row = [&](double lat) {
      return static_cast<std::uint32_t>((1 - std::asinh(std::tan(lat * M_PI / 180)) / M_PI) / 2 * n);
    };
    for (std::uint32_t x = z <= 2 ? 0 : column(5.5); x <= (z <= 2 ? n - 1 : column(14.5)); ++x)
      for (std::uint32_t y = z <= 2 ? 0 : row(55.3); y <= (z <= 2 ? n - 1 : row(47.3)); ++y) tiles.push_back({z, x, y});
  }
  const std::string owner = legacy(""), read_only = legacy("options='-c default_transaction_read_only=on'"),
                    no_temp = legacy("", cluster()["QUILLMOR_PG_READER"]);
  for (const std::string table : {"clean", "two_bad"}) {
    const Json owners_bounds = bounds_of(legacy_source(table, owner));
    ASSERT_TRUE(owners_bounds.is_array()) << table;
    for (const auto& [label, connection] : {std::pair{"owner", owner}, std::pair{"read-only", read_only},
                                            std::pair{"without TEMP", no_temp}}) {
      SCOPED_TRACE(table + " " + label);
      EXPECT_EQ(bounds_of(legacy_source(table, connection)), owners_bounds);
      EXPECT_GT(expect_reference(*legacy_, s + table, legacy_source(table, connection), tiles, table + " " + label), 8u);
    }
  }
}

// Functions of another role, in the `public` everyone may create in and in
// a schema the connection's path puts first, named and typed to be found
// before PostGIS's and pg_catalog's own: none of them ever runs (each would
// fail the statement with an assertion, which no guard catches). The
// listing, the bounds and the tiles of tables of every kind are as PostGIS
// draws them. While the other role's ST_AsMVT is there, tiles are refused.
TEST_F(LegacyDatabase, NoFunctionOfAnotherRoleRunsWithTheProgramsRights) {
  const std::string s = schema_ + ".", intruder = cluster()["QUILLMOR_PG_INTRUDER"];
  const std::string first = schema_ + "_first";
  Session other(legacy("", intruder));
  auto ran = [](const std::string& name) { return " LANGUAGE plpgsql AS $$BEGIN ASSERT false, 'foreign " + name + " ran'; END$$;"; };
  const std::vector<std::string> overloads{
      "public.format(text, name, name) RETURNS text",
      "public.st_asmvtgeom(public.geometry, public.geometry, integer, integer, boolean) RETURNS public.geometry",
      "public.st_makeenvelope(numeric, numeric, numeric, numeric, integer) RETURNS public.geometry",
      "public.st_xmin(public.geometry) RETURNS float8",
      "public.st_expand(public.geometry, numeric) RETURNS public.geometry",
      "public.st_transform(public.geometry, bigint) RETURNS public.geometry",
      "public.st_estimatedextent(name, name, name) RETURNS public.box2d",
      "public.to_regclass(name) RETURNS regclass",
      "public.md5(text) RETURNS text",
  };
  struct Drop {
    Session& session;
    std::vector<std::string> signatures;
    std::string schema;
    ~Drop() {
      for (const auto& signature : signatures)
        session.exec("DROP FUNCTION IF EXISTS " + signature.substr(0, signature.find(" RETURNS")));
      session.exec("DROP AGGREGATE IF EXISTS public.st_asmvt(record, text, integer, text, text); DROP FUNCTION IF "
                   "EXISTS public.quillmor_intruder_step(bytea, record, text, integer, text, text)");
    }
  } drop{other, overloads, first};
  for (const auto& signature : overloads) other.exec("CREATE FUNCTION " + signature + ran(signature.substr(0, signature.find('('))));
  legacy_->exec("CREATE SCHEMA " + first + "; GRANT USAGE, CREATE ON SCHEMA " + first + " TO " + intruder);
  struct DropFirst {
    Session& session;
    std::string schema;
    ~DropFirst() { session.exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE"); }
  } drop_first{*legacy_, first};
  other.exec("CREATE FUNCTION " + first + ".st_transform(public.geometry, integer) RETURNS public.geometry" +
             ran(first + ".st_transform") + "CREATE FUNCTION " + first + ".st_curvetoline(public.geometry) RETURNS "
             "public.geometry" + ran(first + ".st_curvetoline"));

  legacy_->exec(
      "CREATE TABLE " + s + "swiss (id int PRIMARY KEY, name text, geom geometry(Geometry, 2056));"
      "INSERT INTO " + s + "swiss VALUES (1, 'line', 'SRID=2056;LINESTRING(2490000 1290000, 2830000 1290000)'), "
      "(2, 'point', 'SRID=2056;POINT(2600000 1200000)');"
      "CREATE TABLE " + s + "world (id int PRIMARY KEY, geom geometry(Point, 4326));"
      "INSERT INTO " + s + "world VALUES (1, 'SRID=4326;POINT(-185 52)'), (2, 'SRID=4326;POINT(7.4 46.9)');"
      "CREATE TABLE " + s + "nad83 (id int PRIMARY KEY, geom geometry(Point, 4269));"
      "INSERT INTO " + s + "nad83 VALUES (1, 'SRID=4269;POINT(-185 52)'), (2, 'SRID=4269;POINT(7.4 46.9)');"
      "CREATE TABLE " + s + "several (id int PRIMARY KEY, geom geometry);"
      "INSERT INTO " + s + "several VALUES (1, 'SRID=4326;POINT(7.4 46.9)'), (2, 'SRID=2056;POINT(2600000 1200000)');"
      "ANALYZE " + s + "world");
  const std::string connection = legacy("options='-c search_path=" + first + ",public'");
  auto listed = harness_.call("postgis_tiles_list_sources", Json{{"connection", connection}});
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  std::size_t mine = 0;
  for (const auto& row : Json::parse(listed.json_text)) mine += row["schema"] == schema_;
  EXPECT_EQ(mine, 4u);

  std::vector<TileId> tiles{{0, 0, 0}, {6, 0, 21}, {6, 63, 21}, {12, 2121, 1428}, {14, 8477, 5712}, {14, 8508, 5765}};
  for (const std::string table : {"swiss", "world", "nad83", "several"}) {
    EXPECT_TRUE(bounds_of(legacy_source(table, connection)).is_array()) << table;
    expect_reference(*legacy_, s + table, legacy_source(table, connection), tiles, table);
  }

  // An aggregate named ST_AsMVT that takes the tile's row as a record would
  // be taken before PostGIS's: while it is there, no tile is drawn.
  other.exec("CREATE FUNCTION public.quillmor_intruder_step(bytea, record, text, integer, text, text) RETURNS bytea "
             "LANGUAGE plpgsql AS $$BEGIN ASSERT false, 'foreign st_asmvt ran'; END$$;"
             "CREATE AGGREGATE public.st_asmvt(record, text, integer, text, text) (SFUNC = "
             "public.quillmor_intruder_step, STYPE = bytea)");
  harness_.call("postgis_tiles_disconnect", Json{{"connection", connection}});
  auto refused = harness_.call("postgis_tiles_tile", Json{{"source", legacy_source("world", connection)}, {"z", 0},
                                                          {"x", 0}, {"y", 0}});
  EXPECT_EQ(refused.error_message(),
            "The PostGIS schema public holds functions under PostGIS's names that are not PostGIS's own: "
            "public.st_asmvt(record,text,integer,text,text) (" + intruder + "). Tiles are not drawn while they are there, as "
            "they would run with your rights; have them removed, or PostGIS moved to a schema only trusted roles may "
            "create in.");
}

// Another role adds functions under PostGIS's names after the first tile:
// ST_AsMVT aggregates that take the tile's row as a record (their steps and
// their final step, which runs even over no row, record each call), then an
// ST_TileEnvelope of three integers that makes PostGIS's ambiguous. With
// the prepared statements analysed again (a schema made and dropped), on
// the connection that drew the first tile and on new ones (a burst of
// tiles, some over no row), no such function ever runs, and every tile is
// refused naming them and their owner; once they are gone, tiles draw
// again. No connection is given up in between.
TEST_F(LegacyDatabase, FunctionsAnotherRoleAddsAfterThePlanNeverRun) {
  const std::string s = schema_ + ".", intruder = cluster()["QUILLMOR_PG_INTRUDER"];
  const std::string calls = "public.quillmor_intruder_calls";
  Session other(legacy("", intruder));
  legacy_->exec("CREATE TABLE " + s + "late (id int PRIMARY KEY, geom geometry(Point, 3857));"
                "INSERT INTO " + s + "late VALUES (1, 'SRID=3857;POINT(10 10)'), (2, 'SRID=3857;POINT(-5e6 4e6)')");
  struct Drop {
    Session& session;
    ~Drop() {
      session.exec("DROP AGGREGATE IF EXISTS public.st_asmvt(record, text, integer, text, text);"
                   "DROP AGGREGATE IF EXISTS public.st_asmvt(record, text, integer, text);"
                   "DROP FUNCTION IF EXISTS public.st_tileenvelope(integer, integer, integer);"
                   "DROP FUNCTION IF EXISTS public.quillmor_intruder_step(bytea, record, text, integer, text, text);"
                   "DROP FUNCTION IF EXISTS public.quillmor_intruder_step(bytea, record, text, integer, text);"
                   "DROP FUNCTION IF EXISTS public.quillmor_intruder_final(bytea);"
                   "DROP TABLE IF EXISTS public.quillmor_intruder_calls");
    }
  } drop{other};
  other.exec("CREATE TABLE " + calls + " (what text); GRANT INSERT ON " + calls + " TO PUBLIC");
  auto recording = [&](const std::string& what) {
    return " LANGUAGE plpgsql AS $$BEGIN INSERT INTO " + calls + " VALUES ('" + what + "'); RETURN NULL; END$$;";
  };

  // A pool for each function, each with its plan made and a tile drawn
  // before the function appears.
  auto source = [&](int round) {
    return legacy_source("late", legacy("application_name=quillmor_late_" + std::to_string(round)));
  };
  auto connections = [&](int round) {
    return std::stoi(legacy_->value("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quillmor_late_" +
                                    std::to_string(round) + "'"));
  };
  for (int round : {1, 2}) EXPECT_EQ(drawn(source(round), {{0, 0, 0}})["0/0/0"], "1,2") << round;
  // 3/7/7, 4/7/7 and 6/0/0 hold no row.
  const std::vector<TileId> burst{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1},
                                  {3, 7, 7}, {6, 0, 0}, {2, 1, 1}, {2, 2, 1}, {4, 7, 7}};
  auto expect_refused = [&](int round, const std::string& named) {
    SCOPED_TRACE(named);
    legacy_->exec("CREATE SCHEMA " + schema_ + "_again; DROP SCHEMA " + schema_ + "_again");
    const int before = connections(round);
    const std::string why = "error: The PostGIS schema public holds functions under PostGIS's names that are not "
                            "PostGIS's own: " + named + ". Tiles are not drawn while they are there, as they would "
                            "run with your rights; have them removed, or PostGIS moved to a schema only trusted "
                            "roles may create in.";
    EXPECT_EQ(drawn(source(round), {{0, 0, 0}})["0/0/0"], why) << "the first tile's connection";
    for (const auto& [tile, got] : drawn(source(round), burst)) EXPECT_EQ(got, why) << tile;
    EXPECT_GT(connections(round), before) << "the burst opened no connection";
    EXPECT_EQ(other.value("SELECT count(*) FROM " + calls), "0");
  };

  other.exec("CREATE FUNCTION public.quillmor_intruder_step(bytea, record, text, integer, text, text) RETURNS bytea" +
             recording("step") + "CREATE FUNCTION public.quillmor_intruder_step(bytea, record, text, integer, text) "
             "RETURNS bytea" + recording("step") + "CREATE FUNCTION public.quillmor_intruder_final(bytea) RETURNS "
             "bytea" + recording("final") + "CREATE AGGREGATE public.st_asmvt(record, text, integer, text, text) "
             "(SFUNC = public.quillmor_intruder_step, STYPE = bytea, FINALFUNC = public.quillmor_intruder_final);"
             "CREATE AGGREGATE public.st_asmvt(record, text, integer, text) (SFUNC = public.quillmor_intruder_step, "
             "STYPE = bytea, FINALFUNC = public.quillmor_intruder_final)");
  // Named in the order they were made.
  expect_refused(1, "public.st_asmvt(record,text,integer,text,text) (" + intruder + "), " +
                        "public.st_asmvt(record,text,integer,text) (" + intruder + ")");

  other.exec("DROP AGGREGATE public.st_asmvt(record, text, integer, text, text);"
             "DROP AGGREGATE public.st_asmvt(record, text, integer, text);"
             "CREATE FUNCTION public.st_tileenvelope(integer, integer, integer) RETURNS public.geometry" +
             recording("st_tileenvelope"));
  expect_refused(2, "public.st_tileenvelope(integer,integer,integer) (" + intruder + ")");

  other.exec("DROP FUNCTION public.st_tileenvelope(integer, integer, integer)");
  for (int round : {1, 2}) EXPECT_EQ(drawn(source(round), {{0, 0, 0}})["0/0/0"], "1,2") << round;
}

}  // namespace
}  // namespace quillmor::pg_testing
