#include "shell/headless.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "shell/app_dirs.h"

namespace quillmor::shell {

// Once close() has run, every send fails. Before that, each message is kept in arrival order.
std::expected<void, std::string> RecordingChannel::send(std::string json_text) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(std::string("the page side of the channel is gone"));
  auto parsed = core::parse_json(json_text);
  // Text that does not parse as JSON is still kept, stored as a JSON string of the raw text, so no
  // message is lost.
  messages_.push_back(parsed ? std::move(*parsed) : Json(std::move(json_text)));
  return {};
}

std::vector<Json> RecordingChannel::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void RecordingChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

// Reading the title fails after close() or destroy(). set_title() still changes the stored title
// in that state.
std::expected<std::string, std::string> HeadlessWindow::title() const {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(std::string("the window is closed"));
  return title_;
}

std::expected<void, std::string> HeadlessWindow::close() {
  std::lock_guard lock(mutex_);
  actions_.emplace_back("close");
  closed_ = true;
  return {};
}

// destroy() has the same effect as close() and differs only in the action it records. Either one
// removes the window from windows() and window().
std::expected<void, std::string> HeadlessWindow::destroy() {
  std::lock_guard lock(mutex_);
  actions_.emplace_back("destroy");
  closed_ = true;
  return {};
}

std::expected<void, std::string> HeadlessWindow::unminimize() {
  std::lock_guard lock(mutex_);
  actions_.emplace_back("unminimize");
  return {};
}

std::expected<void, std::string> HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  actions_.emplace_back("show");
  return {};
}

std::expected<void, std::string> HeadlessWindow::set_focus() {
  std::lock_guard lock(mutex_);
  actions_.emplace_back("focus");
  return {};
}

void HeadlessWindow::set_title(std::string title) {
  std::lock_guard lock(mutex_);
  title_ = std::move(title);
}

bool HeadlessWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<std::string> HeadlessWindow::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

HeadlessApp::HeadlessApp(std::shared_ptr<StateRegistry> states, config::AppContext context,
                         std::optional<std::filesystem::path> root)
    : states_(std::move(states)), context_(std::move(context)), root_(std::move(root)) {}

// Without a root, the real per-user folders come from resolve_app_dir() under the app identifier.
// With a root, Data and LocalData share root/data, and Log is root/data/logs.
std::expected<std::filesystem::path, std::string> HeadlessApp::dir(AppDir which) const {
  if (!root_) return resolve_app_dir(which, context_.identifier);
  switch (which) {
    case AppDir::Config: return *root_ / "config";
    case AppDir::Data: return *root_ / "data";
    case AppDir::LocalData: return *root_ / "data";
    case AppDir::Cache: return *root_ / "cache";
    case AppDir::Log: return *root_ / "data" / "logs";
    case AppDir::Resource: return *root_ / "resources";
  }
  // This is reached only by a value outside the listed enumerators.
  return std::unexpected(std::string("unknown folder"));
}

std::expected<void, std::string> HeadlessApp::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  emitted_.emplace_back(std::string(event), payload);
  return {};
}

// The label is ignored, so a targeted event lands in the same emitted() list as a broadcast one.
std::expected<void, std::string> HeadlessApp::emit_to(std::string_view, std::string_view event, const Json& payload) {
  return emit(event, payload);
}

bool HeadlessApp::has_listener(std::string_view webview_label, std::string_view event) const {
  return listeners_.has(webview_label, event);
}

// Closed windows stay in windows_. They are filtered out here on every call.
std::vector<std::shared_ptr<Window>> HeadlessApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> open;
  for (const auto& window : windows_)
    if (!window->closed()) open.push_back(window);
  return open;
}

// Returns the first open window with this label, or null if none is open. A closed window with the
// same label does not count.
std::shared_ptr<Window> HeadlessApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_)
    if (!window->closed() && window->label() == label) return window;
  return nullptr;
}

