// Projects and files in the real interface: a project saved with the
// start-up setting "last" comes back after a restart; files dragged onto the
// window from another program load without the page being replaced; opens
// and closing wait behind the unsaved-changes prompt; a layer's edits not
// written to its file come back with the project; a file whose companions
// changed since the save leaves its layer with the saved features; a project
// handed over during a save opens once it has ended, and each project's save
// writes its own file; layers saved without features are read from their
// files, also by a path from the project's folder.
#include <gtest/gtest.h>

#include <cairo.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/harness.h"
#include "app/project_files.h"
#include "e2e/interface_actions.h"
#include "e2e/page_snapshot.h"
#include "e2e/run_program.h"
#include "e2e/started_shell.h"
#include "shell/dialogs.h"
#include "shell/gtk/webview_window.h"
#include "support/page_driver.h"
#include "support/files.h"
#include "support/held_rename.h"

extern char** environ;

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::click;
using e2e::layer_names;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

constexpr const char* kFirstRun = "QUILLMOR_E2E_PROJECT_FIRST_RUN";
constexpr const char* kHome = "QUILLMOR_E2E_PROJECT_HOME";

// The application folders and the web view's storage of this test program
// and of its first run, in one temporary place.
fs::path isolated_home() {
  static const fs::path home = [] {
    const char* given = std::getenv(kHome);
    fs::path root = given ? fs::path(given) : fs::canonical(app::Harness::temporary_root());
    // Made by the first run, which removes it when it ends; a run it
    // started leaves it.
    static const test_support::RemovedAtEnd made{given ? fs::path() : root};
    for (auto [variable, folder] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
                                     std::pair{"XDG_CACHE_HOME", "cache"}}) {
      fs::create_directories(root / folder);
      setenv(variable, (root / folder).c_str(), 1);
    }
    setenv(kHome, root.c_str(), 1);
    return root;
  }();
  return home;
}

std::string fixture(const char* name) {
  return (fs::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data" / name).string();
}

void write_project(const fs::path& path, const std::string& name, const std::string& layer) {
  std::ofstream(path) << R"({"name":")" << name << R"(","layers":[{"name":")" << layer
                      << R"(","data":{"type":"FeatureCollection","features":[]}}]})";
}

PageJson text_of(WebKitWebView* view, const std::string& selector) {
  return run_js(view, "return document.querySelector(" + PageJson(selector).dump() + ")?.textContent ?? null;");
}

PageJson project_name(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('[data-testid=project-name]')?.firstChild?.textContent ?? null;");
}

std::shared_ptr<shell::gtk::GtkWebviewWindow> main_window() {
  return std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>((*e2e::started_shell())->app()->window("main"));
}

// Presses on a window of another program that offers `files` and drags them
// through the display onto the middle of the main window, as a person does.
bool drag_onto_main_window(const std::vector<std::string>& files) {
  static int drags = 0;
  fs::path ready = isolated_home() / ("drag-ready-" + std::to_string(++drags));
  std::vector<std::string> args = {QUILLMOR_DRAG_SOURCE, ready.string(), "1400", "1000"};
  for (const auto& file : files) args.push_back("file://" + file);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t source = 0;
  if (posix_spawn(&source, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  bool shown = pump_until([&] { return fs::exists(ready); }, 20s);

  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main_window()->gtk_window())), &x, &y);
  auto at = [](int v) { return std::to_string(v); };
  int tx = x + 640, ty = y + 450;
  int moved = shown ? e2e::run_program({"/usr/bin/xdotool", "mousemove", "1460", "1060", "mousedown", "1",
                                        "mousemove", "1440", "1040", "sleep", "0.3", "mousemove", at(tx - 30),
                                        at(ty - 30), "sleep", "0.3", "mousemove", at(tx), at(ty), "sleep", "0.3",
                                        "mouseup", "1"})
                    : -1;
  int status = 0;
  bool ended = pump_until([&] { return waitpid(source, &status, WNOHANG) == source; }, 70s);
  if (!ended) {
    kill(source, SIGKILL);
    waitpid(source, &status, 0);
  }
  return shown && moved == 0 && ended;
}

