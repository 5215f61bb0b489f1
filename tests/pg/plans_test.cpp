// Source plans and tiles over fixture tables of the real database, read
// through the commands as the page calls them; tiles are decoded here.
#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "pg/pg_test_support.h"
#include "postgis_tiles/plan_cache.h"
#include "postgis_tiles/source_plan.h"
#include "postgis_tiles/tile_commands.h"
#include "support/mvt.h"

namespace quillmor::pg_testing {
namespace {

using core::Json;
using test_support::decode_mvt;
using test_support::MvtLayer;
using test_support::MvtValue;

// The tile (column, row) that holds a place at zoom `z`.
std::pair<std::uint32_t, std::uint32_t> tile_of(double lon, double lat, int z) {
  double n = std::ldexp(1.0, z);
  double rad = lat * M_PI / 180.0;
  return {static_cast<std::uint32_t>((lon + 180.0) / 360.0 * n),
          static_cast<std::uint32_t>((1.0 - std::asinh(std::tan(rad)) / M_PI) / 2.0 * n)};
}

class Plans : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    const std::string s = schema_ + ".";
    session_->exec(
        "CREATE TABLE " + s + "places (id int8 PRIMARY KEY, name text, pop int, rank real, note varchar(50), "
        "shape bytea, geom geometry(Point, 4326));"
        "INSERT INTO " + s + "places VALUES (1, 'Lisbon', 500000, 1.5, 'coast', '\\x00', 'SRID=4326;POINT(-9.14 38.72)'),"
        " (2, 'Cape Town', 400000, 2.5, NULL, NULL, 'SRID=4326;POINT(18.42 -33.92)');"
        "CREATE TABLE " + s + "only_geom (geom geometry(Polygon, 4326));"
        "INSERT INTO " + s + "only_geom VALUES ('SRID=4326;POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))');"
        "CREATE TABLE " + s + "swiss (id serial PRIMARY KEY, label text, geom geometry);"
        "INSERT INTO " + s + "swiss (label, geom) VALUES ('Bern', 'POINT(2600000 1200000)');"
        "CREATE TABLE " + s + "tagged (geom geometry);"
        "INSERT INTO " + s + "tagged VALUES ('SRID=4326;POINT(5 5)'), ('SRID=4326;POINT(6 6)');"
        "CREATE TABLE " + s + "uuid_keyed (id uuid PRIMARY KEY, geom geometry(Point, 4326));"
        "INSERT INTO " + s + "uuid_keyed VALUES (gen_random_uuid(), 'SRID=4326;POINT(1 1)');"
        "CREATE TABLE " + s + "pair_keyed (a int4, b int4, geom geometry(Point, 4326), PRIMARY KEY (a, b));"
        "INSERT INTO " + s + "pair_keyed VALUES (1, 2, 'SRID=4326;POINT(1 1)');"
        "CREATE TABLE " + s + "\"Odd \"\"Name's\" (\"Big Id\" int4 PRIMARY KEY, \"Name \"\"q\"\"\" text, "
        "\"The Geom\" geometry(Point, 4326));"
        "INSERT INTO " + s + "\"Odd \"\"Name's\" VALUES (7, 'it''s', 'SRID=4326;POINT(1 1)');"
        "CREATE TABLE " + s + "empty (id int PRIMARY KEY, geom geometry(Point, 4326));"
        "CREATE TABLE " + s + "poles (id int PRIMARY KEY, geom geometry(Point, 4326));"
        "INSERT INTO " + s + "poles VALUES (1, 'SRID=4326;POINT(-179.9 89.9)'), (2, 'SRID=4326;POINT(179.9 -89.9)'),"
        " (3, 'SRID=4326;POINT(-180 10)'), (4, 'SRID=4326;POINT(180 -10)');"
        "CREATE TABLE " + s + "mercator (id int PRIMARY KEY, geom geometry(LineString, 3857));"
        "INSERT INTO " + s + "mercator VALUES (1, 'SRID=3857;LINESTRING(0 0, 100000 100000)');"
        "CREATE TABLE " + s + "secret (id int PRIMARY KEY, geom geometry(Point, 4326));"
        "INSERT INTO " + s + "secret VALUES (1, 'SRID=4326;POINT(1 1)');"
        "GRANT SELECT ON " + s + "places TO " + cluster()["QUILLMOR_PG_READER"]);
  }

  shell::CommandReply info(const Json& source) { return harness_.call("postgis_tiles_source_info", Json{{"source", source}}); }
  Json info_json(const Json& source) {
    auto reply = info(source);
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    return reply.ok() ? Json::parse(reply.json_text) : Json();
  }
  shell::CommandReply tile(const Json& source, std::uint32_t z, std::uint32_t x, std::uint32_t y) {
    return harness_.call("postgis_tiles_tile", Json{{"source", source}, {"z", z}, {"x", x}, {"y", y}});
  }
  std::vector<MvtLayer> layers(const Json& source, std::uint32_t z, std::uint32_t x, std::uint32_t y) {
    auto reply = tile(source, z, x, y);
    EXPECT_EQ(reply.kind, shell::CommandReply::Kind::Raw) << reply.error_message();
    return decode_mvt(reply.bytes);
  }
  std::string not_found(const std::string& table, const std::string& column = "geom") {
    return "The spatial table " + schema_ + "." + table + " (" + column + ") was not found.";
  }
};

TEST_F(Plans, ListsTheSpatialTablesTheUserMaySelect) {
  auto owner = harness_.call("postgis_tiles_list_sources", Json{{"connection", conn()}});
  ASSERT_TRUE(owner.ok()) << owner.error_message();
  Json mine = Json::array();
  for (const auto& row : Json::parse(owner.json_text))
    if (row["schema"] == schema_) mine.push_back(row);
  ASSERT_EQ(mine.size(), 11u) << mine.dump();
  EXPECT_EQ(mine[1].dump(), Json({{"schema", schema_}, {"table", "empty"}, {"geometryColumn", "geom"},
                                  {"geometryType", "POINT"}, {"srid", 4326}})
                                .dump());
  EXPECT_EQ(mine[0]["table"], "Odd \"Name's");
  EXPECT_EQ(mine[0]["geometryColumn"], "The Geom");

  std::string reader = conn("", "", cluster()["QUILLMOR_PG_READER"]);
  auto limited = harness_.call("postgis_tiles_list_sources", Json{{"connection", reader}, {"defaultSrid", " 4326 "}});
  ASSERT_TRUE(limited.ok()) << limited.error_message();
  std::vector<std::string> tables;
  for (const auto& row : Json::parse(limited.json_text))
    if (row["schema"] == schema_) tables.push_back(row["table"]);
  EXPECT_EQ(tables, std::vector<std::string>{"places"});
}

