// A PostGIS table added through Add data → PostgreSQL in the real shell: the
// person fills in the connection details, connects, picks the table and adds
// it; the database renders its tiles and the map shows the polygon. Removing
// the layer closes the program's connections to the database.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/harness.h"
#include "e2e/editable_parks.h"
#include "e2e/interface_actions.h"
#include "e2e/page_snapshot.h"
#include "pg/pg_test_support.h"
#include "support/page_driver.h"
#include "support/files.h"

namespace quillmor {
namespace {

using e2e::click;
using e2e::near;
using e2e::Rgb;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

// The colours at the middle of the map and `offset` CSS pixels above and below it.
std::vector<Rgb> map_centre_colours(WebKitWebView* view, double offset, const char* png = nullptr) {
  PageJson centre = run_js(view, R"(
    const rect = document.querySelector('.map canvas').getBoundingClientRect();
    return {x: rect.left + rect.width / 2, y: rect.top + rect.height / 2, width: window.innerWidth};)");
  e2e::Surface surface = e2e::snapshot(view);
  if (!surface) return {};
  if (png) cairo_surface_write_to_png(surface.get(), png);
  std::vector<Rgb> colours;
  for (double dy : {0.0, -offset, offset})
    colours.push_back(e2e::pixel_at(surface.get(), centre["width"].get<double>(),
                                    PageJson{{"x", centre["x"]}, {"y", centre["y"].get<double>() + dy}}));
  return colours;
}

std::string describe(const std::vector<Rgb>& colours) {
  std::string text;
  for (const auto& c : colours) text += e2e::describe(c) + " ";
  return text;
}

// Drops the test's schema when the test ends, however it ends.
struct DropSchema {
  pg_testing::Session& session;
  std::string schema;
  ~DropSchema() { session.exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE"); }
};

// Types into the form field labelled `label`, as a person would.
bool type_into(WebKitWebView* view, const std::string& label, const std::string& text) {
  return run_js(view, "const field = [...document.querySelectorAll('dialog label')].find((l) => "
                      "l.querySelector('span')?.textContent === " + PageJson(label).dump() +
                      ")?.querySelector('input'); if (!field) return false; field.focus(); field.value = " +
                      PageJson(text).dump() + "; field.dispatchEvent(new Event('input', {bubbles: true})); return true;") ==
         true;
}

// Chooses `value` in the form's drop-down labelled `label`.
bool choose(WebKitWebView* view, const std::string& label, const std::string& value) {
  return run_js(view, "const select = [...document.querySelectorAll('dialog label')].find((l) => "
                      "l.querySelector('span')?.textContent === " + PageJson(label).dump() +
                      ")?.querySelector('select'); if (!select) return false; select.value = " + PageJson(value).dump() +
                      "; select.dispatchEvent(new Event('change', {bubbles: true})); return select.value === " +
                      PageJson(value).dump() + ";") == true;
}

// Opens Add data → PostgreSQL → Rendered by the database.
bool open_rendered_by_database(WebKitWebView* view) {
  return click(view, ".toolbar button", "Add data") &&
         pump_until([&] { return click(view, "dialog [role=tab]", "PostgreSQL"); }) &&
         pump_until([&] { return click(view, "dialog label.tab", "Rendered by the database"); });
}

// Adds `table` ("schema.table", as the list shows it) through Add data →
// PostgreSQL → Rendered by the database as the viewer role, over a verified
// TLS connection: the person fills in the connection details, connects,
// picks the table, sees its `facts` and adds it as `layer_name`.
void add_table_through_dialog(WebKitWebView* view, const std::string& table, const std::string& facts,
                              const std::string& layer_name) {
  const auto& cluster = pg_testing::cluster();
  const std::string viewer = cluster["QUILLMOR_PG_VIEWER"];
  ASSERT_TRUE(open_rendered_by_database(view));
  // The certificate is checked against the test authority, by host name.
  ASSERT_TRUE(pump_until([&] { return type_into(view, "Host", "localhost"); }));
  ASSERT_TRUE(type_into(view, "Port", cluster["QUILLMOR_PG_PORT"]));
  ASSERT_TRUE(type_into(view, "Database", cluster["QUILLMOR_PG_DATABASE"]));
  ASSERT_TRUE(type_into(view, "User", viewer));
  ASSERT_TRUE(type_into(view, "Password", cluster["QUILLMOR_PG_VIEWER_PASSWORD"]));
  ASSERT_TRUE(choose(view, "SSL mode", "verify-full"));
  ASSERT_TRUE(pump_until([&] {
    return type_into(view, "Root certificate file (blank: the system's authorities)", cluster["QUILLMOR_PG_CA"]);
  }));
  ASSERT_TRUE(click(view, "dialog button", "Connect"));
  auto status = [&] { return run_js(view, "return document.querySelector('dialog [role=status]')?.textContent ?? '';"); };
  ASSERT_TRUE(pump_until([&] { return status().get<std::string>().starts_with("Found "); }, std::chrono::seconds(30)))
      << status().dump() << run_js(view, "return document.querySelector('dialog [role=alert]')?.textContent ?? null;").dump();

  // Pick the table by its option text, as the list shows it.
  PageJson picked = run_js(view, "const select = [...document.querySelectorAll('dialog label')].find((l) => "
                                 "l.querySelector('span')?.textContent === 'Table').querySelector('select');"
                                 "const option = [...select.options].find((o) => o.textContent === " +
                                     PageJson(table).dump() +
                                     "); if (!option) return null; select.value = option.value;"
                                     "select.dispatchEvent(new Event('change', {bubbles: true})); return option.value;");
  ASSERT_TRUE(picked.is_string()) << "the table is not listed";
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "return document.querySelector('[data-testid=postgis-table-facts]')?.textContent ?? '';") ==
           facts;
  }));
  ASSERT_TRUE(type_into(view, "Layer name (optional)", layer_name));
  ASSERT_TRUE(click(view, "dialog button", "Add layer"));
  ASSERT_TRUE(pump_until([&] {
    return e2e::layer_names(view) == PageJson{layer_name};
  }, std::chrono::seconds(30))) << run_js(view, "return document.querySelector('dialog [role=alert]')?.textContent ?? null;").dump();
}