// The first run of the program: the user adds a file, sets the start-up
// setting to "last" and saves the project. Run by the test below as a
// process of its own, which then ends.
TEST(ProjectFilesFirstRun, AddsAFileChoosesLastAndSaves) {
  if (!std::getenv(kFirstRun)) GTEST_SKIP() << "run by ProjectFiles.SavedProjectComesBackAfterARestart";
  fs::path home = isolated_home();
  auto shell = e2e::started_shell();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto dialogs = std::make_shared<shell::ScriptedDialogs>();
  (*shell)->app()->use_dialogs(dialogs);
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;

  dialogs->answer_pick(std::vector<std::string>{fixture("places.geojson")});
  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose files…"); }));
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == PageJson{"places"}; })) << layer_names(view).dump();
  EXPECT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == "• Untitled project — Quillmor"; }))
      << run_js(view, "return document.title;").dump();

  ASSERT_TRUE(click(view, ".toolbar button", "Settings"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "Start-up"); }));
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "const radio = document.querySelector('input[name=startup-mode][value=last]');"
                        " radio?.click(); return !!radio?.checked;") == true;
  }));
  run_js(view, "document.querySelector('dialog[open]')?.close(); return null;");

  dialogs->answer_save(std::optional<std::string>((home / "Harbour.quillmor").string()));
  ASSERT_TRUE(pump_until([&] { return click(view, ".toolbar button", "Save"); }));
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == "Harbour — Quillmor"; }))
      << run_js(view, "return document.title;").dump() << text_of(view, "[data-testid=workspace-error]").dump();
  std::ifstream saved(home / "Harbour.quillmor");
  std::ostringstream read;
  read << saved.rdbuf();
  std::string text = read.str();
  EXPECT_NE(text.find("\"Lisbon\""), std::string::npos) << text;
}

TEST(ProjectFiles, SavedProjectComesBackAfterARestart) {
  fs::path home = isolated_home();
  setenv(kFirstRun, "1", 1);
  // Started under its own name: the web view keeps its storage under the program's name.
  int first = e2e::run_program({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ProjectFilesFirstRun.*"}, 300s);
  unsetenv(kFirstRun);
  ASSERT_EQ(first, 0) << "the first run failed";
  ASSERT_TRUE(fs::exists(home / "Harbour.quillmor"));

  // The program starts again: with nothing to open, the start-up setting
  // reopens the last project.
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  EXPECT_TRUE(pump_until([&] { return project_name(view) == "Harbour"; }, 30s))
      << project_name(view).dump()
      << run_js(view, "return [localStorage.getItem('quillmor.startupProject'),"
                      " localStorage.getItem('quillmor.recentProjects')];").dump();
  EXPECT_EQ(layer_names(view), PageJson{"places"});
  EXPECT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == "Harbour — Quillmor"; }))
      << run_js(view, "return document.title;").dump();
}

TEST(ProjectFiles, DroppedFilesLoadAndUnsavedChangesAreAskedAbout) {
  fs::path home = isolated_home();
  auto shell = e2e::started_shell();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  write_project(home / "Dropped.quillmor", "Dropped harbour", "Quays");

  // A project file dropped on the window opens; the page stays the program's.
  ASSERT_TRUE(drag_onto_main_window({(home / "Dropped.quillmor").string()}));
  EXPECT_TRUE(pump_until([&] { return project_name(view) == "Dropped harbour"; }, 30s))
      << project_name(view).dump() << text_of(view, "[data-testid=workspace-error]").dump();
  EXPECT_EQ(layer_names(view), PageJson{"Quays"});

  // A GeoJSON file dropped on the window joins the layers on top.
  ASSERT_TRUE(drag_onto_main_window({fixture("places.geojson")}));
  EXPECT_TRUE(pump_until([&] { return layer_names(view) == PageJson({"places", "Quays"}); }, 30s))
      << layer_names(view).dump() << text_of(view, ".toasts").dump();
  EXPECT_EQ(run_js(view, "return location.origin + ' ' + !!document.querySelector('.toolbar');"),
            "quillmor://localhost true");
  EXPECT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == "• Dropped harbour — Quillmor"; }))
      << run_js(view, "return document.title;").dump();

  // Two projects handed over by the system while changes are unsaved: the
  // second replaces the first behind the prompt, and Discard opens it.
  write_project(home / "First.quillmor", "First queued", "A");
  write_project(home / "Second.quillmor", "Second queued", "B");
  auto& app = *(*shell)->app();
  app::handle_run_event(app, {shell::RunEvent::Kind::Opened, {"file://" + (home / "First.quillmor").string()}});
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return !!document.querySelector('.unsaved-prompt[open]');") == true; }));
  app::handle_run_event(app, {shell::RunEvent::Kind::Opened, {"file://" + (home / "Second.quillmor").string()}});
  // The second open has been read and waits in place of the first.
  pump_until([] { return false; }, 2s);
  EXPECT_EQ(project_name(view), "Dropped harbour");
  ASSERT_TRUE(click(view, ".unsaved-prompt button", "Discard"));
  EXPECT_TRUE(pump_until([&] { return project_name(view) == "Second queued"; })) << project_name(view).dump();
  EXPECT_EQ(layer_names(view), PageJson{"B"});

  // Closing the window with unsaved changes asks; Cancel keeps it open.
  ASSERT_TRUE(drag_onto_main_window({fixture("places.geojson")}));
  ASSERT_TRUE(pump_until([&] { return layer_names(view) == PageJson({"places", "B"}); }, 30s));
  auto main = main_window();
  gtk_window_close(main->gtk_window());
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return !!document.querySelector('.unsaved-prompt[open]');") == true; }))
      << "no prompt before closing";
  EXPECT_EQ(text_of(view, ".unsaved-prompt p"), "“Second queued” has changes that are not saved. Save them before closing?");
  ASSERT_TRUE(click(view, ".unsaved-prompt button", "Cancel"));
  pump_until([] { return false; }, 1s);
  EXPECT_FALSE(main->closed());
  EXPECT_EQ(layer_names(view), PageJson({"places", "B"}));
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

