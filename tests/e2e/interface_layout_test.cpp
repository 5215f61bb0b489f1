// The real interface in the real shell as a person meets it, at the window's
// own 1280x800 and at a small 800x600: every toolbar button and Add data tab
// on screen and working, Escape closing each panel, a notification going by
// itself, and Ctrl+Shift+S and Ctrl+S saving the project, with the window's
// title following.
#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/interface_actions.h"
#include "e2e/page_snapshot.h"
#include "e2e/started_shell.h"
#include "shell/dialogs.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::click;
using e2e::output_folder;
using e2e::press_key;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

bool shown(WebKitWebView* view, const std::string& selector) {
  return run_js(view, "const e = document.querySelector(" + PageJson(selector).dump() +
                          "); return !!e && e.getClientRects().length > 0;") == true;
}

// Why `selector`'s elements are not all inside the window (and, if given, inside `within`); empty when they are.
std::string outside(WebKitWebView* view, const std::string& selector, const std::string& within = "") {
  return run_js(view, R"(
    const box = )" + (within.empty() ? std::string("null") : "document.querySelector(" + PageJson(within).dump() + ")") +
                          R"(?.getBoundingClientRect() ?? {left: 0, top: 0, right: innerWidth, bottom: innerHeight};
    const bad = [];
    if (document.documentElement.scrollWidth > innerWidth) bad.push('the page scrolls sideways');
    for (const e of document.querySelectorAll()" + PageJson(selector).dump() + R"()) {
      const r = e.getBoundingClientRect();
      if (!r.width || r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5)
        bad.push(`${e.textContent.trim()} at ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)}`);
    }
    return bad.join('; ');)")
      .get<std::string>();
}

std::string screenshot(WebKitWebView* view, const std::string& name) {
  auto shot = e2e::snapshot(view);
  fs::path png = output_folder() / (name + ".png");
  if (shot) cairo_surface_write_to_png(shot.get(), png.c_str());
  std::cout << "screenshot: " << png.string() << std::endl;
  return png.string();
}