// Lets the viewer role read `table` in `schema`.
std::string grant_to_viewer(const std::string& schema, const std::string& table) {
  const std::string viewer = pg_testing::cluster()["QUILLMOR_PG_VIEWER"];
  return "GRANT USAGE ON SCHEMA " + schema + " TO " + viewer + "; GRANT SELECT ON " + schema + "." + table + " TO " + viewer;
}

TEST(AddPostgis, ATableAddedThroughTheDialogIsDrawnByTheDatabase) {
  const auto& cluster = pg_testing::cluster();
  ASSERT_TRUE(cluster.ready()) << "No PostgreSQL test cluster: run tools/test-services.sh start";
  std::string schema = pg_testing::unique_name("e2e_");
  pg_testing::Session session;
  // The program connects as a role of its own, so its connections can be counted.
  const std::string viewer = cluster["QUILLMOR_PG_VIEWER"];
  // A square in the middle of the Pacific: ocean all around on the basemap.
  // Its table has a column named like the tile query's row, which must not
  // stand in for it.
  session.exec("CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
               ".pacific (id int PRIMARY KEY, name text, tile text, geom geometry(Polygon, 4326));"
               "INSERT INTO " + schema + ".pacific VALUES (1, 'square', 'one', "
               "'SRID=4326;POLYGON((-160 -10, -140 -10, -140 10, -160 10, -160 -10))');" +
               grant_to_viewer(schema, "pacific"));
  auto connections = [&] {
    return session.value("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + viewer + "'");
  };
  DropSchema drop{session, schema};

  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  WebKitWebView* view = *ready;

  ASSERT_NO_FATAL_FAILURE(add_table_through_dialog(view, schema + ".pacific", "POLYGON, SRID 4326", "Pacific square"));

  // The map fits the layer: its middle is the square, the first palette
  // colour at 45 % over the ocean. The middle lies on the equator, where two
  // rows of tiles meet: both are drawn.
  const Rgb square_over_ocean{135, 189, 189};
  std::vector<Rgb> seen;
  bool drawn = pump_until([&] {
    seen = map_centre_colours(view, 40);
    return seen.size() == 3 &&
           std::all_of(seen.begin(), seen.end(), [&](const Rgb& c) { return near(c, square_over_ocean, 8); });
  }, std::chrono::seconds(30));
  if (!drawn) {
    std::string png = (e2e::output_folder() / "add_postgis.png").string();
    map_centre_colours(view, 40, png.c_str());
    ADD_FAILURE() << "the square is not drawn: screenshot " << png << ", colours " << describe(seen);
  }
  // The password is nowhere on the page once the dialog is gone.
  EXPECT_EQ(run_js(view, "return document.documentElement.outerHTML.includes(" +
                             PageJson(cluster["QUILLMOR_PG_VIEWER_PASSWORD"]).dump() + ");"),
            false);

  // Removing the layer, the last one drawn from that database, disconnects it.
  EXPECT_NE(connections(), "0");
  ASSERT_TRUE(click(view, ".layer-list button[aria-label='Remove Pacific square']", "×"));
  std::string left;
  EXPECT_TRUE(pump_until([&] { return (left = connections()) == "0"; }, std::chrono::seconds(20)))
      << left << " connections are still open";
}

// Points beside the antimeridian, one on each side, in a table with a row of
// NaN coordinates, which leaves the source no extent to clip its tiles to.
// The person zooms out until both edges of the world are on the map: the
// first and the last column of tiles each draw their point.
TEST(AddPostgis, PointsAtBothEdgesOfTheWorldAreDrawn) {
  const auto& cluster = pg_testing::cluster();
  ASSERT_TRUE(cluster.ready()) << "No PostgreSQL test cluster: run tools/test-services.sh start";
  std::string schema = pg_testing::unique_name("e2e_");
  pg_testing::Session session;
  session.exec("CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
               ".edges (id int PRIMARY KEY, geom geometry(Point, 4326));"
               "INSERT INTO " + schema + ".edges VALUES (1, 'SRID=4326;POINT(179 10)'), "
               "(2, 'SRID=4326;POINT(-179 -10)'), (3, 'SRID=4326;POINT(NaN NaN)');" +
               grant_to_viewer(schema, "edges"));
  DropSchema drop{session, schema};

  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  WebKitWebView* view = *ready;
  ASSERT_NO_FATAL_FAILURE(add_table_through_dialog(view, schema + ".edges", "POINT, SRID 4326", "Edges"));

  // The person zooms out until the whole world is in view; each point is
  // looked for where the map shows it nearest the middle, as the map repeats
  // the world east and west and the two may lie on neighbouring copies.
  // The map first fits the layer's bounds once they arrive: its centre is
  // read once the view has stayed the same for a second.
  PageJson settled = e2e::map_points(view, {});
  ASSERT_TRUE(pump_until([&] {
    const auto since = std::chrono::steady_clock::now();
    pump_until([&] { return std::chrono::steady_clock::now() - since > std::chrono::seconds(1); });
    PageJson now = e2e::map_points(view, {});
    const bool same = now["center"] == settled["center"] && now["zoom"] == settled["zoom"];
    settled = now;
    return same;
  }, std::chrono::seconds(30)));
  const double centre = settled["center"][0].get<double>();
  ASSERT_TRUE(e2e::zoom_out_to_show(view, {{centre - 175, 0}, {centre + 175, 0}}))
      << e2e::map_points(view, {{centre - 175, 0}, {centre + 175, 0}}).dump();
  auto nearest_copy = [&](double lon) { return lon + 360 * std::round((centre - lon) / 360); };
  const std::vector<std::pair<double, double>> places{{nearest_copy(179), 10}, {nearest_copy(-179), -10}};
  // The layer's colour fills each point's circle.
  const std::vector<int> colour = e2e::top_layer_colour(view);
  ASSERT_EQ(colour.size(), 3u);
  const Rgb point{colour[0], colour[1], colour[2]};
  PageJson at;
  Rgb east{}, west{};
  e2e::Surface shot;
  bool drawn = pump_until([&] {
    at = e2e::map_points(view, places);
    shot = e2e::snapshot(view);
    if (!shot || !at.value("inside", false)) return false;
    const double width = at["width"].get<double>();
    east = e2e::pixel_at(shot.get(), width, at["points"][0]);
    west = e2e::pixel_at(shot.get(), width, at["points"][1]);
    return near(east, point, 10) && near(west, point, 10);
  }, std::chrono::seconds(30));
  ASSERT_TRUE(shot);
  const std::string png = (e2e::output_folder() / "add_postgis_edges.png").string();
  cairo_surface_write_to_png(shot.get(), png.c_str());
  EXPECT_TRUE(drawn) << "screenshot " << png << ": at 179E " << e2e::describe(east) << ", at 179W "
                     << e2e::describe(west) << ", view " << at.dump();

  ASSERT_TRUE(click(view, ".layer-list button[aria-label='Remove Edges']", "×"));
  EXPECT_TRUE(pump_until([&] { return e2e::layer_names(view) == PageJson::array(); }));
}

// A table in a projected grid (UTM zone 4N) that holds, beside a square in
// the Pacific, a row whose easting carries its zone number, which no
// projection takes: the square is still drawn. When the table's tiles then
// fail (the person may no longer read it) and the person zooms in twice,
// the page says so once for the layer, naming it and the database's reason.
TEST(AddPostgis, ARowBeyondItsProjectionLeavesTheRestDrawnAndFailingTilesAreSaidOnce) {
  const auto& cluster = pg_testing::cluster();
  ASSERT_TRUE(cluster.ready()) << "No PostgreSQL test cluster: run tools/test-services.sh start";
  std::string schema = pg_testing::unique_name("e2e_");
  pg_testing::Session session;
  session.exec("CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
               ".utm_pacific (id int PRIMARY KEY, geom geometry(Geometry, 32604));"
               "INSERT INTO " + schema + ".utm_pacific VALUES (1, ST_Transform('SRID=4326;POLYGON((-160 -10, -140 -10, "
               "-140 10, -160 10, -160 -10))'::geometry, 32604)), (2, 'SRID=32604;POINT(32512345 5400000)');"
               "CREATE INDEX ON " + schema + ".utm_pacific USING gist (geom);" +
               grant_to_viewer(schema, "utm_pacific"));
  DropSchema drop{session, schema};

  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  WebKitWebView* view = *ready;
  ASSERT_NO_FATAL_FAILURE(
      add_table_through_dialog(view, schema + ".utm_pacific", "GEOMETRY, SRID 32604", "UTM Pacific"));

  // The map fits the square, as the row beyond the projection is left out
  // of the bounds: the layer's colour at 45 % over the ocean fills the middle.
  const std::vector<int> colour = e2e::top_layer_colour(view);
  ASSERT_EQ(colour.size(), 3u);
  const Rgb ocean{207, 227, 234};
  Rgb square{};
  for (std::size_t i = 0; i < 3; ++i) square[i] = static_cast<int>(std::lround(ocean[i] * 0.55 + colour[i] * 0.45));
  std::vector<Rgb> seen;
  bool drawn = pump_until([&] {
    seen = map_centre_colours(view, 40);
    return seen.size() == 3 && std::all_of(seen.begin(), seen.end(), [&](const Rgb& c) { return near(c, square, 8); });
  }, std::chrono::seconds(30));
  if (!drawn) {
    std::string png = (e2e::output_folder() / "add_postgis_utm.png").string();
    map_centre_colours(view, 40, png.c_str());
    ADD_FAILURE() << "the square is not drawn: screenshot " << png << ", colours " << describe(seen)
                  << ", expected " << e2e::describe(square);
  }
  const std::string toasts = "return [...document.querySelectorAll('.toast-text')].map((t) => t.textContent);";
  EXPECT_EQ(run_js(view, toasts), PageJson::array()) << "no tile failed";

  // The person may no longer read the table; each zoom asks for new tiles.
  const std::string viewer = cluster["QUILLMOR_PG_VIEWER"];
  session.exec("REVOKE SELECT ON " + schema + ".utm_pacific FROM " + viewer);
  const std::string notice = "Some tiles of \"UTM Pacific\" could not be drawn.Could not render the tile: permission "
                             "denied for table utm_pacific";
  auto zoom_in = [&] { return run_js(view, "document.querySelector('.maplibregl-ctrl-zoom-in').click(); return true;"); };
  PageJson shown;
  ASSERT_EQ(zoom_in(), true);
  EXPECT_TRUE(pump_until([&] { return (shown = run_js(view, toasts)) == PageJson{notice}; }, std::chrono::seconds(30)))
      << shown.dump();
  // More failed tiles add no second notice and no count (the notice may
  // have closed by itself meanwhile).
  ASSERT_EQ(zoom_in(), true);
  const auto since = std::chrono::steady_clock::now();
  pump_until([&] {
    shown = run_js(view, toasts);
    EXPECT_TRUE(shown == PageJson{notice} || shown == PageJson::array()) << shown.dump();
    return std::chrono::steady_clock::now() - since > std::chrono::seconds(3);
  });

  ASSERT_TRUE(click(view, ".layer-list button[aria-label='Remove UTM Pacific']", "×"));
  EXPECT_TRUE(pump_until([&] { return e2e::layer_names(view) == PageJson::array(); }));
  run_js(view, "document.querySelectorAll('.toast button[aria-label=Dismiss]').forEach((b) => b.click()); return null;");
}

// A table in a projection without an inverse (+proj=airy, SRID 990001 of
// the test cluster), whose coordinates PostGIS can never bring to the map:
// once added and the map settled, the page says that the layer draws
// nothing and why, and says it until the person closes the notice.
TEST(AddPostgis, ALayerInAProjectionWithoutAnInverseSaysWhyItDrawsNothing) {
  const auto& cluster = pg_testing::cluster();
  ASSERT_TRUE(cluster.ready()) << "No PostgreSQL test cluster: run tools/test-services.sh start";
  std::string schema = pg_testing::unique_name("e2e_");
  pg_testing::Session session;
  session.exec("CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
               ".airy (id int PRIMARY KEY, geom geometry(Point, 990001));"
               "INSERT INTO " + schema + ".airy VALUES (1, 'SRID=990001;POINT(0 0)'), (2, 'SRID=990001;POINT(1000 "
               "2000)');" + grant_to_viewer(schema, "airy"));
  DropSchema drop{session, schema};

  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  WebKitWebView* view = *ready;
  ASSERT_NO_FATAL_FAILURE(add_table_through_dialog(view, schema + ".airy", "POINT, SRID 990001", "Airy points"));

  const std::string toasts = "return [...document.querySelectorAll('.toast-text')].map((t) => t.textContent);";
  const std::string notice = "No tile of \"Airy points\" could be drawn.Could not render the tile: The projection "
                             "of SRID 990001 has no inverse, so PostGIS cannot bring the table's coordinates to the map "
                             "(transform: No inverse operation (4098)). Transform the table to another SRID to draw it.";
  PageJson shown;
  EXPECT_TRUE(pump_until([&] { return (shown = run_js(view, toasts)) == PageJson{notice}; }, std::chrono::seconds(30)))
      << shown.dump();
  const std::string png = (e2e::output_folder() / "add_postgis_airy.png").string();
  if (e2e::Surface shot = e2e::snapshot(view)) cairo_surface_write_to_png(shot.get(), png.c_str());
  // Past the time a notice that closes by itself stays, it is still there.
  const auto since = std::chrono::steady_clock::now();
  pump_until([&] { return std::chrono::steady_clock::now() - since > std::chrono::seconds(9); });
  EXPECT_EQ(run_js(view, toasts), PageJson{notice});

  ASSERT_TRUE(click(view, ".layer-list button[aria-label='Remove Airy points']", "×"));
  EXPECT_TRUE(pump_until([&] { return e2e::layer_names(view) == PageJson::array(); }));
  run_js(view, "document.querySelectorAll('.toast button[aria-label=Dismiss]').forEach((b) => b.click()); return null;");
}

// A connection string whose key password holds "#", typed as a person
// would: once connected, the saved connection is offered by its label, which
// shows "****" for all that libpq reads as a password, and no password is
// anywhere on the page. (libpq reads a query value up to the next "&", so
// the "#" and what follows belong to the password.)
TEST(AddPostgis, ASavedConnectionIsOfferedWithoutItsPasswords) {
  const auto& cluster = pg_testing::cluster();
  ASSERT_TRUE(cluster.ready()) << "No PostgreSQL test cluster: run tools/test-services.sh start";
  const std::string viewer = cluster["QUILLMOR_PG_VIEWER"];
  const std::string password = cluster["QUILLMOR_PG_VIEWER_PASSWORD"];

  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  WebKitWebView* view = *ready;
  const std::string address = "@localhost:" + cluster["QUILLMOR_PG_PORT"] + "/" + cluster["QUILLMOR_PG_DATABASE"] +
                              "?sslmode=verify-full&sslrootcert=" + cluster["QUILLMOR_PG_CA"] + "&sslpassword=";
  ASSERT_TRUE(open_rendered_by_database(view));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog label.tab", "Connection string"); }));
  ASSERT_TRUE(pump_until([&] {
    return type_into(view, "Connection string", "postgresql://" + viewer + ":" + password + address + "Key#S3cret");
  }));
  ASSERT_TRUE(click(view, "dialog button", "Connect"));
  auto status = [&] { return run_js(view, "return document.querySelector('dialog [role=status]')?.textContent ?? '';"); };
  ASSERT_TRUE(pump_until([&] {
    auto text = status().get<std::string>();
    return text.starts_with("Found ") || text == "No spatial tables were found in this database.";
  }, std::chrono::seconds(30))) << status().dump()
      << run_js(view, "return document.querySelector('dialog [role=alert]')?.textContent ?? null;").dump();

  PageJson offered;
  EXPECT_TRUE(pump_until([&] {
    offered = run_js(view, "const select = document.querySelector('[data-testid=saved-connection]');"
                           " return select ? [...select.options].map((o) => o.textContent) : null;");
    return offered.is_array() && offered.size() > 1;
  })) << offered.dump();
  EXPECT_NE(std::find(offered.begin(), offered.end(), PageJson("postgresql://" + viewer + ":****" + address + "****")),
            offered.end())
      << offered.dump();
  for (const std::string& secret : {password, std::string("S3cret")})
    EXPECT_EQ(run_js(view, "return document.documentElement.outerHTML.includes(" + PageJson(secret).dump() + ");"), false)
        << secret;
  run_js(view, "document.querySelector('dialog[open]')?.close(); return null;");
}

// A service file that libpq would wait on for ever (a FIFO) is named in the
// dialog at once, and the window goes on: with a regular file in its place,
// the same string connects.
TEST(AddPostgis, AServiceFileThatIsAFifoIsNamedAndARegularOneSaysWhereTheDatabaseIs) {
  namespace fs = std::filesystem;
  const auto& cluster = pg_testing::cluster();
  ASSERT_TRUE(cluster.ready()) << "No PostgreSQL test cluster: run tools/test-services.sh start";
  const test_support::RemovedAtEnd temporary{app::Harness::temporary_root()};
  const fs::path fifo = temporary.path / "pg_service.fifo";
  fs::create_directories(fifo.parent_path());
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("PGSERVICEFILE", fifo.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("PGSERVICEFILE"); }
  } unset;

  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  WebKitWebView* view = *ready;
  ASSERT_TRUE(open_rendered_by_database(view));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog label.tab", "Connection string"); }));
  ASSERT_TRUE(pump_until([&] { return type_into(view, "Connection string", pg_testing::conn("service=quillmor")); }));
  ASSERT_TRUE(click(view, "dialog button", "Connect"));
  auto alert = [&] { return run_js(view, "return document.querySelector('dialog [role=alert]')?.textContent ?? '';"); };
  const std::string refused = "Could not connect to PostgreSQL: service file \"" + fifo.string() + "\": not a regular file";
  EXPECT_TRUE(pump_until([&] { return alert() == refused; }, std::chrono::seconds(10))) << alert().dump();

  // A regular service file in its place, which alone says where the
  // database is: the string names the database and the role only.
  fs::remove(fifo);
  std::ofstream(fifo) << "[quillmor]\nhost=127.0.0.1\nport=" << cluster["QUILLMOR_PG_PORT"] << "\n";
  ASSERT_TRUE(type_into(view, "Connection string",
                        "service=quillmor dbname=" + cluster["QUILLMOR_PG_DATABASE"] + " user=" +
                            cluster["QUILLMOR_PG_USER"] + " password=" + cluster["QUILLMOR_PG_PASSWORD"]));
  ASSERT_TRUE(click(view, "dialog button", "Connect"));
  auto status = [&] { return run_js(view, "return document.querySelector('dialog [role=status]')?.textContent ?? '';"); };
  // Connected: the listing answers, whether or not another test's tables
  // are in the shared database at that moment.
  EXPECT_TRUE(pump_until([&] {
    const std::string text = status().get<std::string>();
    return text.starts_with("Found ") || text == "No spatial tables were found in this database.";
  }, std::chrono::seconds(30))) << status().dump() << alert().dump();
  run_js(view, "document.querySelector('dialog[open]')?.close(); return null;");
}