std::shared_ptr<ChannelSink> HeadlessApp::channel(std::string_view webview_label, std::uint64_t id) {
  return recording_channel(webview_label, id);
}

// There is one channel per (label, id) pair, created on first request. Later requests return the
// same object, so messages a command sent can be read back through it.
std::shared_ptr<RecordingChannel> HeadlessApp::recording_channel(std::string_view webview_label, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto& slot = channels_[{std::string(webview_label), id}];
  if (!slot) slot = std::make_shared<RecordingChannel>();
  return slot;
}

// Only the label and title of the settings are used. The label clashes only with an open window,
// so the label of a closed window can be reused.
std::expected<std::shared_ptr<Window>, std::string> HeadlessApp::build_window(const WindowBuild& build) {
  const auto& settings = build.settings;
  if (window(settings.label)) return std::unexpected("a window labelled " + settings.label + " already exists");
  return add_window(settings.label, settings.title);
}

std::uint32_t HeadlessApp::listen(std::string_view webview_label, std::string event, std::uint64_t handler) {
  return listeners_.add(webview_label, std::move(event), handler);
}

void HeadlessApp::unlisten(std::string_view event, std::uint32_t event_id) { listeners_.remove(event, event_id); }

std::expected<void, std::string> HeadlessApp::open_uri(std::string_view uri) {
  std::lock_guard lock(mutex_);
  opened_uris_.emplace_back(uri);
  return {};
}

std::vector<std::string> HeadlessApp::opened_uris() const {
  std::lock_guard lock(mutex_);
  return opened_uris_;
}

std::shared_ptr<HeadlessWindow> HeadlessApp::add_window(std::string label, std::string title) {
  auto window = std::make_shared<HeadlessWindow>(std::move(label), std::move(title));
  std::lock_guard lock(mutex_);
  windows_.push_back(window);
  return window;
}

std::vector<std::pair<std::string, Json>> HeadlessApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

// Plugin setup hooks run in order. The first failure stops the build and returns an error naming
// that plugin. app_ and routes_ stay set even then.
std::expected<std::shared_ptr<App>, std::string> HeadlessBuilder::build(config::AppContext context) {
  app_ = std::make_shared<HeadlessApp>(states_, std::move(context), root_);
  routes_ = routes();
  for (const auto& plugin : plugins_) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(*app_); !done)
      return std::unexpected("plugin " + plugin.name + " failed to set up: " + done.error());
  }
  return app_;
}

// With no setup hook this returns success without marking the builder started. started_ is set
// before the hook runs, so a hook that fails is not run again.
std::expected<void, std::string> HeadlessBuilder::start() {
  if (started_ || !setup_) return {};
  started_ = true;
  return setup_(*app_);
}

// The app pointer is filled in here, so routed commands always see this builder's app.
void HeadlessBuilder::dispatch(CommandCall call) const {
  call.webview.app = app_;
  route_call(routes_, std::move(call));
}

void HeadlessBuilder::run_event(const RunEvent& event, const RunEventHandler& handler) const {
  deliver(*app_, event, handler);
}

void HeadlessBuilder::page_load(std::string_view webview_label) const {
  if (page_load_) page_load_(*app_, webview_label);
}

// A setup failure ends the process with status 1. Otherwise Ready is delivered, then the thread
// waits for a signal, and Exit is delivered before returning 0.
int HeadlessBuilder::run(RunEventHandler handler) {
  if (auto ready = start(); !ready) {
    std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
    std::exit(1);
  }
  deliver(*app_, RunEvent{RunEvent::Kind::Ready, {}}, handler);
  std::fprintf(stderr, "%s %s is running without a display; stop it with Ctrl+C.\n",
               app_->context().product_name.c_str(), app_->context().version.c_str());
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The signals must be blocked before sigwait(). Otherwise their default action would end the
  // process before Exit could be delivered.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  // Which of the two signals arrived makes no difference.
  deliver(*app_, RunEvent{RunEvent::Kind::Exit, {}}, handler);
  return 0;
}

}  // namespace quillmor::shell