TEST_F(Plans, PlacesHaveFieldsBoundsPropertiesAndFeatureIds) {
  Json described = info_json(source("places"));
  EXPECT_EQ(described["layer"], "places");
  EXPECT_EQ(described["fields"], (Json{{"id", "bigint"}, {"name", "text"}, {"pop", "integer"}, {"rank", "real"},
                                       {"note", "character varying(50)"}}));
  const Json& bounds = described["bounds"];
  ASSERT_TRUE(bounds.is_array()) << described.dump();
  // The data's extent, grown by 5 % of its larger side, then 1 % in metres.
  EXPECT_LT(bounds[0].get<double>(), -9.14 - 1.0);
  EXPECT_GT(bounds[0].get<double>(), -9.14 - 6.0);
  EXPECT_GT(bounds[3].get<double>(), 38.72 + 1.0);
  EXPECT_LT(bounds[3].get<double>(), 38.72 + 6.0);

  auto world = layers(source("places"), 0, 0, 0);
  ASSERT_EQ(world.size(), 1u);
  EXPECT_EQ(world[0].name, "places");
  EXPECT_EQ(world[0].extent, 4096u);
  EXPECT_EQ(world[0].version, 2u);
  ASSERT_EQ(world[0].features.size(), 2u);
  std::map<std::uint64_t, test_support::MvtFeature> by_id;
  for (const auto& feature : world[0].features) by_id[feature.id.value_or(0)] = feature;
  ASSERT_TRUE(by_id.contains(1) && by_id.contains(2));
  EXPECT_EQ(by_id[1].type, 1);
  EXPECT_EQ(by_id[1].properties["name"], MvtValue(std::string("Lisbon")));
  EXPECT_EQ(by_id[1].properties["pop"], MvtValue(std::int64_t{500000}));
  EXPECT_EQ(by_id[1].properties["note"], MvtValue(std::string("coast")));
  EXPECT_FALSE(by_id[2].properties.contains("note"));  // NULL values are left out
  EXPECT_FALSE(by_id[1].properties.contains("shape"));  // bytea is no property
  // Lisbon lies left of the middle and north of the equator.
  EXPECT_LT(by_id[1].points[0].first, 2048);
  EXPECT_LT(by_id[1].points[0].second, 2048);

  auto [x, y] = tile_of(-9.14, 38.72, 10);
  auto close = layers(source("places"), 10, x, y);
  ASSERT_EQ(close.size(), 1u);
  ASSERT_EQ(close[0].features.size(), 1u);
  EXPECT_EQ(close[0].features[0].id, 1u);

  // Far from the data, inside the world: an empty body.
  auto pacific = tile(source("places"), 4, 0, 8);
  ASSERT_EQ(pacific.kind, shell::CommandReply::Kind::Raw) << pacific.error_message();
  EXPECT_TRUE(pacific.bytes.empty());
}

TEST_F(Plans, AGeometryOnlyTableHasNoFieldsAndNoProperties) {
  Json described = info_json(source("only_geom"));
  EXPECT_EQ(described["fields"], Json::object());
  auto world = layers(source("only_geom"), 0, 0, 0);
  ASSERT_EQ(world.size(), 1u);
  ASSERT_EQ(world[0].features.size(), 1u);
  EXPECT_EQ(world[0].features[0].type, 3);
  EXPECT_TRUE(world[0].features[0].properties.empty());
  EXPECT_FALSE(world[0].features[0].id.has_value());
}

TEST_F(Plans, ColumnsWithoutSridUseTheDataOrTheDefault) {
  EXPECT_EQ(info(source("swiss")).error_message(),
            schema_ + ".swiss has no SRID. Enter a default SRID (for example 4326) and connect again.");
  Json swiss = source("swiss");
  swiss["defaultSrid"] = "2056";
  Json described = info_json(swiss);
  const Json& bounds = described["bounds"];
  ASSERT_TRUE(bounds.is_array());
  // One point: 10 metres on every side.
  const double metre = 360.0 / 40075016.68557849;
  EXPECT_NEAR(bounds[0].get<double>(), 7.438632 - 10 * metre, 1e-5);
  EXPECT_NEAR(bounds[2].get<double>(), 7.438632 + 10 * metre, 1e-5);
  EXPECT_NEAR(bounds[3].get<double>() - bounds[1].get<double>(), 20 * metre * std::cos(46.951083 * M_PI / 180), 1e-5);
  auto [x, y] = tile_of(7.438632, 46.951083, 12);
  auto bern = layers(swiss, 12, x, y);
  ASSERT_EQ(bern.size(), 1u);
  ASSERT_EQ(bern[0].features.size(), 1u);
  EXPECT_EQ(bern[0].features[0].properties["label"], MvtValue(std::string("Bern")));

  // Registered without SRID but the data carry one: no default needed, and a default is ignored.
  Json tagged = info_json(source("tagged"));
  ASSERT_TRUE(tagged["bounds"].is_array());
  EXPECT_NEAR(tagged["bounds"][0].get<double>(), 4.94, 0.005);
  Json with_default = source("tagged");
  with_default["defaultSrid"] = "2056";
  EXPECT_EQ(info_json(with_default)["bounds"], tagged["bounds"]);
  EXPECT_EQ(layers(source("tagged"), 0, 0, 0).at(0).features.size(), 2u);
}

TEST_F(Plans, OnlyASingleWholeNumberKeyBecomesTheFeatureId) {
  for (const char* table : {"uuid_keyed", "pair_keyed"}) {
    auto world = layers(source(table), 0, 0, 0);
    ASSERT_EQ(world.size(), 1u) << table;
    ASSERT_EQ(world[0].features.size(), 1u) << table;
    EXPECT_FALSE(world[0].features[0].id.has_value()) << table;
  }
}

TEST_F(Plans, NamesWithQuotesAndCapitalsAreQuoted) {
  Json odd = source("Odd \"Name's", "The Geom");
  Json described = info_json(odd);
  EXPECT_EQ(described["layer"], "Odd \"Name's");
  EXPECT_EQ(described["fields"], (Json{{"Big Id", "integer"}, {"Name \"q\"", "text"}}));
  auto world = layers(odd, 0, 0, 0);
  ASSERT_EQ(world.size(), 1u);
  EXPECT_EQ(world[0].name, "Odd \"Name's");
  ASSERT_EQ(world[0].features.size(), 1u);
  EXPECT_EQ(world[0].features[0].id, 7u);
  EXPECT_EQ(world[0].features[0].properties["Name \"q\""], MvtValue(std::string("it's")));
}

TEST_F(Plans, AnEmptyTableHasNoBoundsAndEmptyTiles) {
  Json described = info_json(source("empty"));
  EXPECT_TRUE(described["bounds"].is_null());
  auto world = tile(source("empty"), 0, 0, 0);
  ASSERT_EQ(world.kind, shell::CommandReply::Kind::Raw) << world.error_message();
  EXPECT_TRUE(world.bytes.empty());
}

TEST_F(Plans, DataAtThePolesAndTheAntimeridianSpanTheWholeMap) {
  auto reply = info(source("poles"));
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_NE(reply.json_text.find("\"bounds\":[-180.0,-85.0511287798066,180.0,85.0511287798066]"), std::string::npos)
      << reply.json_text;
  std::set<std::uint64_t> seen;
  for (std::uint32_t x : {0u, 1u})
    for (std::uint32_t y : {0u, 1u})
      for (const auto& layer : layers(source("poles"), 1, x, y))
        for (const auto& feature : layer.features) seen.insert(feature.id.value_or(0));
  EXPECT_TRUE(seen.contains(3) && seen.contains(4)) << "points on the antimeridian are drawn";

  auto line = info_json(source("mercator"));
  EXPECT_TRUE(line["bounds"].is_array());
  EXPECT_EQ(layers(source("mercator"), 0, 0, 0).at(0).features.at(0).type, 2);
}