// Why the open dialog's keyboard order is wrong, empty when it is right: a
// positive tabindex, a control that comes after one below or beside it in the
// page but before it on screen, or (when `opened` is set) the focus not on the
// first field.
std::string tab_order_problems(WebKitWebView* view, bool opened) {
  return run_js(view, R"(
    const dialog = document.querySelector('dialog[open]');
    if (!dialog) return 'no dialog is open';
    const problems = [];
    const controls = [...dialog.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')]
      .filter((e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0);
    const name = (e) => `${e.tagName.toLowerCase()} "${(e.getAttribute('aria-label') ?? e.textContent ?? '').trim().slice(0, 30)}"`;
    for (const e of controls) if (e.tabIndex > 0) problems.push(`${name(e)} has tabindex ${e.tabIndex}`);
    // Places within the dialog's content, whatever it has scrolled.
    const place = (e) => {
      const r = e.getBoundingClientRect();
      let top = r.top, left = r.left;
      for (let p = e.parentElement; p; p = p.parentElement) { top += p.scrollTop; left += p.scrollLeft; }
      return {top, left, bottom: top + r.height};
    };
    for (let i = 1; i < controls.length; i++) {
      const a = place(controls[i - 1]), b = place(controls[i]);
      const sameRow = b.top < a.bottom && a.top < b.bottom;
      if (sameRow ? b.left < a.left - 0.5 : b.top < a.top - 0.5)
        problems.push(`${name(controls[i])} comes after ${name(controls[i - 1])} but stands before it`);
    }
    if ()" + std::string(opened ? "true" : "false") + R"() {
      const field = [...dialog.querySelectorAll('input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled])')]
        .find((f) => f.getClientRects().length > 0);
      if (field && document.activeElement !== field)
        problems.push(`the focus is on ${document.activeElement ? name(document.activeElement) : 'nothing'}, not on the first field ${name(field)}`);
    }
    return problems.join('; ');)")
      .get<std::string>();
}

// "Cloud storage (S3)" as "cloud_storage_s3", for a screenshot's file name.
std::string file_name_of(const std::string& label) {
  std::string name;
  for (unsigned char c : label) {
    if (std::isalnum(c)) name += static_cast<char>(std::tolower(c));
    else if (!name.empty() && name.back() != '_') name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

const std::vector<std::string> kSources = {"Vector file", "GeoTIFF", "Photos", "Web", "Web service",
                                           "ArcGIS REST", "Cloud storage (S3)", "MBTiles", "PostgreSQL"};

// Toolbar buttons and the panel or dialog each opens. Notebooks is left out:
// in the shell it starts the notebook server (the browser test covers its Escape).
const std::vector<std::pair<std::string, std::string>> kPanels = {
    {"Servers", "[data-testid=servers-panel]"}, {"Processing", "[data-testid=processing-panel]"},
    {"Files", "[data-testid=file-browser]"},    {"Plugins", "dialog.plugins-panel"},
    {"Settings", "dialog.settings-dialog"},     {"Downloads", "dialog.downloads"},
    {"Recent", ".recent-list"}};

class InterfaceLayout : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(InterfaceLayout, EverythingReachableClosesAndSaves) {
  auto [width, height] = GetParam();
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  auto ui = e2e::scripted_interface();
  ASSERT_TRUE(ui.has_value()) << ui.error();
  WebKitWebView* view = ui->view;
  auto shell = e2e::started_shell();
  auto main = std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>((*shell)->app()->window("main"));
  GtkWindow* window = main->gtk_window();

  gtk_window_resize(window, width, height);
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "return [innerWidth, innerHeight];") == PageJson::array({width, height});
  }, 20s)) << run_js(view, "return [innerWidth, innerHeight];").dump();
  pump_until([] { return false; }, 300ms);

  // Every toolbar button on screen, nothing beyond the right edge.
  EXPECT_EQ(outside(view, ".toolbar .button"), "") << screenshot(view, "interface_toolbar_" + size);

  // Add data: every tab inside the dialog, and each opens its source.
  ASSERT_TRUE(click(view, ".toolbar .button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return shown(view, "dialog.add-data"); }));
  EXPECT_EQ(tab_order_problems(view, true), "") << "Add data";
  for (const auto& source : kSources) {
    EXPECT_EQ(outside(view, "dialog.add-data [role=tab]", "dialog.add-data"), "") << source;
    ASSERT_TRUE(click(view, "dialog.add-data [role=tab]", source)) << source;
    EXPECT_TRUE(pump_until([&] {
      return run_js(view, "return document.querySelector('dialog.add-data [role=tabpanel]')?.getAttribute('aria-label');") ==
             source;
    })) << source;
    EXPECT_EQ(tab_order_problems(view, false), "") << source;
    screenshot(view, "interface_add_data_" + file_name_of(source) + "_" + size);
  }
  EXPECT_EQ(run_js(view, "const d = document.querySelector('dialog.add-data'); return d.scrollWidth <= d.clientWidth;"), true);
  // The PostgreSQL form whole, with its connection field.
  EXPECT_TRUE(pump_until([&] { return shown(view, "dialog.add-data [role=tabpanel] input[type=password]"); }));
  std::string add_data_png = screenshot(view, "interface_add_data_" + size);
  press_key(window, view, GDK_KEY_Escape);
  EXPECT_TRUE(pump_until([&] { return !shown(view, "dialog.add-data"); })) << "Escape left Add data open";

  // Escape closes each panel, dialog and the Recent menu.
  for (const auto& [button, selector] : kPanels) {
    ASSERT_TRUE(click(view, ".toolbar .button", button)) << button;
    ASSERT_TRUE(pump_until([&] { return shown(view, selector); })) << button;
    screenshot(view, "interface_" + file_name_of(button) + "_" + size);
    if (selector.starts_with("dialog")) {
      EXPECT_EQ(tab_order_problems(view, true), "") << button;
    } else if (button != "Recent") {
      // A side panel leaves the map's zoom buttons free, and stays in the window.
      EXPECT_EQ(outside(view, selector), "") << button;
      EXPECT_EQ(run_js(view, "const a = document.querySelector(" + PageJson(selector).dump() + R"().getBoundingClientRect();
        const b = document.querySelector('.maplibregl-ctrl-top-right .maplibregl-ctrl').getBoundingClientRect();
        return a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;)"),
                true)
          << button;
    }
    // The Recent menu shows each project's path in itself, not in a tooltip that could outlive it.
    if (button == "Recent") {
      EXPECT_EQ(run_js(view, "return document.querySelectorAll('.recent-list [title]').length;"), 0);
    }
    press_key(window, view, GDK_KEY_Escape);
    EXPECT_TRUE(pump_until([&] { return !shown(view, selector); }))
        << "Escape left " << button << " open; focus and open dialogs: "
        << run_js(view, "return [document.activeElement?.outerHTML.slice(0, 120), document.querySelectorAll('dialog[open]').length];");
  }
  EXPECT_EQ(run_js(view, "return document.querySelectorAll('.recent-path').length;"), 0);

  // A file that cannot be read among two: its warning closes by itself.
  fs::path folder = output_folder() / ("interface_" + size);
  fs::create_directories(folder);
  std::ofstream(folder / "broken.geojson") << R"({"type": "Feat)";
  // The readable one has a long name, and one point in Belgium.
  const std::string long_name = "Survey of the harbour walls and breakwaters, second season, corrected at " + size;
  fs::path dots = folder / (long_name + ".geojson");
  std::ofstream(dots)
      << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[5,50]}}]})";
  ui->dialogs->answer_pick(std::vector<std::string>{dots.string(), (folder / "broken.geojson").string()});
  ASSERT_TRUE(click(view, ".toolbar .button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog.add-data button", "Choose files…"); }));
  const std::string warning = "[...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('broken.geojson'))";
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return " + warning + ";") == true; }, 30s));
  screenshot(view, "interface_notification_" + size);
  EXPECT_TRUE(pump_until([&] { return run_js(view, "return " + warning + ";") == false; }, 20s))
      << "the warning did not close by itself";
  press_key(window, view, GDK_KEY_Escape);
  pump_until([&] { return !shown(view, "dialog.add-data"); });

  // The map shows the added file: close in on its point.
  PageJson settled;
  EXPECT_TRUE(pump_until([&] {
    settled = e2e::map_points(view, {{5, 50}});
    return settled.value("inside", false) && settled.value("zoom", 0.0) > 10;
  })) << settled.dump();
  // Its long name is cut with an ellipsis inside the layer list, whole in the tooltip.
  PageJson row = run_js(view, R"(
    const name = document.querySelector('.layer-list .layer-name');
    const list = document.querySelector('.layer-list').getBoundingClientRect();
    const remove = name.parentElement.querySelector('button[aria-label^="Remove"]').getBoundingClientRect();
    return {title: name.title, cut: name.scrollWidth > name.clientWidth, ellipsis: getComputedStyle(name).textOverflow,
            inside: name.getBoundingClientRect().right <= remove.left && remove.right <= list.right + 0.5};)");
  EXPECT_EQ(row, PageJson({{"title", long_name}, {"cut", true}, {"ellipsis", "ellipsis"}, {"inside", true}}));
  screenshot(view, "interface_layers_" + size);

  // The window's title carries the unsaved mark, and Ctrl+S saves.
  EXPECT_TRUE(pump_until([&] { return std::string(gtk_window_get_title(window)).starts_with("• "); }))
      << gtk_window_get_title(window);
  // Ctrl+Shift+S asks where; Ctrl+S then saves there again without asking.
  fs::path project = folder / ("Layout " + size + ".quillmor");
  fs::remove(project);
  ui->dialogs->answer_save(std::optional<std::string>(project.string()));
  press_key(window, view, GDK_KEY_S, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  EXPECT_TRUE(pump_until([&] { return fs::exists(project); }, 20s)) << "Ctrl+Shift+S did not save";
  // Saved: the project's name (from the first file it was saved as) without the unsaved mark.
  EXPECT_TRUE(pump_until([&] { return std::string(gtk_window_get_title(window)).starts_with("Layout "); }))
      << gtk_window_get_title(window);
  fs::remove(project);
  press_key(window, view, GDK_KEY_s, GDK_CONTROL_MASK);
  EXPECT_TRUE(pump_until([&] { return fs::exists(project); }, 20s)) << "Ctrl+S did not save";
  std::cout << "Add data at " << size << ": " << add_data_png << std::endl;
}

std::string size_name(const testing::TestParamInfo<std::pair<int, int>>& size) {
  return std::to_string(size.param.first) + "x" + std::to_string(size.param.second);
}

INSTANTIATE_TEST_SUITE_P(Sizes, InterfaceLayout, testing::Values(std::pair{1280, 800}, std::pair{800, 600}), size_name);

}  // namespace
}  // namespace quillmor