PageJson title(WebKitWebView* view) { return run_js(view, "return document.title;"); }

// Whether the row of the layer `layer` shows the button `button`.
bool row_offers(WebKitWebView* view, const std::string& layer, const std::string& button) {
  return run_js(view, "const row = [...document.querySelectorAll('.layer-row')].find((r) => r.querySelector('.layer-name')"
                      "?.textContent === " + PageJson(layer).dump() + ");"
                      " return !!row && [...row.querySelectorAll('button')].some((b) => b.textContent.trim() === " +
                      PageJson(button).dump() + ");") == true;
}

// Saves the open project in place after removing its file, and answers its text once written anew.
std::string save_in_place(WebKitWebView* view, const fs::path& project) {
  fs::remove(project);
  if (!click(view, ".toolbar button", "Save")) return "";
  pump_until([&] { return fs::exists(project) && read_text(project).ends_with("}"); }, 30s);
  return read_text(project);
}

// The features each layer of a project text holds, by layer name.
std::map<std::string, std::string> saved_features(const std::string& project) {
  // Kept in a variable: the range of a for loop over a member of a temporary outlives the temporary.
  const PageJson parsed = PageJson::parse(project);
  std::map<std::string, std::string> features;
  for (const auto& layer : parsed.at("layers")) features[layer.at("name").get<std::string>()] = layer.at("data").at("features").dump();
  return features;
}

// Opens a project of no layers named `name` from `path`, as the system hands
// over a file, discarding whatever the workspace held before.
bool open_empty_project(WebKitWebView* view, const fs::path& path, const std::string& name) {
  std::ofstream(path) << R"({"name":)" << PageJson(name).dump() << R"(,"layers":[]})";
  app::handle_run_event(*(*e2e::started_shell())->app(), {shell::RunEvent::Kind::Opened, {"file://" + path.string()}});
  return pump_until([&] {
    click(view, ".unsaved-prompt button", "Discard");
    return project_name(view) == name && layer_names(view).empty();
  }, 30s);
}

