// Layers of a real MapServer (started by tools/test-services.sh on
// 127.0.0.1:8790) added through the Web service tab of Add data in the real
// shell: a WFS layer and an OGC API collection come with their features, a
// WCS coverage is drawn, and a WMS layer is drawn with its legend in the layer
// list.
#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/interface_actions.h"
#include "e2e/page_snapshot.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

using e2e::click;
using e2e::describe;
using e2e::layer_names;
using e2e::near;
using e2e::pixel_at;
using e2e::Rgb;
using e2e::snapshot;
using e2e::Surface;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

const std::string kMapServer = "http://127.0.0.1:8790/mapserv";

PageJson dialog_text(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('dialog')?.textContent ?? null;");
}

// Opens the Web service tab, types the address and presses Connect.
bool connect(WebKitWebView* view, const std::string& address) {
  if (run_js(view, "return !!document.querySelector('dialog[open]');") != true) {
    if (!click(view, ".toolbar button", "Add data")) return false;
  }
  if (!pump_until([&] { return click(view, "dialog [role=tab]", "Web service"); })) return false;
  auto typed = run_js(view, R"(
    const input = [...document.querySelectorAll('dialog input[type=url]')].find((i) => i.closest('.service-source'));
    input.value = )" + PageJson(address).dump() + R"(;
    input.dispatchEvent(new Event('input', {bubbles: true}));
    return true;)");
  if (typed != true) return false;
  return pump_until([&] { return click(view, "dialog button", "Connect"); });
}

// The titles in the service's layer list, once it is shown.
PageJson listed_titles(WebKitWebView* view) {
  return run_js(view, "return [...document.querySelectorAll('dialog .service-layer-title')].map((e) => e.textContent);");
}

bool check_layer(WebKitWebView* view, const std::string& title) {
  return run_js(view, "const item = [...document.querySelectorAll('dialog .service-layer')].find((l) => "
                      "l.querySelector('.service-layer-title')?.textContent === " + PageJson(title).dump() + ");"
                      " const box = item?.querySelector('input[type=checkbox]');"
                      " if (box && !box.checked) box.click(); return !!box;") == true;
}

// Whether a notification says exactly `text`.
bool notified(WebKitWebView* view, const std::string& text) {
  return run_js(view, "return [...document.querySelectorAll('.toast-message')].some((m) => m.textContent === " +
                          PageJson(text).dump() + ");") == true;
}

