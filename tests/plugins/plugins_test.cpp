// The smaller plugins: dialogs, deep links, geolocation, the core commands,
// and granted commands this platform lacks.
#include <gtest/gtest.h>

#include <future>

#include "app/harness.h"
#include "app/startup.h"
#include "plugins/deep_link_plugin.h"
#include "plugins/dialog_plugin.h"
#include "plugins/fs_plugin.h"
#include "plugins/geolocation_plugin.h"
#include "plugins/http_plugin.h"
#include "plugins/opener_plugin.h"
#include "support/files.h"

namespace quillmor::plugins {
namespace {

using core::Json;

TEST(DialogPlugin, MessageAnswersTheButton) {
  app::Harness harness;
  auto& dialogs = harness.app().scripted_dialogs();
  dialogs.answer_message(true);
  dialogs.answer_message(false);
  dialogs.answer_message(true);
  // Three answers are queued and consumed in call order: true maps to "Ok" under the default
  // buttons, false to "Cancel" under OkCancel, and true to "Yes" under YesNo.
  EXPECT_EQ(harness.call("plugin:dialog|message", Json{{"message", "Saved."}}).json_text, "\"Ok\"");
  EXPECT_EQ(harness.call("plugin:dialog|message", Json{{"message", "Discard?"}, {"buttons", "OkCancel"}}).json_text,
            "\"Cancel\"");
  EXPECT_EQ(harness.call("plugin:dialog|message",
                         Json{{"message", "Replace?"}, {"title", "Quillmor"}, {"kind", "warning"}, {"buttons", "YesNo"}})
                .json_text,
            "\"Yes\"");
  // Every message shown is recorded, so the third entry keeps the title and the warning kind
  // passed with "Replace?".
  auto shown = dialogs.shown_messages();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2].title, "Quillmor");
  EXPECT_EQ(shown[2].kind, shell::MessageDialog::Kind::Warning);
  EXPECT_EQ(harness.call("plugin:dialog|open", Json::object()).json_text, "null");  // cancelled
}

TEST(DeepLinkPlugin, LaunchLinksAndLinksHandedOver) {
  const test_support::RemovedAtEnd root{app::Harness::temporary_root()};
  shell::HeadlessBuilder builder(root.path);
  // The launch arguments hold the program name, a project path and a link; only the last should
  // count as a deep link.
  app::configure(builder, {}, {"quillmor-desktop", "/a/p.quillmor", "org.quillmor.desktop://oauth/callback?code=1"});
  ASSERT_TRUE(builder.build(config::build_app_context(assets::embedded_asset_table())).has_value());
  // Each call builds a command as if sent from the main window and blocks on the promise until the
  // resolver answers.
  auto get_current = [&] {
    std::promise<shell::CommandReply> answer;
    shell::CommandCall call;
    call.command = "plugin:deep-link|get_current";
    call.webview = {"main", std::string(config::kAppOrigin), nullptr};
    call.resolver = shell::Resolver([&](shell::CommandReply r) { answer.set_value(r); });
    builder.dispatch(std::move(call));
    return answer.get_future().get().json_text;
  };
  // Neither the program name nor the plain project path appears among the current links.
  EXPECT_EQ(get_current(), R"(["org.quillmor.desktop://oauth/callback?code=1"])");

  // A handed-over batch mixing a file URL and a geo link emits one event carrying the geo link
  // alone, and that link replaces the launch link as current.
  builder.run_event({shell::RunEvent::Kind::Opened, {"file:///a/p.quillmor", "geo:52.0,4.3?z=12"}});
  ASSERT_EQ(builder.app()->emitted().size(), 1u);
  EXPECT_EQ(builder.app()->emitted()[0].first, kNewUrlEvent);
  EXPECT_EQ(builder.app()->emitted()[0].second, Json::array({"geo:52.0,4.3?z=12"}));
  EXPECT_EQ(get_current(), R"(["geo:52.0,4.3?z=12"])");
  // A batch holding only file URLs emits nothing, so the event count stays at one.
  builder.run_event({shell::RunEvent::Kind::Opened, {"file:///b.quillmor"}});
  EXPECT_EQ(builder.app()->emitted().size(), 1u);
}

// A plugin's calls reach only its own table: an entry keyed under another
// plugin's name could never run.
TEST(Plugins, EachTableHoldsOnlyItsOwnPluginsCommands) {
  // The deep-link plugin is built with an empty argument, which must still yield a non-empty
  // table.
  for (const auto& plugin : {dialog_plugin(), fs_plugin(), geolocation_plugin(), http_plugin(), opener_plugin(),
                             deep_link_plugin({})}) {
    ASSERT_FALSE(plugin.commands.empty()) << plugin.name;
    // A key without the "plugin:<name>|" prefix of its own table would never be dispatched to it.
    for (auto key : plugin.commands.keys()) EXPECT_TRUE(key.starts_with("plugin:" + plugin.name + "|")) << key;
  }
}

TEST(Plugins, GrantedCommandsThisPlatformLacksSaySo) {
  app::Harness harness;
  // Permission checks answer with denied states instead of an error, while the position request
  // itself fails with a message.
  EXPECT_EQ(harness.call("plugin:geolocation|check_permissions").json_text,
            R"({"location":"denied","coarseLocation":"denied"})");
  EXPECT_EQ(harness.call("plugin:geolocation|get_current_position").error_message(),
            "Location is not available on this platform.");
  // Commands of plugins absent here fail with an error that names the full command.
  EXPECT_EQ(harness.call("plugin:menu|new").error_message(), "plugin:menu|new is not available on this platform.");
  EXPECT_EQ(harness.call("plugin:window|title").error_message(),
            "plugin:window|title is not available on this platform.");
}

TEST(CoreCommands, WindowsPathsAndResources) {
  app::Harness harness;
  harness.app().add_window("oauthPopup0", "Sign in");
  EXPECT_EQ(harness.call("plugin:window|get_all_windows").json_text, R"(["main","oauthPopup0"])");
  auto temp = harness.call("plugin:path|resolve_directory", Json{{"directory", "TEMP"}});
  EXPECT_EQ(temp.json_text, Json(std::filesystem::temp_directory_path().string()).dump());
  // Joining normalises the "..", so "/tmp/a/../b.geojson" becomes "/tmp/b.geojson".
  EXPECT_EQ(harness.call("plugin:path|join", Json{{"paths", {"/tmp", "a", "../b.geojson"}}}).json_text,
            "\"/tmp/b.geojson\"");
  // No resource was opened under id 99, so closing it is refused.
  EXPECT_EQ(harness.call("plugin:resources|close", Json{{"rid", 99}}).error_message(), "resource id 99 is invalid");
  // Destroying from the main webview removes that window, so the later lookup finds nothing.
  EXPECT_TRUE(harness.call("plugin:window|destroy", Json::object(), {.webview_label = "main"}).ok());
  EXPECT_EQ(harness.app().window("main"), nullptr);
}

}  // namespace
}  // namespace quillmor::plugins