// A folder plugin edits a feature of a layer read from a GeoJSON file
// through its host object; the project saved with the edit not yet written
// to the file opens again, without the plugin, with the edit: the row still
// offers to save it to the file, nothing is unsaved, and saving the project
// again keeps it.
TEST(ProjectFiles, APluginEditSavedInAProjectComesBackWithIt) {
  fs::path home = isolated_home();
  auto ready = e2e::scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  ASSERT_TRUE(open_empty_project(view, home / "Blank.quillmor", "Edits")) << project_name(view).dump();
  fs::copy_file(fixture("places.geojson"), home / "harbour.geojson", fs::copy_options::overwrite_existing);
  const std::string activate = R"(void (async () => {
    for (let i = 0; i < 1200; i += 1) {
      const layer = host.layers.list().find((l) => l.name === 'harbour');
      if (layer) {
        const data = host.layers.features(layer.id);
        const [first, ...rest] = data.features;
        const moved = { ...first, properties: { ...first.properties, name: 'Moved quay' }, geometry: { type: 'Point', coordinates: [10, 20] } };
        host.layers.setFeatures(layer.id, { ...data, features: [moved, ...rest] });
        return;
      }
      await new Promise((next) => setTimeout(next, 100));
    }
  })();)";
  fs::create_directories(home / "my-plugins" / "quay-editor");
  std::ofstream(home / "my-plugins" / "quay-editor" / "plugin.json") << e2e::plugin_manifest("quay-editor", "Quay editor");
  std::ofstream(home / "my-plugins" / "quay-editor" / "main.js") << e2e::plugin_module("quay-editor", "Quay editor", activate);
  ASSERT_TRUE(e2e::reload_after(view, "localStorage.setItem('quillmor.desktopSettings', JSON.stringify({additionalPluginDirectories: [" +
                                          PageJson((home / "my-plugins").string()).dump() +
                                          "], pluginActive: {'quay-editor': true}}));"));

  ASSERT_TRUE(e2e::add_picked_file(view, *dialogs, (home / "harbour.geojson").string(), "Vector file", "Choose files…"));
  ASSERT_TRUE(pump_until([&] { return row_offers(view, "harbour", "Save edits to source"); }, 30s)) << e2e::layer_rows(view).dump();
  dialogs->answer_save(std::optional<std::string>((home / "Edits.quillmor").string()));
  ASSERT_TRUE(click(view, ".toolbar button", "Save as…"));
  ASSERT_TRUE(pump_until([&] { return title(view) == "Edits — Quillmor"; }, 30s)) << title(view).dump();
  const std::string edited = saved_features(read_text(home / "Edits.quillmor"))["harbour"];
  ASSERT_NE(edited.find("Moved quay"), std::string::npos) << "[" << edited << "]";

  // The page starts again without the plugin, and the project is opened.
  ASSERT_TRUE(e2e::reload_after(view, "localStorage.removeItem('quillmor.desktopSettings');"));
  ASSERT_TRUE(open_empty_project(view, home / "Empty.quillmor", "Empty")) << project_name(view).dump();
  app::handle_run_event(*(*e2e::started_shell())->app(), {shell::RunEvent::Kind::Opened, {"file://" + (home / "Edits.quillmor").string()}});
  ASSERT_TRUE(pump_until([&] { return project_name(view) == "Edits" && layer_names(view) == PageJson{"harbour"}; }, 30s))
      << project_name(view).dump();
  // Once its file has been read again, the layer still holds the edit.
  pump_until([] { return false; }, 3s);
  EXPECT_TRUE(row_offers(view, "harbour", "Save edits to source")) << e2e::layer_rows(view).dump();
  EXPECT_EQ(e2e::layer_rows(view)[0]["problem"], nullptr);
  EXPECT_EQ(title(view), "Edits — Quillmor");
  EXPECT_EQ(saved_features(save_in_place(view, home / "Edits.quillmor"))["harbour"], edited);
  for (const char* made : {"Blank.quillmor", "Empty.quillmor", "Edits.quillmor", "harbour.geojson", "my-plugins"}) fs::remove_all(home / made);
}