TEST_F(Plans, MissingTablesAndBadNamesAreNotFound) {
  EXPECT_EQ(info(source("plaecs")).error_message(), not_found("plaecs"));
  EXPECT_EQ(info(source("places", "geometry")).error_message(), not_found("places", "geometry"));
  EXPECT_EQ(info(source("PLACES")).error_message(), not_found("PLACES"));
  // PostgreSQL names cannot hold NUL, which the client would cut off.
  std::string nul_name("places\0; DROP TABLE x", 21);
  EXPECT_EQ(info(source(nul_name)).error_message(), not_found(nul_name));
  // A failed build is not remembered: once the table exists it is found.
  EXPECT_EQ(tile(source("later"), 0, 0, 0).error_message(), not_found("later"));
  session_->exec("CREATE TABLE " + schema_ + ".later (geom geometry(Point, 4326));"
                 "INSERT INTO " + schema_ + ".later VALUES ('SRID=4326;POINT(3 3)')");
  EXPECT_EQ(layers(source("later"), 0, 0, 0).at(0).features.size(), 1u);
}

// A name of a mebibyte comes back in the error only in part.
TEST_F(Plans, HugeNamesComeBackInPart) {
  std::string huge;
  for (std::size_t i = 0; huge.size() < (1u << 20); ++i) huge += static_cast<char>('a' + i % 26) + std::to_string(i);
  for (const char* member : {"schema", "table", "geometryColumn"}) {
    SCOPED_TRACE(member);
    Json named = source("places");
    named[member] = huge;
    for (const auto& reply : {info(named), tile(named, 0, 0, 0)}) {
      ASSERT_FALSE(reply.ok());
      EXPECT_TRUE(reply.error_message().starts_with("The spatial table ")) << reply.error_message().substr(0, 100);
      EXPECT_LT(reply.error_message().size(), 1000u);
    }
  }
}

TEST_F(Plans, PermissionsShowInTheListAndInTheTiles) {
  std::string reader = conn("", "", cluster()["QUILLMOR_PG_READER"]);
  // PostGIS lists in geometry_columns only what the user may SELECT: a table
  // the user may not read is named as such, not as missing.
  EXPECT_EQ(info(source("secret", "geom", reader)).error_message(),
            "Could not read the table columns: permission denied for table secret");
  EXPECT_EQ(info(source("nowhere", "geom", reader)).error_message(), not_found("nowhere"));

  session_->exec("GRANT SELECT ON " + schema_ + ".secret TO " + cluster()["QUILLMOR_PG_READER"]);
  ASSERT_TRUE(info(source("secret", "geom", reader)).ok());
  session_->exec("REVOKE SELECT ON " + schema_ + ".secret FROM " + cluster()["QUILLMOR_PG_READER"]);
  EXPECT_EQ(tile(source("secret", "geom", reader), 0, 0, 0).error_message(),
            "Could not render the tile: permission denied for table secret");
}

TEST_F(Plans, ManyTilesAtOnceAllAnswerThroughFourConnections) {
  std::vector<app::PendingReply> replies;
  for (std::uint32_t x = 0; x < 16; ++x)
    for (std::uint32_t y = 0; y < 8; ++y)
      replies.push_back(harness_.invoke("postgis_tiles_tile",
                                        Json{{"source", source("places")}, {"z", 4}, {"x", x}, {"y", y + 4}}));
  std::size_t with_features = 0;
  for (auto& reply : replies) {
    auto answer = reply.wait(std::chrono::seconds(20));
    ASSERT_EQ(answer.kind, shell::CommandReply::Kind::Raw) << answer.error_message();
    if (!answer.bytes.empty()) ++with_features;
  }
  EXPECT_EQ(with_features, 2u);  // Lisbon and Cape Town
}

// Columns named like the tile query's own names: the row and the geometry.
TEST_F(Plans, ColumnsNamedTileOrLikeTheGeometryAliasStillDraw) {
  session_->exec("CREATE TABLE " + schema_ + ".odd (id int PRIMARY KEY, tile text, __quillmor_mvt_geom text, "
                 "geom geometry(Point, 4326));"
                 "INSERT INTO " + schema_ + ".odd VALUES (1, 'a', 'b', 'SRID=4326;POINT(5 5)'),"
                 " (2, 'c', NULL, 'SRID=4326;POINT(-5 -5)')");
  auto world = layers(source("odd"), 0, 0, 0);
  ASSERT_EQ(world.size(), 1u);
  ASSERT_EQ(world[0].features.size(), 2u);
  std::map<std::uint64_t, test_support::MvtFeature> by_id;
  for (const auto& feature : world[0].features) by_id[feature.id.value_or(0)] = feature;
  EXPECT_EQ(by_id[1].properties["tile"], MvtValue(std::string("a")));
  EXPECT_EQ(by_id[1].properties["__quillmor_mvt_geom"], MvtValue(std::string("b")));
  EXPECT_EQ(by_id[2].properties["tile"], MvtValue(std::string("c")));
  EXPECT_EQ(by_id[1].type, 1);
}

// A column without a declared SRID whose rows carry several: each row is
// drawn where it lies, as many features as ST_AsMVTGeom keeps from the rows
// transformed one by one.
TEST_F(Plans, RowsInSeveralSridsAreAllDrawn) {
  const std::string t = schema_ + ".mixed";
  session_->exec("CREATE TABLE " + t + " (id serial PRIMARY KEY, geom geometry);"
                 "INSERT INTO " + t + " (geom) SELECT ST_SetSRID(ST_Point(5 + i * 0.05, 45 + i * 0.03), 4326) "
                 "FROM generate_series(1, 40) i;"
                 "INSERT INTO " + t + " (geom) SELECT ST_Transform(ST_SetSRID(ST_Point(6 + i * 0.04, 46 + i * 0.02), "
                 "4326), 3857) FROM generate_series(1, 30) i;"
                 "INSERT INTO " + t + " (geom) SELECT ST_Transform(ST_SetSRID(ST_Point(7 + i * 0.03, 46.5 + i * 0.01), "
                 "4326), 2056) FROM generate_series(1, 29) i;"
                 "INSERT INTO " + t + " (geom) VALUES (NULL)");
  auto reference = [&](int z, std::uint32_t x, std::uint32_t y) {
    return std::stoul(session_->value(
        "SELECT count(*) FROM " + t + " WHERE ST_AsMVTGeom(ST_Transform(geom, 3857), ST_TileEnvelope(" +
        std::to_string(z) + ", " + std::to_string(x) + ", " + std::to_string(y) + "), 4096, 64, true) IS NOT NULL"));
  };
  std::size_t total = 0;
  for (int z : {0, 5, 7, 8}) {
    auto [x0, y0] = tile_of(7, 46.5, z);
    for (std::uint32_t dx : {0u, 1u})
      for (std::uint32_t dy : {0u, 1u}) {
        std::uint32_t x = std::min<std::uint32_t>(x0 + dx, (1u << z) - 1), y = std::min<std::uint32_t>(y0 + dy, (1u << z) - 1);
        auto got = layers(source("mixed"), static_cast<std::uint32_t>(z), x, y);
        std::size_t features = got.empty() ? 0 : got[0].features.size();
        EXPECT_EQ(features, reference(z, x, y)) << z << "/" << x << "/" << y;
        if (z == 0) total = features;
      }
  }
  EXPECT_EQ(total, 99u);

  // The bounds cover the rows of every SRID.
  Json bounds = info_json(source("mixed"))["bounds"];
  ASSERT_TRUE(bounds.is_array());
  EXPECT_LT(bounds[0].get<double>(), 5.05);
  EXPECT_GT(bounds[2].get<double>(), 7.87);

  // Rows without an SRID among them take the default, and need one.
  session_->exec("CREATE TABLE " + t + "_zero AS SELECT * FROM " + t + ";"
                 "INSERT INTO " + t + "_zero (id, geom) VALUES (1000, 'POINT(8 47)')");
  EXPECT_EQ(info(source("mixed_zero")).error_message(),
            schema_ + ".mixed_zero has no SRID. Enter a default SRID (for example 4326) and connect again.");
  Json with_default = source("mixed_zero");
  with_default["defaultSrid"] = "4326";
  EXPECT_EQ(layers(with_default, 0, 0, 0).at(0).features.size(), 100u);
}