TEST(OgcServices, WfsOgcApiWcsAndWmsLayersFromMapServer) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  // The middle of the map (10° E 25° N at first) lies inside the fixture's red square.
  PageJson centre = run_js(view, R"(
    const rect = document.querySelector('.map canvas').getBoundingClientRect();
    return {width: window.innerWidth, x: rect.left + rect.width / 2, y: rect.top + rect.height / 2};)");
  double width = centre["width"].get<double>();
  const Rgb red{200, 60, 30};
  auto centre_colour = [&] {
    Surface shot = snapshot(view);
    return shot ? pixel_at(shot.get(), width, centre) : Rgb{-1, -1, -1};
  };

  // The feature services first, so that they are not queued behind the map's tiles.
  // WFS: the one feature type is chosen already; its two towns arrive.
  ASSERT_TRUE(connect(view, kMapServer + "?SERVICE=WFS"));
  ASSERT_TRUE(pump_until([&] { return listed_titles(view) == PageJson{"Towns"}; }, std::chrono::seconds(30))) << dialog_text(view).dump();
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Add"); }));
  ASSERT_TRUE(pump_until([&] { return notified(view, "Added “Towns”: 2 features."); }, std::chrono::seconds(30)))
      << dialog_text(view).dump();
  ASSERT_EQ(layer_names(view), PageJson{"Towns"});
  run_js(view, "document.querySelectorAll('.toast button').forEach((b) => b.click()); return true;");

  // OGC API - Features: the collection, read page by page.
  ASSERT_TRUE(connect(view, kMapServer + "/quillmor/ogcapi"));
  ASSERT_TRUE(pump_until([&] { return listed_titles(view) == PageJson{"Towns"}; }, std::chrono::seconds(30))) << dialog_text(view).dump();
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Add"); }));
  ASSERT_TRUE(pump_until([&] { return notified(view, "Added “Towns”: 2 features."); }, std::chrono::seconds(30)))
      << dialog_text(view).dump();
  // A second layer of one name is numbered.
  ASSERT_EQ(layer_names(view), (PageJson{"Towns (2)", "Towns"}));

  // WCS: the coverage, fetched as a GeoTIFF of the service's own size, is drawn;
  // once removed, the map shows what lies beneath again.
  ASSERT_TRUE(connect(view, kMapServer + "?SERVICE=WCS"));
  ASSERT_TRUE(pump_until([&] { return listed_titles(view) == PageJson{"red_square"}; }, std::chrono::seconds(30))) << dialog_text(view).dump();
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Add"); }));
  ASSERT_TRUE(pump_until([&] { return notified(view, "Added “red_square”."); }, std::chrono::seconds(60))) << dialog_text(view).dump();
  EXPECT_EQ(layer_names(view), (PageJson{"red_square", "Towns (2)", "Towns"}));
  Rgb seen{};
  EXPECT_TRUE(pump_until([&] { return near(seen = centre_colour(), red, 8); }, std::chrono::seconds(30))) << describe(seen);
  ASSERT_TRUE(run_js(view, "const b = document.querySelector('.layer-list button[aria-label=\"Remove red_square\"]'); b?.click(); return !!b;") == true);
  EXPECT_TRUE(pump_until([&] { return !near(seen = centre_colour(), red, 30); }, std::chrono::seconds(30))) << describe(seen);

  // WMS: the capabilities become the list of layers; two are added.
  ASSERT_TRUE(connect(view, kMapServer + "?SERVICE=WMS"));
  ASSERT_TRUE(pump_until([&] { return listed_titles(view).size() == 3; }, std::chrono::seconds(30))) << dialog_text(view).dump();
  EXPECT_EQ(listed_titles(view), (PageJson{"Quillmor test services", "Towns", "Red square"}));
  EXPECT_NE(dialog_text(view).get<std::string>().find("Extent: -40, -40, 40, 40"), std::string::npos) << dialog_text(view).dump();
  ASSERT_TRUE(check_layer(view, "Towns"));
  ASSERT_TRUE(check_layer(view, "Red square"));
  ASSERT_TRUE(click(view, "dialog button", "Add"));
  ASSERT_TRUE(pump_until([&] { return layer_names(view).size() == 4; })) << dialog_text(view).dump();
  EXPECT_EQ(layer_names(view), (PageJson{"Red square", "Towns (3)", "Towns (2)", "Towns"}));
  EXPECT_TRUE(notified(view, "Added “Towns”. Added “Red square”."));

  // The WMS legend is fetched natively and shown in the layer list.
  EXPECT_TRUE(pump_until([&] {
    return run_js(view, "const img = document.querySelector('.layer-list img[alt=\"Legend of Towns (3)\"]');"
                        " return !!img && img.complete && img.naturalWidth > 0;") == true;
  })) << run_js(view, "return document.querySelector('.layer-list')?.innerHTML ?? null;").dump();

  // The map shows the WMS layers' extent; at its centre the red square is drawn.
  Surface shot;
  Rgb at_centre{};
  bool drawn = pump_until([&] {
    shot = snapshot(view);
    if (!shot) return false;
    at_centre = pixel_at(shot.get(), width, centre);
    return near(at_centre, red, 8);
  }, std::chrono::seconds(60));
  ASSERT_TRUE(shot);
  auto png = e2e::output_folder() / "ogc_services.png";
  EXPECT_EQ(cairo_surface_write_to_png(shot.get(), png.c_str()), CAIRO_STATUS_SUCCESS);
  EXPECT_TRUE(drawn) << "screenshot " << png << ": centre " << describe(at_centre);

  // A click on Lisbon asks the WMS towns layer, natively, and the popup names it.
  // The map shows the towns layer's extent (the last one fitted), 40 pixels
  // from each edge, so Lisbon's place follows from Web Mercator.
  auto clicked = run_js(view, R"(
    const canvas = document.querySelector('.map canvas');
    const rect = canvas.getBoundingClientRect();
    const merc = ([lon, lat]) => {
      const s = Math.sin((lat * Math.PI) / 180);
      return [(lon + 180) / 360, 0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)];
    };
    const [x0, y0] = merc([-9.14, 38.72]);
    const [x1, y1] = merc([18.42, -33.92]);
    const scale = Math.min((rect.width - 80) / (x1 - x0), (rect.height - 80) / (y1 - y0));
    const x = rect.left + rect.width / 2 + (x0 - (x0 + x1) / 2) * scale;
    const y = rect.top + rect.height / 2 + (y0 - (y0 + y1) / 2) * scale;
    for (const type of ['mousedown', 'mouseup', 'click'])
      canvas.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0}));
    return true;)");
  ASSERT_EQ(clicked, true);
  PageJson popup;
  EXPECT_TRUE(pump_until([&] {
    popup = run_js(view, "return document.querySelector('.identify-popup')?.textContent ?? null;");
    return popup.is_string() && popup.get<std::string>().find("Lisbon") != std::string::npos;
  }, std::chrono::seconds(30))) << popup.dump();
}

}  // namespace
}  // namespace quillmor