// Vector files whose companions are removed or changed after the project was
// saved: opened again, each layer keeps the features the project saved and
// says on its row what changed, one notice names them all, and a layer can
// take its file as it is now.
TEST(ProjectFiles, CompanionsChangedSinceTheSaveKeepTheSavedFeatures) {
  struct Case {
    std::string layer;
    std::vector<std::string> write;  // ogr2ogr's options after the output and input
    std::string companion;
    bool removed;  // else rewritten
  };
  const std::vector<Case> cases = {
      {"quays", {"-f", "GML"}, "xsd", true},
      {"legs", {"-f", "CSV", "-lco", "GEOMETRY=AS_XY", "-lco", "CREATE_CSVT=YES"}, "csvt", true},
      {"swiss", {"-f", "ESRI Shapefile", "-t_srs", "EPSG:2056"}, "prj", true},
      {"latin", {"-f", "ESRI Shapefile", "-lco", "ENCODING=ISO-8859-1"}, "cpg", false},
      {"plain", {"-f", "ESRI Shapefile"}, "dbf", true},
  };
  const std::map<std::string, std::string> extension = {{"quays", "gml"}, {"legs", "csv"}};
  fs::path folder = isolated_home() / "companions";
  fs::create_directories(folder);
  std::ofstream(folder / "source.geojson") << R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"name":"Zürich Quai","berths":12,"depth":4.5},"geometry":{"type":"Point","coordinates":[8.54,47.37]}},
{"type":"Feature","properties":{"name":"Genève Môle","berths":null,"depth":7.25},"geometry":{"type":"Point","coordinates":[6.15,46.21]}}]})";
  std::vector<std::string> files;
  for (const auto& c : cases) {
    files.push_back((folder / (c.layer + "." + (extension.contains(c.layer) ? extension.at(c.layer) : "shp"))).string());
    std::vector<std::string> args = {"/usr/bin/ogr2ogr", files.back(), (folder / "source.geojson").string(), "-nln", c.layer};
    args.insert(args.end(), c.write.begin(), c.write.end());
    ASSERT_EQ(e2e::run_program(args), 0) << c.layer;
    ASSERT_TRUE(fs::exists(folder / (c.layer + "." + c.companion))) << c.layer;
  }
  fs::remove(folder / "source.geojson");

  auto ready = e2e::scripted_interface();
  ASSERT_TRUE(ready) << ready.error();
  auto [view, dialogs] = *ready;
  ASSERT_TRUE(open_empty_project(view, folder / "Empty.quillmor", "Companions")) << project_name(view).dump();
  dialogs->answer_pick(files);
  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "Vector file"); }));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose files…"); }));
  ASSERT_TRUE(pump_until([&] { return layer_names(view).size() == cases.size(); }, 60s)) << layer_names(view).dump();
  run_js(view, "document.querySelector('dialog[open]')?.close(); return null;");
  const fs::path project = folder / "Companions.quillmor";
  dialogs->answer_save(std::optional<std::string>(project.string()));
  ASSERT_TRUE(click(view, ".toolbar button", "Save as…"));
  ASSERT_TRUE(pump_until([&] { return title(view) == "Companions — Quillmor" && fs::exists(project); }, 30s)) << title(view).dump();
  const auto saved = saved_features(read_text(project));

  // Between two runs, each file loses or changes one companion.
  for (const auto& c : cases) {
    if (c.removed) fs::remove(folder / (c.layer + "." + c.companion));
    else std::ofstream(folder / (c.layer + "." + c.companion), std::ios::trunc) << "UTF-8";
  }
  ASSERT_TRUE(e2e::reload_after(view, ""));
  app::handle_run_event(*(*e2e::started_shell())->app(), {shell::RunEvent::Kind::Opened, {"file://" + project.string()}});
  PageJson rows;
  ASSERT_TRUE(pump_until([&] {
    rows = e2e::layer_rows(view);
    return rows.size() == cases.size() && std::ranges::all_of(rows, [](const PageJson& row) { return !row["problem"].is_null(); });
  }, 60s)) << rows.dump();
  e2e::Surface shot = e2e::snapshot(view);
  if (shot) cairo_surface_write_to_png(shot.get(), (e2e::output_folder() / "project_companions_changed.png").c_str());
  for (const auto& row : rows) {
    const std::string name = row["name"];
    const auto c = std::ranges::find(cases, name, &Case::layer);
    ASSERT_NE(c, cases.end()) << rows.dump();
    const std::string says = "The file " + name + "." + c->companion + ", read with this layer's file, " +
                             (c->removed ? "is gone" : "has changed") + " since the project was saved.";
    EXPECT_NE(row["problem"].get<std::string>().find(says), std::string::npos) << row.dump();
  }
  PageJson warnings = run_js(view, "return [...document.querySelectorAll('.toast-warning')].map((t) => t.textContent);");
  EXPECT_NE(warnings.dump().find("5 layers keep the features saved in the project"), std::string::npos) << warnings.dump();
  EXPECT_EQ(title(view), "Companions — Quillmor");
  // Saved again, the project holds the features it held.
  EXPECT_EQ(saved_features(save_in_place(view, project)), saved);

  // The person takes one file as it reads now: its numbers are text without the column types.
  ASSERT_TRUE(pump_until([&] { return click(view, "button[aria-label='Read the file of legs as it is now']", "Read file as it is now"); }))
      << e2e::layer_rows(view).dump();
  ASSERT_TRUE(pump_until([&] { return title(view) == "• Companions — Quillmor"; })) << title(view).dump();
  for (const auto& row : e2e::layer_rows(view))
    EXPECT_EQ(row["problem"].is_null(), row["name"] == "legs") << row.dump();
  const auto taken = saved_features(save_in_place(view, project));
  EXPECT_NE(taken.at("legs"), saved.at("legs"));
  EXPECT_NE(taken.at("legs").find(R"("berths":"12")"), std::string::npos) << taken.at("legs");
  fs::remove_all(folder);
}

