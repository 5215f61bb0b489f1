// External plugins in the real interface: a machine policy placed for the
// run changes the window title and what the Plugins panel shows as locked; a
// plugin folder and a zip archive installed through "Install from file…" each
// load once, show in the Plugins panel, and the zip plugin adds a layer to the
// map through its host object; a plugin reads local vector files by path
// through its host object and adds what it read as a layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/harness.h"
#include "e2e/interface_actions.h"
#include "e2e/started_shell.h"
#include "local/zip_fixture.h"
#include "shell/dialogs.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Points the application's data and config folders at a scratch folder for
// the test, and puts the previous values back afterwards.
class ScratchFolders {
 public:
  explicit ScratchFolders(const fs::path& root) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, (root / name).c_str(), 1);
    }
  }
  ~ScratchFolders() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool click(WebKitWebView* view, const std::string& selector, const std::string& text) {
  return run_js(view, "const button = [...document.querySelectorAll(" + PageJson(selector).dump() +
                          ")].find((b) => b.textContent.trim() === " + PageJson(text).dump() +
                          " && !b.disabled && b.getClientRects().length > 0);"
                          " button?.click(); return !!button;") == true;
}

PageJson panel_plugins(WebKitWebView* view) {
  return run_js(view, R"(
    return [...document.querySelectorAll('.plugin-item')].map((item) => ({
      id: item.dataset.pluginId,
      name: item.querySelector('.plugin-name')?.textContent,
      version: item.querySelector('.plugin-version')?.textContent,
      state: item.querySelector('.plugin-state')?.textContent,
      source: item.querySelector('.plugin-source')?.textContent,
      description: item.querySelector('.plugin-description')?.textContent,
    }));)");
}

bool map_ready(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('.map')?.dataset.mapState ?? null;") == "ready";
}

TEST(ExternalPlugins, FolderAndZipPluginsLoadOnceAndTheZipPluginAddsALayer) {
  auto shell = e2e::started_shell();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto app = (*shell)->app();
  auto dialogs = std::make_shared<shell::ScriptedDialogs>();
  app->use_dialogs(dialogs);
  auto main = std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>(app->window("main"));
  ASSERT_TRUE(main);
  WebKitWebView* view = main->web_view();
  ASSERT_TRUE(pump_until([&] { return map_ready(view); }, std::chrono::seconds(60)));

  const fs::path root = app::Harness::temporary_root();
  ScratchFolders scratch(root);
  // The folder plugin sits in a folder the user added; the zip is picked in the dialog.
  write(root / "my-plugins" / "folder-plugin" / "plugin.json", e2e::plugin_manifest("folder-plugin", "Folder tools"));
  write(root / "my-plugins" / "folder-plugin" / "main.js", e2e::plugin_module("folder-plugin", "Folder tools", ""));
  local::testing::ZipFixture()
      .add("zip-plugin/plugin.json", e2e::plugin_manifest("zip-plugin", "Zip layers"))
      .add("zip-plugin/main.js",
           e2e::plugin_module("zip-plugin", "Zip layers",
                         "host.layers.add('Zip plugin layer', {type: 'FeatureCollection', features: [{type: 'Feature',"
                         " properties: {}, geometry: {type: 'Point', coordinates: [10, 20]}}]});"))
      .write(root / "zip-layers.zip");
  // The machine policy of this run: a title, the plugins it allows, and the zip plugin on by default.
  const fs::path policy = root / "machine" / "deployment.json";
  write(policy, PageJson{{"version", 1},
                         {"branding", {{"appName", "Harbour Survey"}}},
                         {"plugins", {{"allowed", {"folder-plugin", "zip-plugin"}}, {"defaultActive", {"zip-plugin"}}}}}
                    .dump());
  app::place_machine_policy(*app, policy);

  ASSERT_TRUE(e2e::reload_after(view, "localStorage.setItem('quillmor.desktopSettings', JSON.stringify({additionalPluginDirectories: [" +
                                      PageJson((root / "my-plugins").string()).dump() + "], pluginActive: {}}));"));
  EXPECT_EQ(run_js(view, "return document.title;"), "Harbour Survey");

  ASSERT_TRUE(click(view, ".toolbar button", "Plugins"));
  ASSERT_TRUE(pump_until([&] { return panel_plugins(view).size() == 1; }, std::chrono::seconds(20)))
      << panel_plugins(view).dump() << run_js(view, "return document.querySelector('.plugins-panel')?.textContent ?? null;");
  EXPECT_EQ(run_js(view, "return [...document.querySelectorAll('.locked-setting')].map((e) => e.textContent.trim());"),
            (PageJson{"🔒 Allowed plugins: folder-plugin, zip-plugin"}));

  dialogs->answer_pick(std::vector<std::string>{(root / "zip-layers.zip").string()});
  ASSERT_TRUE(pump_until([&] { return click(view, ".plugins-panel button", "Install from file…"); }))
      << run_js(view, "return document.querySelector('.plugins-panel')?.outerHTML ?? null;");
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "return document.querySelector('.plugins-status')?.textContent ?? null;") ==
           "Installed plugin \"zip-plugin\".";
  }, std::chrono::seconds(20))) << run_js(view, "return document.querySelector('.plugins-panel')?.textContent ?? null;");
  ASSERT_TRUE(pump_until([&] { return panel_plugins(view).size() == 2; }, std::chrono::seconds(20)));

  const std::string installed = (root / "XDG_DATA_HOME" / "org.quillmor.desktop" / "plugins" / "zip-plugin.zip").string();
  PageJson shown = panel_plugins(view);
  EXPECT_EQ(shown, (PageJson{{{"id", "folder-plugin"}, {"name", "Folder tools"}, {"version", "1.2.0"}, {"state", "Inactive"},
                              {"source", "Folder: " + (root / "my-plugins" / "folder-plugin").string()},
                              {"description", "Made by the test."}},
                             {{"id", "zip-plugin"}, {"name", "Zip layers"}, {"version", "1.2.0"}, {"state", "Active"},
                              {"source", "Archive: " + installed}, {"description", "Made by the test."}}}))
      << shown.dump(2);
  EXPECT_EQ(run_js(view, "return document.querySelectorAll('.plugin-issue').length;"), 0)
      << run_js(view, "return document.querySelector('.plugin-issues')?.textContent ?? null;");
  EXPECT_TRUE(fs::is_regular_file(installed));
  EXPECT_EQ(run_js(view, "return [...document.querySelectorAll('.layer-list .layer-name')].map((e) => e.textContent);"),
            PageJson{"Zip plugin layer"});

  // Leave the shell as the other tests expect it: no machine policy, no plugin folders.
  fs::remove(policy);
  e2e::reload_after(view, "localStorage.removeItem('quillmor.desktopSettings');");
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

