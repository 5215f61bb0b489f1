// Outbound work a person does in the real shell: downloading files from the
// Downloads panel into a folder picked in the (scripted) folder dialog, with
// visible progress, and cancelling one; and adding an ArcGIS REST layer,
// whose requests go through the native ArcGIS proxy, from Add data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "e2e/interface_actions.h"
#include "e2e/started_shell.h"
#include "net/fixture_servers.h"
#include "shell/dialogs.h"
#include "support/files.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using e2e::click;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

// Sets a text field the way typing does.
bool type_into(WebKitWebView* view, const std::string& selector, const std::string& text) {
  return run_js(view, "const input = document.querySelector(" + PageJson(selector).dump() +
                          "); if (!input) return false; input.value = " + PageJson(text).dump() +
                          "; input.dispatchEvent(new Event('input', {bubbles: true})); return true;") == true;
}

PageJson dialog_text(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('dialog')?.textContent ?? null;");
}

// The rows of the Downloads panel: state and status text, newest first.
PageJson download_rows(WebKitWebView* view) {
  return run_js(view, R"(return [...document.querySelectorAll('.download-row')].map((row) => ({
      name: row.querySelector('.download-name')?.textContent,
      state: row.dataset.state,
      status: row.querySelector('.download-status')?.textContent ?? '',
      progress: row.querySelector('progress')?.value ?? null,
      visible: row.getClientRects().length > 0,
    }));)");
}

// A body of `size` bytes sent in 64 KiB pieces, `pause` between pieces, with
// its length stated; `stop` ends it early (the connection then closes).
void serve_slowly(httplib::Response& response, std::size_t size, std::chrono::milliseconds pause,
                  std::shared_ptr<std::atomic<bool>> stop) {
  response.set_content_provider(size, "application/octet-stream",
                                [size, pause, stop](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  if (stop->load()) return false;
                                  std::this_thread::sleep_for(pause);
                                  std::string piece(std::min<std::size_t>(64 * 1024, size - offset), 'q');
                                  return sink.write(piece.data(), piece.size());
                                });
}