// A project of one layer per entry of `layers` (name, point count), each
// point at longitude 0.001 * its number.
void write_points_project(const fs::path& path, const std::string& name,
                          const std::vector<std::pair<std::string, int>>& layers) {
  PageJson saved = PageJson::array();
  for (const auto& [layer, count] : layers) {
    PageJson features = PageJson::array();
    for (int i = 0; i < count; ++i)
      features.push_back({{"type", "Feature"},
                          {"properties", {{"n", i}}},
                          {"geometry", {{"type", "Point"}, {"coordinates", {0.001 * i, 10.0}}}}});
    saved.push_back({{"name", layer}, {"data", {{"type", "FeatureCollection"}, {"features", features}}}});
  }
  std::ofstream(path) << PageJson{{"format", "quillmor-project"}, {"version", 2}, {"name", name}, {"layers", saved}};
}

// Hands `path` over as the system does and waits until its project `name` shows
// with `layers`, discarding whatever the workspace held before.
bool open_handed_over(WebKitWebView* view, const fs::path& path, const std::string& name, const PageJson& layers) {
  app::handle_run_event(*(*e2e::started_shell())->app(), {shell::RunEvent::Kind::Opened, {"file://" + path.string()}});
  return pump_until([&] {
    click(view, ".unsaved-prompt button", "Discard");
    return project_name(view) == name && layer_names(view) == layers;
  }, 60s);
}

// Hides the layer `layer` as the person does with its check box.
void hide_layer(WebKitWebView* view, const std::string& layer) {
  run_js(view, "document.querySelector('input[aria-label=' + " + PageJson(PageJson("Show " + layer).dump()).dump() +
                   " + ']').click(); return null;");
}

// What a project file holds: its name, and per layer its name, feature count and visibility.
std::string project_summary(const fs::path& path) {
  const PageJson parsed = PageJson::parse(read_text(path));
  std::string out = parsed.at("name").get<std::string>() + ":";
  for (const auto& layer : parsed.at("layers"))
    out += " " + layer.at("name").get<std::string>() + " " + std::to_string(layer.at("data").at("features").size()) +
           (layer.value("visible", true) ? " shown" : " hidden") + ";";
  return out;
}

// "Big" is saved on a slow disk (its file is held before it is put in
// place) with Ctrl+S pressed twice; "Small" is handed over by the system
// meanwhile. Small opens once the saves have ended, each saying so while
// it waits, and Small's own save then writes Small's file: Big's file holds
// Big, saved twice.
TEST(ProjectFiles, AProjectHandedOverDuringASaveOpensAfterItAndSavesToItsOwnFile) {
  fs::path folder = isolated_home() / "handed-over";
  fs::create_directories(folder);
  const fs::path big = folder / "Big.quillmor", small = folder / "Small.quillmor";
  write_points_project(big, "Big", {{"Survey", 20000}});
  write_points_project(small, "Small", {{"Quays", 20}, {"Cranes", 2}});
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  ASSERT_TRUE(open_handed_over(view, big, "Big", PageJson{"Survey"})) << project_name(view).dump();
  hide_layer(view, "Survey");
  ASSERT_TRUE(pump_until([&] { return title(view) == "\u2022 Big \u2014 Quillmor"; }, 30s)) << title(view).dump();

  test_support::hold_renames_onto(big.filename().string());
  e2e::press_key(main_window()->gtk_window(), view, GDK_KEY_s, GDK_CONTROL_MASK);
  ASSERT_TRUE(pump_until(test_support::rename_is_held, 60s));
  // The person presses Ctrl+S again a moment later, then the system hands Small over.
  pump_until([] { return false; }, 200ms);
  e2e::press_key(main_window()->gtk_window(), view, GDK_KEY_s, GDK_CONTROL_MASK);
  app::handle_run_event(*(*e2e::started_shell())->app(), {shell::RunEvent::Kind::Opened, {"file://" + small.string()}});
  const bool said = pump_until([&] {
    return text_of(view, ".toasts").dump().find("Saving \u201cBig\u201d: \u201cSmall\u201d opens once the project is saved.") !=
           std::string::npos;
  }, 30s);
  const PageJson name_while_held = project_name(view);
  test_support::release_renames();
  EXPECT_TRUE(said) << text_of(view, ".toasts").dump();
  EXPECT_EQ(name_while_held, "Big");

  // The saves land and Small shows; the person hides one of its layers and saves.
  ASSERT_TRUE(pump_until([&] { return project_name(view) == "Small" && title(view) == "Small \u2014 Quillmor"; }, 120s))
      << project_name(view).dump() << title(view).dump() << text_of(view, "[data-testid=workspace-error]").dump();
  EXPECT_EQ(layer_names(view), PageJson({"Quays", "Cranes"}));
  hide_layer(view, "Quays");
  ASSERT_TRUE(pump_until([&] { return title(view) == "\u2022 Small \u2014 Quillmor"; }, 30s)) << title(view).dump();
  e2e::press_key(main_window()->gtk_window(), view, GDK_KEY_s, GDK_CONTROL_MASK);
  EXPECT_TRUE(pump_until([&] { return title(view) == "Small \u2014 Quillmor"; }, 60s)) << title(view).dump();
  EXPECT_TRUE(pump_until([&] { return read_text(small).find("\"visible\": false") != std::string::npos; }, 30s));
  EXPECT_EQ(project_summary(small), "Small: Quays 20 hidden; Cranes 2 shown;");
  EXPECT_EQ(project_summary(big), "Big: Survey 20000 hidden;");
  fs::remove_all(folder);
}

