// Start-up: what is registered, in which order, and how a failed start ends.
#include <gtest/gtest.h>

#include "app/harness.h"
#include "app/startup.h"
#include "cloud/sealed_webviews.h"
#include "config/app_context.h"
#include "shell/headless.h"

namespace quillmor::app {
namespace {

// The builder's journal records each registration in order. photo-scope-cleanup comes right before
// persisted-scope, and the three hooks come last.
TEST(Startup, RegistersStatesPluginsAndHooksInOrder) {
  shell::HeadlessBuilder builder;
  configure(builder, {});
  const std::vector<std::string> expected = {
      "state quillmor_desktop_lib::PendingProjectPaths",
      "state quillmor_desktop_lib::SelectedImagePaths",
      "state quillmor_desktop_lib::arcgis_http::ArcGISRequests",
      "state quillmor_desktop_lib::plugin_http::PluginHttpRequests",
      "state quillmor_desktop_lib::remote_download::RemoteDownloads",
      "plugin dialog",
      "plugin fs",
      "plugin photo-scope-cleanup",
      "plugin persisted-scope",
      "plugin geolocation",
      "plugin http",
      "plugin opener",
      "plugin deep-link",
      "state quillmor_desktop_lib::earth_engine_oauth::EarthEngineOAuthState",
      "state quillmor_desktop_lib::aws_credentials::AwsSsoLoginState",
      "state quillmor_desktop_lib::postgis_tiles::PostgisTilesState",
      "state quillmor_desktop_lib::MartinServerState",
      "state quillmor_desktop_lib::SidecarServerState",
      "state quillmor_desktop_lib::JupyterServerState",
      "hook invoke_handler",
      "hook page_load",
      "hook setup",
  };
  EXPECT_EQ(builder.journal(), expected);
}

TEST(Startup, CommandLineProjectsAreQueuedInArgumentOrder) {
  // These paths do not exist and the duplicate is repeated, and all three are queued as given.
  Harness harness({"/p/a.quillmor", "/p/b.quillmor", "/p/a.quillmor"});
  EXPECT_EQ(harness.call("take_pending_project_paths").json_text,
            R"(["/p/a.quillmor","/p/b.quillmor","/p/a.quillmor"])");
  // Taking the paths empties the queue, so a second take returns an empty list.
  EXPECT_EQ(harness.call("take_pending_project_paths").json_text, "[]");
}

TEST(Startup, SetupBuildsTheOneMainWindow) {
  Harness harness;
  auto windows = harness.app().windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->label(), "main");
  EXPECT_EQ(windows[0]->title().value(), "Quillmor Desktop");
}

TEST(Startup, ConfigurationFailureExitsWith101) {
  // A throw inside the context builder ends the process with code 101, and the message includes
  // the exception text.
  EXPECT_EXIT(build_context_on_thread([](assets::EmbeddedAssetTable) -> config::AppContext {
                throw std::runtime_error("broken literal");
              }),
              ::testing::ExitedWithCode(101), "failed during creation: broken literal");
}

TEST(Startup, ConfigurationIsBuiltOnAnEightMebibyteStack) {
  // The callback reads its own thread's stack size. It passes the size out through package.authors
  // because it must return an AppContext.
  auto context = build_context_on_thread([](assets::EmbeddedAssetTable table) {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    auto built = config::build_app_context(std::move(table));
    built.package.authors = std::to_string(size);
    return built;
  });
  // 8388608 is 8 × 1024 × 1024, one stack of eight mebibytes.
  EXPECT_EQ(context.package.authors, "8388608");
}

class FailingBuilder : public shell::HeadlessBuilder {
 public:
  std::expected<std::shared_ptr<shell::App>, std::string> build(config::AppContext) override {
    // This build always fails, so run must handle a refused build.
    return std::unexpected(std::string("no display"));
  }
};

TEST(Startup, RefusedBuildIsAFatalStop) {
  // run reports the builder's error text and exits with code 101.
  EXPECT_EXIT(
      {
        FailingBuilder builder;
        run({"quillmor-desktop"}, builder);
      },
      ::testing::ExitedWithCode(101), "error while building Quillmor Desktop: no display");
}

TEST(Startup, PageLoadUnsealsTheWebview) {
  Harness harness;
  // The seal is applied through the command, named for the main webview.
  harness.call("secure_store_seal", core::Json::object(), {.webview_label = "main"});
  EXPECT_TRUE(cloud::is_webview_sealed("main"));
  // Running the page-load hook on the main webview lifts the seal.
  harness.builder().page_load("main");
  EXPECT_FALSE(cloud::is_webview_sealed("main"));
}

}  // namespace
}  // namespace quillmor::app
