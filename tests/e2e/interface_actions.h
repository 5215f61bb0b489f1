#pragma once
// What a person does in the real interface, as the end-to-end tests do it.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/dialogs.h"

#include "e2e/run_program.h"
#include "e2e/started_shell.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"

namespace quillmor::e2e {

// The main window's web view once its map is ready, or why there is none.
inline std::expected<WebKitWebView*, std::string> ready_main_view() {
  auto shell = started_shell();
  if (!shell) return std::unexpected(shell.error());
  auto main = std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>((*shell)->app()->window("main"));
  if (!main) return std::unexpected("no main window");
  WebKitWebView* view = main->web_view();
  // Generous: on a loaded machine the first page load alone can take a minute.
  bool ready = test_support::pump_until([&] {
    return test_support::run_js(view, "return document.querySelector('.map')?.dataset.mapState ?? null;") == "ready";
  }, std::chrono::seconds(180));
  if (!ready) return std::unexpected("the map did not become ready");
  return view;
}

// The ready interface with native file dialogs answered from a script.
struct ScriptedInterface {
  WebKitWebView* view = nullptr;
  std::shared_ptr<shell::ScriptedDialogs> dialogs;
};
inline std::expected<ScriptedInterface, std::string> scripted_interface() {
  auto shell = started_shell();
  if (!shell) return std::unexpected(shell.error());
  auto dialogs = std::make_shared<shell::ScriptedDialogs>();
  (*shell)->app()->use_dialogs(dialogs);
  auto ready = ready_main_view();
  if (!ready) return std::unexpected(ready.error());
  return ScriptedInterface{*ready, dialogs};
}

// Where places (longitude, latitude) fall on the page once the map has
// settled (its view is the one the map last settled at: centre and zoom, Web
// Mercator over 512-pixel tiles), in CSS pixels: {width: the page's width,
// points: [{x, y}, ...], inside: whether all lie on the map, zoom, center}.
inline test_support::PageJson map_points(WebKitWebView* view, const std::vector<std::pair<double, double>>& places) {
  test_support::PageJson lon_lat = test_support::PageJson::array();
  for (auto [lon, lat] : places) lon_lat.push_back({lon, lat});
  return test_support::run_js(view, R"(
    const map = document.querySelector('.map');
    for (let i = 0; i < 200 && map.dataset.mapIdle !== 'true'; i++) await new Promise((done) => setTimeout(done, 50));
    const settled = map.dataset.mapView ? JSON.parse(map.dataset.mapView) : {center: [10, 25], zoom: 1.4};
    const rect = document.querySelector('.map canvas').getBoundingClientRect();
    const world = 512 * 2 ** settled.zoom;
    const project = ([lon, lat]) => {
      const s = Math.sin((lat * Math.PI) / 180);
      return [((lon + 180) / 360) * world, (0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)) * world];
    };
    const [cx, cy] = project(settled.center);
    const points = )" + lon_lat.dump() + R"(.map((place) => {
      const [x, y] = project(place);
      return {x: rect.left + rect.width / 2 + x - cx, y: rect.top + rect.height / 2 + y - cy};
    });
    const inside = points.every(({x, y}) => x > rect.left + 10 && x < rect.right - 10 && y > rect.top + 10 && y < rect.bottom - 10);
    return {width: window.innerWidth, points, inside, zoom: settled.zoom, center: settled.center};
  )");
}

// The person zooms the map out with its zoom-out button until all places are
// on it (at most eight steps); false when they never are.
inline bool zoom_out_to_show(WebKitWebView* view, const std::vector<std::pair<double, double>>& places) {
  using test_support::run_js;
  for (int step = 0; step < 8; ++step) {
    if (map_points(view, places).value("inside", false)) return true;
    const std::string before = run_js(view, "return document.querySelector('.map').dataset.mapView ?? '';").dump();
    run_js(view, "document.querySelector('.maplibregl-ctrl-zoom-out')?.click(); return true;");
    test_support::pump_until([&] {
      return run_js(view, "const m = document.querySelector('.map'); return m.dataset.mapIdle === 'true' ? m.dataset.mapView : '';")
                 .dump() != before &&
             run_js(view, "return document.querySelector('.map').dataset.mapIdle;") == "true";
    }, std::chrono::seconds(10));
  }
  return map_points(view, places).value("inside", false);
}

// Clicks the visible button `selector` whose text is `text`; false when there is none.
inline bool click(WebKitWebView* view, const std::string& selector, const std::string& text) {
  using test_support::PageJson;
  return test_support::run_js(view, "const button = [...document.querySelectorAll(" + PageJson(selector).dump() +
                                        ")].find((b) => b.textContent.trim() === " + PageJson(text).dump() +
                                        " && !b.disabled && b.getClientRects().length > 0);"
                                        " button?.click(); return !!button;") == true;
}