// An editable layer: the table read through the processing server (started
// through the uv stand-in, which runs Debian's python3), a feature changed
// through the host object plugins get, its edit saved back with "Save edits
// to PostGIS table", and the rows in the database after. A row changed from
// SQL since the layer's read is never written over: the next save is refused
// as a conflict and leaves the database as it was.
TEST(AddPostgis, AnEditableTableIsReadIntoALayerAndSavedBack) {
  namespace fs = std::filesystem;
  const auto& cluster = pg_testing::cluster();
  ASSERT_TRUE(cluster.ready()) << "No PostgreSQL test cluster: run tools/test-services.sh start";
  e2e::ParksTable parks("e2e_edit_", "10 50, 11 50, 11 51, 10 51, 10 50", "10 40, 11 40, 11 41, 10 41, 10 40");
  const std::string& schema = parks.schema;
  pg_testing::Session& session = parks.session;

  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  WebKitWebView* view = *ready;
  struct StopServer {
    WebKitWebView* view;
    ~StopServer() {
      run_js(view, "await window.__QUILLMOR_INTERNALS__.invoke('stop_quillmor_sidecar').catch(() => null); return true;");
      e2e::reload_after(view, "localStorage.removeItem('quillmor.desktopSettings');");
    }
  } stop{view};

  // A plugin that lends the test its host object, the way an editing plugin changes a layer's features.
  const test_support::RemovedAtEnd temporary{app::Harness::temporary_root()};
  const fs::path plugins = temporary.path / "editing-plugins";
  fs::create_directories(plugins / "feature-editor");
  std::ofstream(plugins / "feature-editor" / "plugin.json") << e2e::plugin_manifest("feature-editor", "Feature editor");
  std::ofstream(plugins / "feature-editor" / "main.js")
      << e2e::plugin_module("feature-editor", "Feature editor", "window.__featureEditor = host;");
  ASSERT_TRUE(e2e::reload_after(view, "localStorage.setItem('quillmor.desktopSettings', JSON.stringify({additionalPluginDirectories: [" +
                                          PageJson(plugins.string()).dump() + "], pluginActive: {'feature-editor': true}}));"));
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return !!window.__featureEditor;") == true; }, std::chrono::seconds(20)));

  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "PostgreSQL"); }));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog label.tab", "Martin tile server"); }));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog label.tab", "Editable layer"); }));
  ASSERT_TRUE(pump_until([&] { return type_into(view, "Connection string", e2e::owner_connection()); }));
  ASSERT_TRUE(click(view, "dialog button", "Connect"));
  auto status = [&] {
    return run_js(view, "return document.querySelector('[data-testid=postgis-editable] [role=status]')?.textContent ?? "
                        "document.querySelector('dialog [role=alert]')?.textContent ?? null;");
  };
  ASSERT_TRUE(pump_until([&] { return status().is_string() && status().get<std::string>().starts_with("Found "); },
                         std::chrono::seconds(180)))
      << status().dump();
  ASSERT_TRUE(choose(view, "Table", "[\"" + schema + "\",\"parks\"]"));
  ASSERT_TRUE(click(view, "dialog button", "Add editable layer"));
  ASSERT_TRUE(pump_until([&] { return e2e::layer_names(view)[0] == "parks"; }, std::chrono::seconds(30)))
      << e2e::layer_names(view).dump() << status().dump();

  const auto save_button_shown = [&] {
    return run_js(view, "return [...document.querySelectorAll('.layer-row button')]"
                        ".some((b) => b.textContent.trim() === 'Save edits to PostGIS table');");
  };
  EXPECT_EQ(save_button_shown(), false) << "nothing to save yet";
  // The plugin renames one feature; the other stays the very feature that was read.
  const auto rename_north = [&](const std::string& name) {
    return run_js(view, "const host = window.__featureEditor;"
                        " const id = host.layers.list().find((l) => l.name === 'parks').id;"
                        " const read = host.layers.features(id);"
                        " host.layers.setFeatures(id, {...read, features: read.features.map((f) => f.id === 1 ?"
                        " {...f, properties: {...f.properties, name: " + PageJson(name).dump() + "}} : f)});"
                        " return true;") == true;
  };
  const auto saved = [&] {
    return run_js(view, "return [...document.querySelectorAll('.layer-row .layer-status')].map((e) => e.textContent).join(' ');");
  };
  const auto names = [&] { return session.value("SELECT string_agg(name, ',' ORDER BY id) FROM " + schema + ".parks"); };

  ASSERT_TRUE(rename_north("north (ours)"));
  ASSERT_TRUE(pump_until([&] { return click(view, ".layer-row button", "Save edits to PostGIS table"); }));
  ASSERT_TRUE(pump_until([&] { return saved() != ""; }, std::chrono::seconds(30)));
  EXPECT_EQ(saved(), "Saved to " + schema + ".parks: 0 inserted, 1 updated, 0 deleted.");
  EXPECT_EQ(names(), "north (ours),south");
  EXPECT_TRUE(pump_until([&] { return save_button_shown() == false; })) << "the layer holds what was saved";

  // Someone changes the row from SQL; the layer's next edit of it is refused whole.
  session.exec("UPDATE " + schema + ".parks SET name = 'north (theirs)' WHERE id = 1");
  ASSERT_TRUE(rename_north("north (ours again)"));
  ASSERT_TRUE(pump_until([&] { return click(view, ".layer-row button", "Save edits to PostGIS table"); }));
  ASSERT_TRUE(pump_until([&] { return saved().get<std::string>().starts_with("Feature 1 "); }, std::chrono::seconds(30)))
      << saved().dump();
  EXPECT_EQ(saved(), "Feature 1 of " + schema + ".parks was changed or removed in the database since the layer was "
                     "read. Nothing was saved: reload the layer and make the edits again.");
  EXPECT_EQ(names(), "north (theirs),south");
  // The layer carries the connection's label, never its password.
  EXPECT_EQ(run_js(view, "return document.body.innerHTML.includes(" + PageJson(cluster["QUILLMOR_PG_PASSWORD"]).dump() +
                         ");"),
            false);
}

}  // namespace
}  // namespace quillmor
