#pragma once
// A framework without a display: the application, its windows, events and
// channels are kept in memory. It runs the program when no web view is
// available and is the ground of the test harness.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/event_listeners.h"
#include "shell/framework.h"

namespace quillmor::shell {

// Records every message sent on one channel, in order.
class RecordingChannel : public ChannelSink {
 public:
  std::expected<void, std::string> send(std::string json_text) override;
  std::vector<Json> messages() const;
  void close();  // the page side goes away: later sends fail

 private:
  mutable std::mutex mutex_;
  std::vector<Json> messages_;
  bool closed_ = false;
};

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(std::string label, std::string title) : label_(std::move(label)), title_(std::move(title)) {}
  std::string label() const override { return label_; }
  std::expected<std::string, std::string> title() const override;
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> destroy() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> set_focus() override;

  void set_title(std::string title);
  bool closed() const;
  // "unminimize", "show", "focus", "close" in the order they were asked for.
  std::vector<std::string> actions() const;

 private:
  mutable std::mutex mutex_;
  std::string label_;
  std::string title_;
  bool closed_ = false;
  std::vector<std::string> actions_;
};

class HeadlessApp : public App {
 public:
  // `root`, when given, holds the application folders (for tests);
  // otherwise the XDG folders are used.
  HeadlessApp(std::shared_ptr<StateRegistry> states, config::AppContext context,
              std::optional<std::filesystem::path> root);

  StateRegistry& states() override { return *states_; }
  AssetScope& asset_scope() override { return asset_scope_; }
  AssetScope& fs_scope() override { return fs_scope_; }
  Dialogs& dialogs() override { return dialogs_; }
  PendingWrites& pending_writes() override { return pending_writes_; }
  ScriptedDialogs& scripted_dialogs() { return dialogs_; }
  std::expected<std::filesystem::path, std::string> dir(AppDir which) const override;
  std::expected<void, std::string> emit(std::string_view event, const Json& payload) override;
  // Recorded with the others, under the event's name.
  std::expected<void, std::string> emit_to(std::string_view webview_label, std::string_view event,
                                           const Json& payload) override;
  bool has_listener(std::string_view webview_label, std::string_view event) const override;
  std::vector<std::shared_ptr<Window>> windows() override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::shared_ptr<ChannelSink> channel(std::string_view webview_label, std::uint64_t id) override;
  std::expected<std::shared_ptr<Window>, std::string> build_window(const WindowBuild& build) override;
  std::uint32_t listen(std::string_view webview_label, std::string event, std::uint64_t handler) override;
  void unlisten(std::string_view event, std::uint32_t event_id) override;
  // Records the URL instead of opening it.
  std::expected<void, std::string> open_uri(std::string_view uri) override;
  std::vector<std::string> opened_uris() const;

  const EventListeners& listeners() const { return listeners_; }

  const config::AppContext& context() const override { return context_; }
  std::vector<std::pair<std::string, Json>> emitted() const;
  std::shared_ptr<RecordingChannel> recording_channel(std::string_view webview_label, std::uint64_t id);
  std::shared_ptr<HeadlessWindow> add_window(std::string label, std::string title);

 private:
  std::shared_ptr<StateRegistry> states_;
  config::AppContext context_;
  std::optional<std::filesystem::path> root_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> emitted_;
  std::vector<std::string> opened_uris_;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<RecordingChannel>> channels_;
  EventListeners listeners_;
  AssetScope asset_scope_;
  AssetScope fs_scope_;
  ScriptedDialogs dialogs_;
  PendingWrites pending_writes_;
};

class HeadlessBuilder : public AppBuilder {
 public:
  explicit HeadlessBuilder(std::optional<std::filesystem::path> root = std::nullopt) : root_(std::move(root)) {}

  std::expected<std::shared_ptr<App>, std::string> build(config::AppContext context) override;
  // Runs the setup hook, then waits for SIGINT or SIGTERM.
  int run(RunEventHandler handler) override;

  // The loop's "ready" step alone: runs the setup hook once.
  std::expected<void, std::string> start();
  // Hands one call to the framework's routing, as the IPC scheme would.
  void dispatch(CommandCall call) const;
  // Hands a run event to the plugins, then to `handler`, as the loop would.
  void run_event(const RunEvent& event, const RunEventHandler& handler = {}) const;
  // Tells the page-load hook that `webview_label` started loading a page.
  void page_load(std::string_view webview_label) const;

  std::shared_ptr<HeadlessApp> app() const { return app_; }

 private:
  std::optional<std::filesystem::path> root_;
  std::shared_ptr<HeadlessApp> app_;
  Routes routes_;  // taken at build, as the window's IPC handler takes them
  bool started_ = false;
};

}  // namespace quillmor::shell