// ST_AsMVTGeom snaps a point to its grid before it clips to the buffer, so a
// point up to half a unit beyond the buffer is drawn on its edge; the
// pre-filter must let it through.
TEST_F(Plans, PointsJustBeyondTheBufferAreKeptAsST_AsMVTGeomKeepsThem) {
  const double unit = 40075016.68557849 / 1024 / 4096;  // one tile unit at zoom 10, in metres
  const double east = unit * 4096;                       // the east edge of tile 10/512/511
  session_->exec("CREATE TABLE " + schema_ + ".edge (id int PRIMARY KEY, geom geometry(Point, 3857));"
                 "INSERT INTO " + schema_ + ".edge VALUES (1, ST_SetSRID(ST_Point(" + std::to_string(east + 64.36 * unit) +
                 ", 100), 3857)), (2, ST_SetSRID(ST_Point(" + std::to_string(east + 64.3 * unit) + ", 200), 3857))");
  auto got = layers(source("edge"), 10, 512, 511);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].features.size(), 2u);
  EXPECT_EQ(session_->value("SELECT count(*) FROM " + schema_ + ".edge WHERE ST_AsMVTGeom(geom, ST_TileEnvelope(10, "
                            "512, 511), 4096, 64, true) IS NOT NULL"),
            "2");
}

// A tile whose connection the server ends in the middle of the query is
// rendered again on a new connection.
TEST_F(Plans, ATileWhoseConnectionIsEndedIsReadAgainOnANewConnection) {
  const std::string application = unique_name("qt_ended_");
  session_->exec("CREATE VIEW " + schema_ + ".slow AS SELECT id, pg_sleep(0.4)::text AS pause, geom FROM " + schema_ +
                 ".places");
  Json slow = source("slow", "geom", conn("application_name=" + application));
  ASSERT_TRUE(info(slow).ok());
  auto pending = harness_.invoke("postgis_tiles_tile", Json{{"source", slow}, {"z", 0}, {"x", 0}, {"y", 0}});
  // Ends the tile's backend once it runs the tile query.
  std::string ended;
  for (int i = 0; i < 400 && ended != "t"; ++i) {
    ended = session_->value("SELECT count(*) > 0 FROM (SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                            "application_name = '" + application + "' AND state = 'active' AND query LIKE "
                            "'%ST_AsMVT%') AS ended");
    if (ended != "t") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ended, "t");
  auto answer = pending.wait(std::chrono::seconds(20));
  ASSERT_EQ(answer.kind, shell::CommandReply::Kind::Raw) << answer.error_message();
  EXPECT_EQ(decode_mvt(answer.bytes).at(0).features.size(), 2u);
}

TEST_F(Plans, ArgumentsAreCheckedBeforeAnyWork) {
  Json bad = source("places");
  bad["defaultSrid"] = "EPSG:4326";
  EXPECT_EQ(info(bad).error_message(), "The default SRID must be a positive integer.");
  EXPECT_EQ(tile(source("places"), 31, 0, 0).error_message(), "Tile zoom 31 is out of range.");
  EXPECT_EQ(tile(source("places"), 3, 8, 0).error_message(), "Tile 3/8/0 is out of range.");
  auto deepest = tile(source("places"), 30, 1073741823, 1073741823);
  EXPECT_EQ(deepest.kind, shell::CommandReply::Kind::Raw) << deepest.error_message();
  Json missing = source("places");
  missing.erase("geometryColumn");
  EXPECT_FALSE(info(missing).ok());
}