TEST(ExternalPlugins, APluginReadsLocalVectorFilesByPathAndAddsTheLayer) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  WebKitWebView* view = *ready;

  const fs::path root = app::Harness::temporary_root();
  ScratchFolders scratch(root);
  const fs::path fixtures = fs::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data";
  // The plugin reads a GeoJSON file and a shapefile (with its side files) and
  // adds the GeoJSON's features under a name that says what it was handed.
  const std::string activate =
      "return (async () => {"
      " const places = await host.readLocalVectorFile(" + PageJson((fixtures / "places.geojson").string()).dump() + ");"
      " const towns = await host.readLocalVectorFile(" + PageJson((fixtures / "towns.shp").string()).dump() + ");"
      " const refused = await host.readLocalVectorFile(" + PageJson((fixtures / ".." / "local-data" / "places.geojson").string()).dump() + ");"
      " const data = JSON.parse(await places.file.text());"
      " host.layers.add(places.file.name + ': ' + data.features.length + ' features; ' + towns.file.name + ' with '"
      "   + towns.sidecars.map((f) => f.name).sort().join(' ') + (refused === null ? '; .. refused' : ''), data);"
      "})();";
  write(root / "my-plugins" / "vector-reader" / "plugin.json", e2e::plugin_manifest("vector-reader", "Vector reader"));
  write(root / "my-plugins" / "vector-reader" / "main.js", e2e::plugin_module("vector-reader", "Vector reader", activate));

  ASSERT_TRUE(e2e::reload_after(view, "localStorage.setItem('quillmor.desktopSettings', JSON.stringify({additionalPluginDirectories: [" +
                                      PageJson((root / "my-plugins").string()).dump() + "], pluginActive: {'vector-reader': true}}));"));
  const auto layer_names = [&] {
    return run_js(view, "return [...document.querySelectorAll('.layer-list .layer-name')].map((e) => e.textContent);");
  };
  EXPECT_TRUE(pump_until([&] { return !layer_names().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(layer_names(), PageJson{"places.geojson: 3 features; towns.shp with towns.dbf towns.prj towns.shx; .. refused"});

  e2e::reload_after(view, "localStorage.removeItem('quillmor.desktopSettings');");
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace quillmor