// A project whose layers name their files but hold no features, one by its
// absolute path and one by its path from the project's folder, opens with
// the files' features and no notice of a change; saved, each layer keeps
// both paths. A third layer's file is gone: the warning about it says when
// every file has been read.
TEST(ProjectFiles, LayersSavedWithoutFeaturesAreReadFromTheirFiles) {
  fs::path folder = isolated_home() / "featureless";
  fs::create_directories(folder / "data");
  fs::copy_file(fixture("places.geojson"), folder / "data" / "places.geojson", fs::copy_options::overwrite_existing);
  write_points_project(folder / "points.quillmor", "points", {{"points", 5}});
  std::ofstream(folder / "data" / "points.geojson") << PageJson::parse(read_text(folder / "points.quillmor"))["layers"][0]["data"];
  const PageJson empty = {{"type", "FeatureCollection"}, {"features", PageJson::array()}};
  const fs::path project = folder / "Featureless.quillmor";
  std::ofstream(project) << PageJson{
      {"format", "quillmor-project"},
      {"version", 2},
      {"name", "Featureless"},
      {"layers", {{{"name", "places"}, {"data", empty}, {"sourcePath", (folder / "data" / "places.geojson").string()}},
                  {{"name", "points"}, {"data", empty}, {"sourcePath", "data/points.geojson"}},
                  {{"name", "gone"}, {"data", empty}, {"sourcePath", (folder / "data" / "gone.geojson").string()}}}}};
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  ASSERT_TRUE(open_handed_over(view, project, "Featureless", PageJson{"places", "points", "gone"})) << project_name(view).dump();
  auto warnings = [&] { return run_js(view, "return [...document.querySelectorAll('.toast-warning')].map((t) => t.textContent);").dump(); };
  ASSERT_TRUE(pump_until([&] { return warnings().find("1 layer could not be read again") != std::string::npos; }, 60s)) << warnings();
  const PageJson rows = e2e::layer_rows(view);
  EXPECT_EQ(rows[0]["problem"], nullptr) << rows.dump();
  EXPECT_EQ(rows[1]["problem"], nullptr) << rows.dump();
  EXPECT_EQ(warnings().find("keep the features saved"), std::string::npos) << warnings();
  EXPECT_EQ(title(view), "Featureless \u2014 Quillmor");

  const std::string saved = save_in_place(view, project);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(project_summary(project), "Featureless: places 3 shown; points 5 shown; gone 0 shown;");
  const PageJson layers = PageJson::parse(saved)["layers"];
  EXPECT_EQ(layers[1]["sourcePath"], (folder / "data" / "points.geojson").string());
  EXPECT_EQ(layers[1]["sourceRelativePath"], "data/points.geojson");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quillmor