// Sources of every kind, drawn in every tile of zooms 0 to 3: each tile
// holds exactly the features that ST_AsMVTGeom keeps of the rows transformed
// to Web Mercator (the rows with ids below 1000; a NaN point has no place to
// be drawn). Among them: grids in projections made for one region with a
// row far outside it or a NaN row, longitudes of 0 to 360 degrees and lines
// across the antimeridian, rows without an SRID served as Web Mercator
// beyond the square, a single point, data beyond the square's north and
// south edges, and a column whose rows carry several SRIDs.
TEST_F(Plans, EveryTileAtTheWorldsEdgesHoldsWhatPostgisDraws) {
  const std::string s = schema_ + ".";
  const std::string spread = "SELECT i, ST_Point(-175 + i * 35, 40 - i * 8) FROM generate_series(0, 10) i";
  // A grid in longitude and latitude, numbered from 1, transformed to `srid`.
  auto grid = [&](const std::string& table, int srid, const std::string& lons, const std::string& lats,
                  const std::string& extra_row) {
    const std::string t = s + table, srid_text = std::to_string(srid);
    return "CREATE TABLE " + t + " (id int PRIMARY KEY, geom geometry(Point, " + srid_text + "));"
           "INSERT INTO " + t + " SELECT row_number() OVER (), ST_Transform(ST_SetSRID(ST_Point(lon, lat), 4326), " +
           srid_text + ") FROM generate_series(" + lons + ") lon, generate_series(" + lats + ") lat;"
           "INSERT INTO " + t + " VALUES " + extra_row + ";"
           "CREATE INDEX ON " + t + " USING gist (geom); ANALYZE " + t + ";";
  };
  session_->exec(
      "CREATE TABLE " + s + "with_nan (id int PRIMARY KEY, geom geometry(Point, 4326));"
      "INSERT INTO " + s + "with_nan SELECT i, ST_SetSRID(p, 4326) FROM (" + spread + ") AS r(i, p);"
      "INSERT INTO " + s + "with_nan VALUES (1000, 'SRID=4326;POINT(NaN NaN)');"
      "CREATE TABLE " + s + "lone (id int PRIMARY KEY, geom geometry(Point, 4326));"
      "INSERT INTO " + s + "lone VALUES (1, 'SRID=4326;POINT(179 10)');"
      "CREATE TABLE " + s + "far_north (id int PRIMARY KEY, geom geometry(Point, 4326));"
      "INSERT INTO " + s + "far_north VALUES (1, 'SRID=4326;POINT(-100 84.9)'), (2, 'SRID=4326;POINT(-20 85.2)'),"
      " (3, 'SRID=4326;POINT(60 -85.0)'), (4, 'SRID=4326;POINT(140 -85.3)');"
      "CREATE TABLE " + s + "untagged (id int PRIMARY KEY, geom geometry);"
      "INSERT INTO " + s + "untagged SELECT i, p FROM (" + spread + ") AS r(i, p);"
      "INSERT INTO " + s + "untagged VALUES (1000, 'POINT(NaN NaN)');"
      "CREATE TABLE " + s + "several (id int PRIMARY KEY, geom geometry);"
      "INSERT INTO " + s + "several SELECT i, ST_SetSRID(p, 4326) FROM (" + spread + ") AS r(i, p);"
      "INSERT INTO " + s + "several VALUES (20, 'SRID=3857;POINT(1000 1000)'), (21, 'SRID=4326;POINT(200 10)'),"
      " (22, 'SRID=4326;LINESTRING(170 5, 190 5)'), (23, 'SRID=3035;POINT(4321000 3210000)'),"
      " (1000, 'SRID=4326;POINT(NaN NaN)');" +
      grid("laea_far", 3035, "-40, 70, 5", "22, 84, 4", "(999, ST_Transform('SRID=4326;POINT(-150 -40)'::geometry, 3035))") +
      grid("laea_nan", 3035, "-40, 70, 5", "22, 84, 4", "(1000, 'SRID=3035;POINT(NaN NaN)')") +
      grid("utm_far", 32633, "0, 30, 3", "30, 76, 3", "(999, ST_Transform('SRID=4326;POINT(120 10)'::geometry, 32633))") +
      grid("utm_nan", 32633, "0, 30, 3", "30, 76, 3", "(1000, 'SRID=32633;POINT(NaN NaN)')") +
      grid("east_of_zero", 4326, "0, 355, 15", "-60, 60, 30", "(999, 'SRID=4326;POINT(359 -80)')") +
      "CREATE TABLE " + s + "across (id int PRIMARY KEY, geom geometry(Geometry, 4326));"
      "INSERT INTO " + s + "across VALUES (1, 'SRID=4326;POINT(-190 10)'), (2, 'SRID=4326;POINT(185 -10)'),"
      " (3, 'SRID=4326;POINT(200 20)'), (4, 'SRID=4326;POINT(270 -30)'), (5, 'SRID=4326;POINT(359 40)'),"
      " (6, 'SRID=4326;LINESTRING(170 10, 190 10)'), (7, 'SRID=4326;LINESTRING(-170 -50, -190 -50)'),"
      " (8, 'SRID=4326;POLYGON((170 -20, 190 -20, 190 -10, 170 -10, 170 -20))'), (9, 'SRID=4326;POINT(10 10)');"
      "CREATE INDEX ON " + s + "across USING gist (geom);"
      "CREATE TABLE " + s + "beyond_square (id int PRIMARY KEY, geom geometry);"
      "INSERT INTO " + s + "beyond_square VALUES (1, 'POINT(20300000 0)'), (2, 'POINT(-20300000 1000000)'),"
      " (3, 'POINT(25000000 5000000)'), (4, 'LINESTRING(15000000 -5000000, 25000000 -5000000)'),"
      " (5, 'LINESTRING(-25000000 20500000, -15000000 20500000)'), (6, 'POINT(0 0)')");

  struct Case {
    std::string table;
    std::optional<std::string> default_srid;
    std::string reference_geometry;  // in Web Mercator
  };
  const std::string own = "ST_Transform(geom, 3857)";
  const std::vector<Case> cases{
      {"with_nan", std::nullopt, own},
      {"lone", std::nullopt, own},
      {"far_north", std::nullopt, own},
      {"untagged", "4326", "ST_Transform(ST_SetSRID(geom, 4326), 3857)"},
      {"several", std::nullopt, own},
      {"laea_far", std::nullopt, own},
      {"laea_nan", std::nullopt, own},
      {"utm_far", std::nullopt, own},
      {"utm_nan", std::nullopt, own},
      {"east_of_zero", std::nullopt, own},
      {"across", std::nullopt, own},
      {"beyond_square", "3857", "ST_SetSRID(geom, 3857)"},
  };
  for (const auto& c : cases) {
    Json source_record = source(c.table);
    if (c.default_srid) source_record["defaultSrid"] = *c.default_srid;
    for (std::uint32_t z = 0; z <= 3; ++z) {
      const std::uint32_t last = (1u << z) - 1;
      for (std::uint32_t x = 0; x <= last; ++x)
        for (std::uint32_t y = 0; y <= last; ++y) {
          const std::string envelope =
              "ST_TileEnvelope(" + std::to_string(z) + ", " + std::to_string(x) + ", " + std::to_string(y) + ")";
          // The rows past 1000 are not transformed at all: a NaN point is
          // outside every projection's domain.
          std::string expected = session_->value(
              "SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM " + s + c.table + " WHERE CASE WHEN "
              "id < 1000 THEN ST_AsMVTGeom(" + c.reference_geometry + ", " + envelope + ", 4096, 64, true) IS NOT "
              "NULL ELSE false END");
          auto reply = tile(source_record, z, x, y);
          EXPECT_EQ(reply.kind, shell::CommandReply::Kind::Raw)
              << c.table << " " << z << "/" << x << "/" << y << ": " << reply.error_message();
          EXPECT_EQ(feature_ids(reply), expected) << c.table << " " << z << "/" << x << "/" << y;
        }
    }
  }

  // The bounds of a projected grid and its far row hold every row.
  for (const char* table : {"laea_far", "utm_far"}) {
    Json bounds = info_json(source(table))["bounds"];
    ASSERT_TRUE(bounds.is_array()) << table;
    const std::string extent = "SELECT ST_Extent(ST_Transform(geom, 4326)) FROM " + s + table;
    auto corner = [&](const char* which) {
      return std::stod(session_->value("SELECT " + std::string(which) + "(e) FROM (" + extent + ") AS r(e)"));
    };
    EXPECT_LE(bounds[0].get<double>(), corner("ST_XMin")) << table;
    EXPECT_LE(bounds[1].get<double>(), corner("ST_YMin")) << table;
    EXPECT_GE(bounds[2].get<double>(), corner("ST_XMax")) << table;
    EXPECT_GE(bounds[3].get<double>(), corner("ST_YMax")) << table;
  }

  // A single point is its own extent: its bounds lie 10 metres around it.
  Json lone = info_json(source("lone"))["bounds"];
  ASSERT_TRUE(lone.is_array()) << "a single point has bounds";
  const double metre = 360.0 / 40075016.68557849;
  EXPECT_NEAR(lone[0].get<double>(), 179 - 10 * metre, 1e-6);
  EXPECT_NEAR(lone[2].get<double>(), 179 + 10 * metre, 1e-6);
  EXPECT_NEAR((lone[1].get<double>() + lone[3].get<double>()) / 2, 10, 1e-6);
  // Data beyond the square's edges is bounded by them.
  auto far = info(source("far_north"));
  ASSERT_TRUE(far.ok()) << far.error_message();
  EXPECT_NE(far.json_text.find(",-85.0511287798066,"), std::string::npos) << far.json_text;
  EXPECT_NE(far.json_text.find(",85.0511287798066]"), std::string::npos) << far.json_text;
}