TEST(Downloads, AFileDownloadsWithProgressIntoThePickedFolderAndACancelLeavesNothing) {
  auto shell = e2e::started_shell();
  ASSERT_TRUE(shell) << shell.error();
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  auto dialogs = std::make_shared<shell::ScriptedDialogs>();
  (*shell)->app()->use_dialogs(dialogs);

  fs::path folder = fs::temp_directory_path() / ("quillmor-e2e-downloads-" + std::to_string(::getpid())) / "my downloads";
  fs::remove_all(folder.parent_path());
  fs::create_directories(folder);
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{folder.parent_path()};

  constexpr std::size_t kSize = 6 * 1024 * 1024;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  net::testing::FixtureServer files;
  files.server().Get("/data/survey points.csv", [&](const httplib::Request&, httplib::Response& response) {
    serve_slowly(response, kSize, std::chrono::milliseconds(15), stop);
  });
  // A service answer that names its own file, and one that names none.
  files.server().Get("/export", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Disposition", "attachment; filename*=UTF-8''harbour%20depths.geojson; filename=x.json");
    response.set_content("{}", "application/geo+json");
  });
  files.server().Get("/ogc/collections/roads/items", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{}", "application/geo+json");
  });
  files.server().Get("/data/huge.bin", [&](const httplib::Request&, httplib::Response& response) {
    serve_slowly(response, 512 * 1024 * 1024, std::chrono::milliseconds(20), stop);
  });
  files.start();

  ASSERT_TRUE(pump_until([&] { return click(view, ".toolbar button", "Downloads"); }));
  dialogs->answer_pick(std::vector<std::string>{folder.string()});
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Choose folder…"); }));
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "return document.querySelector('.download-folder-path')?.textContent ?? '';") ==
           "Saving into " + folder.string();
  })) << dialog_text(view).dump();
  EXPECT_TRUE(dialogs->shown_picks().back().directory);

  ASSERT_TRUE(type_into(view, "dialog input[type=url]", files.url("/data/survey%20points.csv")));
  ASSERT_TRUE(click(view, "dialog button", "Download"));
  // The person sees the download advance before it ends.
  bool advanced = pump_until([&] {
    auto rows = download_rows(view);
    return rows.size() == 1 && rows[0]["state"] == "running" && rows[0]["visible"] == true &&
           rows[0]["progress"].is_number() && rows[0]["progress"].get<double>() > 0 &&
           rows[0]["status"].get<std::string>().find(" of 6.0 MB") != std::string::npos;
  });
  ASSERT_TRUE(advanced) << download_rows(view).dump();
  ASSERT_TRUE(pump_until([&] { return download_rows(view)[0]["state"] == "done"; }, std::chrono::seconds(60)))
      << download_rows(view).dump();
  fs::path saved = folder / "survey_points.csv";
  EXPECT_EQ(download_rows(view)[0]["status"], "Saved 6.0 MB to " + saved.string());
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(fs::file_size(saved), kSize);
  EXPECT_EQ(test_support::read_text(saved).find_first_not_of('q'), std::string::npos);

  // A long one, cancelled while it runs: no partial file, no reserved name.
  ASSERT_TRUE(type_into(view, "dialog input[type=url]", files.url("/data/huge.bin")));
  ASSERT_TRUE(click(view, "dialog button", "Download"));
  ASSERT_TRUE(pump_until([&] {
    auto rows = download_rows(view);
    return rows.size() == 2 && rows[0]["state"] == "running" && rows[0]["progress"].is_number() &&
           rows[0]["progress"].get<double>() > 0;
  })) << download_rows(view).dump();
  ASSERT_TRUE(click(view, ".download-row button", "Cancel"));
  ASSERT_TRUE(pump_until([&] { return download_rows(view)[0]["state"] == "cancelled"; })) << download_rows(view).dump();
  // The native side removes its files once the transfer task has unwound.
  bool cleaned = pump_until([&] {
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      (void)entry;
      ++entries;
    }
    return entries == 1;
  });
  std::string left;
  for (const auto& entry : fs::directory_iterator(folder)) left += entry.path().filename().string() + " ";
  EXPECT_TRUE(cleaned) << left;
  stop->store(true);

  // Files are listed and saved under the server's name, else the layer the address asks for.
  const std::vector<std::pair<std::string, std::string>> named = {{"/export?f=json", "harbour_depths.geojson"},
                                                                   {"/ogc/collections/roads/items?f=json", "roads.json"}};
  for (const auto& [address, name] : named) {
    ASSERT_TRUE(type_into(view, "dialog input[type=url]", files.url(address)));
    ASSERT_TRUE(click(view, "dialog button", "Download"));
    ASSERT_TRUE(pump_until([&] { return download_rows(view)[0]["state"] == "done"; })) << download_rows(view).dump();
    EXPECT_EQ(download_rows(view)[0]["name"], name) << address;
    EXPECT_EQ(download_rows(view)[0]["status"], "Saved 2 B to " + (folder / name).string()) << address;
    EXPECT_EQ(test_support::read_text(folder / name), "{}") << address;
  }
  EXPECT_TRUE(click(view, "dialog button", "×"));
}

TEST(ArcGISRest, ALayerOfAFeatureServiceIsListedAndAddedPageByPage) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;

  net::testing::FixtureServer gis;
  const std::string service = "/arcgis/rest/services/Harbours/FeatureServer";
  std::atomic<int> pages{0};
  gis.server().Get(service, [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"layers":[{"id":0,"name":"Harbours","geometryType":"esriGeometryPoint"}],"tables":[]})",
                         "application/json");
  });
  gis.server().Get(service + "/0", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"id":0,"name":"Harbours","maxRecordCount":2})", "application/json");
  });
  gis.server().Get(service + "/0/query", [&](const httplib::Request& request, httplib::Response& response) {
    ++pages;
    int offset = std::stoi(request.get_param_value("resultOffset"));
    std::string features;
    for (int i = offset; i < std::min(offset + 2, 3); ++i)
      features += std::string(features.empty() ? "" : ",") + R"({"type":"Feature","properties":{"n":)" +
                  std::to_string(i) + R"(},"geometry":{"type":"Point","coordinates":[)" + std::to_string(i) + ",50]}}";
    response.set_content(R"({"type":"FeatureCollection","features":[)" + features + "]}", "application/geo+json");
  });
  gis.start();

  ASSERT_TRUE(click(view, ".toolbar button", "Add data"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "ArcGIS REST"); }));
  ASSERT_TRUE(pump_until([&] { return type_into(view, "dialog input[type=url]", gis.url(service)); }));
  ASSERT_TRUE(click(view, "dialog button", "List layers"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Add layer"); })) << dialog_text(view).dump();
  ASSERT_TRUE(pump_until([&] {
    auto names = e2e::layer_names(view);
    return names.is_array() && !names.empty() && names[0] == "Harbours";
  })) << dialog_text(view).dump();
  // Two pages of two and one feature. The fixture sends no CORS headers, so
  // the web view's own fetch could not have read them: they came through the
  // native proxy.
  EXPECT_EQ(pages.load(), 2);
}

}  // namespace
}  // namespace quillmor