// Sets the field labelled `label` in the open dialog as typing would, and lets the page render.
inline bool set_field(WebKitWebView* view, const std::string& label, const std::string& value) {
  using test_support::PageJson;
  return test_support::run_js(view, R"(
    const label = [...document.querySelectorAll('dialog label.text-field')]
      .find((l) => l.querySelector('span')?.textContent === )" + PageJson(label).dump() + R"();
    const field = label?.querySelector('input, select');
    if (!field) return false;
    field.value = )" + PageJson(value).dump() + R"(;
    field.dispatchEvent(new Event('input', {bubbles: true}));
    field.dispatchEvent(new Event('change', {bubbles: true}));
    await new Promise((resolve) => setTimeout(resolve, 50));
    return true;)") == true;
}

// Reloads the page after `script` and waits until the new page's map is ready.
inline bool reload_after(WebKitWebView* view, const std::string& script) {
  using test_support::run_js;
  if (run_js(view, script + " window.__quillmorOldPage = true; location.reload(); return true;") != true) return false;
  return test_support::pump_until([&] {
    return run_js(view, "return window.__quillmorOldPage ?? false;") == false &&
           run_js(view, "return document.querySelector('.map')?.dataset.mapState ?? null;") == "ready";
  }, std::chrono::seconds(60));
}

// A plugin's plugin.json, and its module whose activate(host) runs `activate`.
inline std::string plugin_manifest(const std::string& id, const std::string& name) {
  return test_support::PageJson{
      {"id", id}, {"name", name}, {"version", "1.2.0"}, {"entry", "main.js"}, {"description", "Made by the test."}}
      .dump();
}
inline std::string plugin_module(const std::string& id, const std::string& name, const std::string& activate) {
  using test_support::PageJson;
  return "export default { id: " + PageJson(id).dump() + ", name: " + PageJson(name).dump() +
         ", version: '1.2.0', activate(host) {" + activate + "}, deactivate() {} };";
}

// The names in the layer list, top first.
inline test_support::PageJson layer_names(WebKitWebView* view) {
  return test_support::run_js(
      view, "return [...document.querySelectorAll('.layer-list .layer-name')].map((e) => e.textContent);");
}

// The top layer's colour, as its swatch in the layer list shows it; empty when there is none.
inline std::vector<int> top_layer_colour(WebKitWebView* view) {
  auto swatch = test_support::run_js(view, "const s = document.querySelector('.layer-swatch'); if (!s) return [];"
                                           " return getComputedStyle(s).backgroundColor.match(/\\d+/g).map(Number);");
  return swatch.is_array() ? swatch.get<std::vector<int>>() : std::vector<int>{};
}

// What the layer list shows of each layer, top first.
inline test_support::PageJson layer_rows(WebKitWebView* view) {
  return test_support::run_js(view, R"(return [...document.querySelectorAll('.layer-row')].map((row) => ({
    name: row.querySelector('.layer-name')?.textContent,
    shown: row.querySelector('input[type=checkbox]')?.checked,
    swatch: row.querySelector('.layer-swatch')?.getAttribute('style') ?? null,
    opacity: row.querySelector('.layer-opacity-value')?.textContent,
    problem: row.querySelector('[data-testid=layer-source-problem]')?.textContent ?? null,
  }));)");
}

// Local sources of three kinds in `folder`: places.geojson and tiles.mbtiles
// (a red square) from the fixtures, and green.tif, a green GeoTIFF over the
// equator east of the red square, made with GDAL. False when one is missing.
inline bool write_local_sources(const std::filesystem::path& folder) {
  const auto fixtures = std::filesystem::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data";
  std::filesystem::copy_file(fixtures / "places.geojson", folder / "places.geojson");
  std::filesystem::copy_file(fixtures / "raster.mbtiles", folder / "tiles.mbtiles");
  return run_program({"/usr/bin/gdal_create", "-q", "-of", "GTiff", "-outsize", "64", "64", "-bands", "3", "-ot", "Byte",
                      "-burn", "40", "-burn", "170", "-burn", "70", "-a_srs", "EPSG:4326", "-a_ullr", "50", "10", "70",
                      "-10", (folder / "green.tif").string()}) == 0;
}

// Adds a file picked in one tab of Add data with the button that opens the picker.
inline bool add_picked_file(WebKitWebView* view, shell::ScriptedDialogs& dialogs, const std::string& path,
                            const std::string& tab, const std::string& button) {
  dialogs.answer_pick(std::vector<std::string>{path});
  if (!click(view, ".toolbar button", "Add data")) return false;
  if (!test_support::pump_until([&] { return click(view, "dialog [role=tab]", tab); })) return false;
  return test_support::pump_until([&] { return click(view, "dialog button", button); });
}

// A key pressed and released on the window, as the keyboard would deliver it
// to GTK, so the web view sees a trusted key event (a modal dialog's Escape
// only answers to those).
inline void press_key(GtkWindow* window, WebKitWebView* view, guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
  gtk_widget_grab_focus(GTK_WIDGET(view));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  guint16 code = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.send_event = FALSE;
    // A real time of its own: the engine can take events of one time as one.
    event->key.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
    event->key.state = modifiers;
    event->key.keyval = keyval;
    event->key.hardware_keycode = code;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
    test_support::pump_until([] { return false; }, std::chrono::milliseconds(30));
  }
}

}  // namespace quillmor::e2e