// Counts the index scans of a plan (an EXPLAIN in JSON) and fails on any
// sequential scan of `table`.
void expect_index_only(const Json& node, const std::string& table, int& index_scans) {
  const std::string type = node.value("Node Type", "");
  if (type.find("Index Scan") != std::string::npos) ++index_scans;
  if (node.value("Relation Name", "") == table) {
    EXPECT_EQ(type.find("Seq Scan"), std::string::npos) << "a tile scans " << table << " whole";
  }
  if (node.contains("Plans"))
    for (const auto& child : node["Plans"]) expect_index_only(child, table, index_scans);
}

// Tables in national grids with their spatial index: every tile from zoom 8
// to 16 holds exactly the rows ST_AsMVTGeom keeps of every row transformed
// (found among the transformed rows by a box half a tile wider than the
// tile, far more than the buffer), at the edges of tiles too, and a tile
// reads them through the index.
TEST_F(Plans, NationalGridsAreDrawnThroughTheirIndex) {
  struct Grid {
    std::string table;
    int srid;
    double x0, y0, x1, y1, lon, lat;
  };
  const std::vector<Grid> grids{{"swiss_grid", 2056, 2485000, 1075000, 2834000, 1296000, 7.44, 46.95},
                                {"utm_grid", 25832, 280000, 5230000, 920000, 6100000, 9.51, 51.02}};
  for (const auto& g : grids) {
    const std::string t = schema_ + "." + g.table;
    // 400 × 375 points, each a little off its place in the grid.
    const std::string x = std::to_string(g.x0) + " + (i + (i * j * 37 % 100) / 100.0) * " + std::to_string((g.x1 - g.x0) / 400);
    const std::string y = std::to_string(g.y0) + " + (j + (i * j * 53 % 100) / 100.0) * " + std::to_string((g.y1 - g.y0) / 375);
    session_->exec("CREATE TABLE " + t + " (id int PRIMARY KEY, geom geometry(Point, " + std::to_string(g.srid) + "));"
                   "INSERT INTO " + t + " SELECT i * 1000 + j, ST_SetSRID(ST_Point(" + x + ", " + y + "), " +
                   std::to_string(g.srid) + ") FROM generate_series(0, 399) i, generate_series(0, 374) j;"
                   "CREATE INDEX " + g.table + "_geom ON " + t + " USING gist (geom); ANALYZE " + t + ";"
                   "CREATE TABLE " + t + "_drawn AS SELECT id, ST_Transform(geom, 3857) AS g FROM " + t + ";"
                   "CREATE INDEX ON " + t + "_drawn USING gist (g); ANALYZE " + t + "_drawn");
    for (std::uint32_t z = 8; z <= 16; ++z) {
      auto [x0, y0] = tile_of(g.lon, g.lat, static_cast<int>(z));
      for (auto [tx, ty] : {std::pair{x0, y0}, std::pair{x0 + 1, y0}, std::pair{x0, y0 + 1}}) {
        const std::string envelope =
            "ST_TileEnvelope(" + std::to_string(z) + ", " + std::to_string(tx) + ", " + std::to_string(ty) + ")";
        const std::string expected = session_->value(
            "SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM " + t + "_drawn WHERE g && ST_Expand(" +
            envelope + ", (ST_XMax(" + envelope + ") - ST_XMin(" + envelope + ")) / 2) AND ST_AsMVTGeom(g, " + envelope +
            ", 4096, 64, true) IS NOT NULL");
        auto reply = tile(source(g.table), z, tx, ty);
        ASSERT_EQ(reply.kind, shell::CommandReply::Kind::Raw) << reply.error_message();
        EXPECT_EQ(feature_ids(reply), expected) << g.table << " " << z << "/" << tx << "/" << ty;
        if (z == 8) {
          EXPECT_GT(expected.size(), 1000u) << "the tile holds much of the grid";
        }
      }
    }

    // The plan's own statement at zoom 14 reads the table through its index,
    // and is cheap enough for the server not to compile it (JIT) per tile.
    postgis_tiles::PostgisSourceKey key{schema_, g.table, "geom", std::nullopt};
    auto planning = postgis_tiles::postgis_source_plan(pool_entry(conn()), key);
    auto plan = runtime::block_on(std::move(planning));
    ASSERT_TRUE(plan.has_value()) << plan.error();
    auto [x14, y14] = tile_of(g.lon, g.lat, 14);
    const std::string statement = unique_name("tile_");
    session_->exec("PREPARE " + statement + " (int4, int4, int4, float8) AS " + (*plan)->tile_sql);
    Json explained = Json::parse(session_->value(
        "EXPLAIN (FORMAT JSON) EXECUTE " + statement + "(14, " + std::to_string(x14) +
        ", " + std::to_string(y14) + ", " + postgis_tiles::sql_number(postgis_tiles::tile_margin(14)) + ")"));
    int index_scans = 0;
    expect_index_only(explained.at(0).at("Plan"), g.table, index_scans);
    EXPECT_GE(index_scans, 1) << g.table << ": " << explained.dump();
    EXPECT_LT(explained.at(0).at("Plan").at("Total Cost").get<double>(),
              std::stod(session_->value("SHOW jit_above_cost")))
        << explained.dump();
  }
}

// A row PostGIS cannot transform (an easting with its zone number before
// it, a value of 1e30), a point with one NaN coordinate and an infinite one
// cost only themselves: every tile draws the other rows (ids below 9000) as
// ST_AsMVTGeom keeps them, and the source has bounds around them. So in a
// column of several SRIDs.
TEST_F(Plans, RowsThatCannotBeTransformedCostOnlyThemselves) {
  const std::string s = schema_ + ".";
  auto bad_rows = [](const std::string& srid) {
    return "(9000, ST_SetSRID(ST_Point(32512345, 5400000), " + srid + ")), (9001, ST_SetSRID(ST_Point(1e30, 1e30), " +
           srid + ")), (9002, ST_SetSRID(ST_Point(500000, 'NaN'), " + srid + ")), (9003, ST_SetSRID(ST_Point("
           "'-Infinity', 'Infinity'), " + srid + ")), (9004, ST_SetSRID(ST_Point('Infinity', 100000), " + srid + "))";
  };
  session_->exec(
      "CREATE TABLE " + s + "utm_bad (id int PRIMARY KEY, geom geometry(Point, 25832));"
      "INSERT INTO " + s + "utm_bad SELECT i * 100 + j, ST_Transform(ST_SetSRID(ST_Point(6 + i * 0.3, 48 + j * 0.3), "
      "4326), 25832) FROM generate_series(0, 29) i, generate_series(0, 19) j;"
      "INSERT INTO " + s + "utm_bad VALUES " + bad_rows("25832") + ";"
      "CREATE INDEX ON " + s + "utm_bad USING gist (geom); ANALYZE " + s + "utm_bad;"
      "CREATE TABLE " + s + "mixed_bad (id int PRIMARY KEY, geom geometry);"
      "INSERT INTO " + s + "mixed_bad SELECT i, ST_Transform(ST_SetSRID(ST_Point(-4 + i * 0.05, 51 + i * 0.05), 4326), "
      "27700) FROM generate_series(1, 100) i;"
      "INSERT INTO " + s + "mixed_bad SELECT 100 + i, ST_SetSRID(ST_Point(-3 + i * 0.05, 52), 4326) FROM "
      "generate_series(1, 100) i;"
      "INSERT INTO " + s + "mixed_bad VALUES " + bad_rows("27700"));
  for (const std::string table : {"utm_bad", "mixed_bad"}) {
    Json info_record = info_json(source(table));
    ASSERT_TRUE(info_record["bounds"].is_array()) << table << ": " << info_record.dump();
    const std::string extent = "(SELECT ST_Extent(ST_Transform(geom, 4326)) AS e FROM " + s + table + " WHERE id < 9000)";
    auto corner = [&](const char* which) {
      return std::stod(session_->value("SELECT " + std::string(which) + "(e) FROM " + extent + " AS r"));
    };
    const Json& bounds = info_record["bounds"];
    EXPECT_NEAR(bounds[0].get<double>(), corner("ST_XMin"), 1.0) << table;
    EXPECT_NEAR(bounds[1].get<double>(), corner("ST_YMin"), 1.0) << table;
    EXPECT_NEAR(bounds[2].get<double>(), corner("ST_XMax"), 1.0) << table;
    EXPECT_NEAR(bounds[3].get<double>(), corner("ST_YMax"), 1.0) << table;

    for (int z : {0, 3, 6, 10, 14}) {
      auto [x, y] = tile_of(table == "utm_bad" ? 9.0 : -1.0, table == "utm_bad" ? 50.0 : 52.0, z);
      const std::string envelope = "ST_TileEnvelope(" + std::to_string(z) + ", " + std::to_string(x) + ", " +
                                   std::to_string(y) + ")";
      const std::string expected = session_->value(
          "SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM " + s + table + " WHERE CASE WHEN id < 9000 "
          "THEN ST_AsMVTGeom(ST_Transform(geom, 3857), " + envelope + ", 4096, 64, true) IS NOT NULL ELSE false END");
      auto reply = tile(source(table), static_cast<std::uint32_t>(z), x, y);
      ASSERT_EQ(reply.kind, shell::CommandReply::Kind::Raw) << table << " " << z << ": " << reply.error_message();
      EXPECT_EQ(feature_ids(reply), expected) << table << " " << z << "/" << x << "/" << y;
      if (z == 0) {
        EXPECT_FALSE(expected.empty());
      }
    }
  }
}

// A row added far from the others after the source's first tile (as an
// edit in the program or another client makes it) is drawn in its tiles.
TEST_F(Plans, ARowAddedAfterTheFirstTileIsDrawn) {
  for (int srid : {2056, 4326}) {
    const std::string table = "bern_" + std::to_string(srid), t = schema_ + "." + table;
    const std::string srid_text = std::to_string(srid);
    session_->exec("CREATE TABLE " + t + " (id int PRIMARY KEY, geom geometry(Point, " + srid_text + "));"
                   "INSERT INTO " + t + " SELECT i, ST_Transform(ST_SetSRID(ST_Point(7.40 + i * 0.001, 46.90 + i * "
                   "0.001), 4326), " + srid_text + ") FROM generate_series(1, 100) i");
    ASSERT_EQ(layers(source(table), 0, 0, 0).at(0).features.size(), 100u) << srid;
    // Moscow: far from the others, yet within the region where the Swiss
    // grid and its inverse still agree.
    session_->exec("INSERT INTO " + t + " VALUES (1000, ST_Transform('SRID=4326;POINT(37.62 55.75)'::geometry, " +
                   srid_text + "))");
    // Where the row is drawn.
    const std::string drawn = "(SELECT ST_Transform(ST_Transform(geom, 3857), 4326) AS p FROM " + t + " WHERE id = 1000)";
    const double lon = std::stod(session_->value("SELECT ST_X(p) FROM " + drawn + " AS r"));
    const double lat = std::stod(session_->value("SELECT ST_Y(p) FROM " + drawn + " AS r"));
    for (int z : {0, 4, 8}) {
      auto [x, y] = tile_of(lon, lat, z);
      std::set<std::uint64_t> ids;
      for (const auto& layer : layers(source(table), static_cast<std::uint32_t>(z), x, y))
        for (const auto& feature : layer.features) ids.insert(feature.id.value_or(0));
      EXPECT_TRUE(ids.contains(1000)) << srid << " " << z << "/" << x << "/" << y;
    }
  }
}

// Extents are measured on connections of their own, reading the table
// once: while four of them wait on tables another session has locked, the
// listing and a tile of a planned source still answer at once.
TEST_F(Plans, ExtentsLeaveListingsAndTilesTheirConnections) {
  const std::string application = unique_name("qt_bounds_");
  const std::string connection = conn("options='-c statement_timeout=20000' application_name=" + application);
  std::string tables;
  for (int i = 0; i < 4; ++i) {
    const std::string t = schema_ + ".guarded_" + std::to_string(i);
    session_->exec("CREATE TABLE " + t + " (id int PRIMARY KEY, geom geometry(Point, 4326));"
                   "INSERT INTO " + t + " SELECT n, ST_SetSRID(ST_Point(n * 0.1, " + std::to_string(i) + "), 4326) "
                   "FROM generate_series(1, 20) n; ALTER TABLE " + t + " ENABLE ROW LEVEL SECURITY");
    tables += (tables.empty() ? "" : ", ") + t;
  }
  ASSERT_TRUE(info(source("places", "geom", connection)).ok());

  // Under row-level security the extent is exact: its query reads the
  // table once.
  postgis_tiles::TileSqlParts parts;
  parts.table_ref = schema_ + ".guarded_0";
  parts.geometry_column = "geom";
  parts.srid = 4326;
  session_->exec("PREPARE extent_of_guarded(int4) AS " +
                 postgis_tiles::extent_sql("public", "(SELECT ST_Extent(geom::geometry) FROM " + parts.table_ref +
                                                         ")::geometry", true));
  std::string plan = session_->value("EXPLAIN (FORMAT JSON) EXECUTE extent_of_guarded(4326)");
  session_->exec("DEALLOCATE extent_of_guarded");
  std::size_t scans = 0;
  for (auto at = plan.find("\"Relation Name\": \"guarded_0\""); at != std::string::npos;
       at = plan.find("\"Relation Name\": \"guarded_0\"", at + 1))
    ++scans;
  EXPECT_EQ(scans, 1u) << plan;

  Session locker;
  locker.exec("BEGIN; LOCK TABLE " + tables + " IN ACCESS EXCLUSIVE MODE");
  std::vector<app::PendingReply> builds;
  for (int i = 0; i < 4; ++i)
    builds.push_back(harness_.invoke(
        "postgis_tiles_source_info", Json{{"source", source("guarded_" + std::to_string(i), "geom", connection)}}));
  // Until the extents wait on the lock.
  std::string waiting;
  for (int i = 0; i < 1000 && waiting != "t"; ++i) {
    waiting = session_->value("SELECT count(*) >= 2 FROM pg_stat_activity WHERE application_name = '" + application +
                              "' AND wait_event_type = 'Lock'");
    if (waiting != "t") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(waiting, "t");

  auto listing = harness_.invoke("postgis_tiles_list_sources", Json{{"connection", connection}});
  auto drawing = harness_.invoke("postgis_tiles_tile", Json{{"source", source("places", "geom", connection)}, {"z", 0},
                                                            {"x", 0}, {"y", 0}});
  auto listed = listing.wait(std::chrono::seconds(10));
  auto drawn = drawing.wait(std::chrono::seconds(10));
  const auto answered = std::max(listing.answered_at(), drawing.answered_at());
  locker.exec("COMMIT");
  EXPECT_TRUE(listed.ok()) << listed.error_message();
  EXPECT_EQ(drawn.kind, shell::CommandReply::Kind::Raw) << drawn.error_message();
  for (auto& build : builds) {
    auto described = build.wait(std::chrono::seconds(20));
    ASSERT_TRUE(described.ok()) << described.error_message();
    EXPECT_TRUE(Json::parse(described.json_text)["bounds"].is_array()) << described.json_text;
    EXPECT_GT(build.answered_at(), answered) << "an extent ended before the listing and the tile answered";
  }
}

// A table the user may select from, in a schema the user may not use: the
// catalogues describe it, but no query can read its rows.
TEST_F(Plans, ATableInASchemaWithoutUsageIsRefusedAtOnce) {
  const std::string closed = schema_ + "_closed";
  struct DropClosed {
    Session& session;
    std::string schema;
    ~DropClosed() { session.exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE"); }
  } drop{*session_, closed};
  session_->exec("CREATE SCHEMA " + closed + "; CREATE TABLE " + closed + ".pts (id int PRIMARY KEY, geom "
                 "geometry(Point, 4326)); INSERT INTO " + closed + ".pts VALUES (1, 'SRID=4326;POINT(1 1)');"
                 "GRANT SELECT ON " + closed + ".pts TO " + cluster()["QUILLMOR_PG_READER"]);
  Json pts{{"connection", conn("", "", cluster()["QUILLMOR_PG_READER"])}, {"schema", closed}, {"table", "pts"},
           {"geometryColumn", "geom"}};
  const std::string denied = "Could not read the table columns: permission denied for schema " + closed;
  EXPECT_EQ(info(pts).error_message(), denied);
  EXPECT_EQ(tile(pts, 0, 0, 0).error_message(), denied);
}

// Under row-level security the bounds come from the rows the user sees,
// never from statistics over every row.
TEST_F(Plans, BoundsUnderRowLevelSecurityCoverOnlyTheVisibleRows) {
  const std::string t = schema_ + ".guarded";
  const std::string reader = cluster()["QUILLMOR_PG_READER"];
  session_->exec("CREATE TABLE " + t + " (id int PRIMARY KEY, open boolean, geom geometry(Point, 4326));"
                 "INSERT INTO " + t + " SELECT i, i % 10 = 0 AND i BETWEEN 100 AND 300, ST_SetSRID(ST_Point("
                 "-170 + i * 0.8, -60 + i * 0.3), 4326) FROM generate_series(0, 400) i;"
                 "ANALYZE " + t + "; ALTER TABLE " + t + " ENABLE ROW LEVEL SECURITY;"
                 "CREATE POLICY open_rows ON " + t + " FOR SELECT TO " + reader + " USING (open);"
                 "GRANT SELECT ON " + t + " TO " + reader);
  // The visible rows lie between -90 and 70 east, -30 and 30 north.
  Json bounds = info_json(source("guarded", "geom", conn("", "", reader)))["bounds"];
  ASSERT_TRUE(bounds.is_array()) << bounds.dump();
  // Grown by their padding, well inside the extent of all rows (-170 to
  // 150 east, -60 to 60 north).
  EXPECT_GT(bounds[0].get<double>(), -105);
  EXPECT_LT(bounds[2].get<double>(), 85);
  EXPECT_GT(bounds[1].get<double>(), -50);
  EXPECT_LT(bounds[3].get<double>(), 50);
  EXPECT_LT(bounds[0].get<double>(), -90);
  EXPECT_GT(bounds[3].get<double>(), 30);
}

// Sources that cannot be drawn say why: a column of another spatial type,
// and rows of a geometry type that no vector tile holds.
TEST_F(Plans, WhatCannotBeDrawnIsNamed) {
  const std::string s = schema_ + ".";
  session_->exec("CREATE TABLE " + s + "globe (id int PRIMARY KEY, geog geography(Point, 4326));"
                 "CREATE DOMAIN " + s + "place AS geometry;"
                 "CREATE TABLE " + s + "wrapped (id int PRIMARY KEY, spot " + s + "place);"
                 "INSERT INTO " + s + "globe VALUES (1, 'POINT(1 1)'); INSERT INTO " + s + "wrapped VALUES (1, "
                 "'SRID=4326;POINT(1 1)');"
                 "CREATE TABLE " + s + "solids (id int PRIMARY KEY, geom geometry(GeometryZ, 4326));"
                 "INSERT INTO " + s + "solids VALUES (1, 'SRID=4326;POINT(-100 10 0)'),"
                 " (2, 'SRID=4326;POLYHEDRALSURFACE Z (((10 10 0, 10 11 0, 11 11 0, 10 10 0)))'),"
                 " (3, 'SRID=4326;TIN Z (((20 -10 0, 20 -11 0, 21 -11 0, 20 -10 0)))')");
  const std::string advice = ", which is not drawn as tiles. Add a view that casts the column to geometry, and use the view.";
  EXPECT_EQ(info(source("globe", "geog")).error_message(),
            "The column geog of " + schema_ + ".globe is of type public.geography(Point,4326)" + advice);
  EXPECT_EQ(info(source("wrapped", "spot")).error_message(),
            "The column spot of " + schema_ + ".wrapped is of type " + schema_ + ".place" + advice);

  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string>> tiles{
      {0, 0, 0, "POLYHEDRALSURFACE, TIN"}, {1, 1, 0, "POLYHEDRALSURFACE"}, {1, 1, 1, "TIN"}};
  for (const auto& [z, x, y, types] : tiles)
    EXPECT_EQ(tile(source("solids"), z, x, y).error_message(),
              "Could not render the tile: " + types + " geometries cannot be drawn in a vector tile.")
        << z << "/" << x << "/" << y;
  // Tiles without such rows draw.
  EXPECT_EQ(layers(source("solids"), 1, 0, 0).at(0).features.size(), 1u);
}

}  // namespace
}  // namespace quillmor::pg_testing
