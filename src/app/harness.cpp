#include "app/harness.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app/startup.h"
#include "cloud/earth_engine_oauth.h"
#include "cloud/secure_store.h"
#include "local/deployment_policy.h"

namespace quillmor::app {

std::filesystem::path Harness::temporary_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmor-harness-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("could not create a temporary folder");
  return pattern;
}

shell::CommandReply PendingReply::wait(std::chrono::milliseconds limit) const {
  if (answered_.wait_for(limit) != std::future_status::ready)
    return shell::CommandReply::of_error("harness: the call was not answered in time");
  return answered_.get().reply;
}

bool PendingReply::answered_on_calling_thread() const { return answered_.get().on_calling_thread; }

Harness::Harness(std::vector<std::string> pending_project_paths, std::optional<std::filesystem::path> root,
                 HarnessSettings settings)
    : root_(std::move(root)), builder_(root_) {
  // Registered first, so start-up's own registration (on 5173) is refused.
  if (settings.earth_engine_port)
    builder_.manage(std::make_shared<cloud::EarthEngineOAuthState>(*settings.earth_engine_port));
  configure(builder_, std::move(pending_project_paths));
  cloud::use_secret_store(secrets_);
  auto built = builder_.build(config::build_app_context(assets::embedded_asset_table()));
  if (!built) throw std::runtime_error(built.error());
  if (auto started = builder_.start(); !started) throw std::runtime_error(started.error());
}

PendingReply Harness::dispatch(shell::CommandCall call) {
  auto answer = std::make_shared<std::promise<PendingReply::Answer>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  PendingReply::Answered future = answer->get_future().share();
  call.resolver = shell::Resolver([answer, answered, caller = std::this_thread::get_id()](shell::CommandReply value) {
    auto at = std::chrono::steady_clock::now();
    answered->store(true);
    answer->set_value(PendingReply::Answer{std::move(value), std::this_thread::get_id() == caller, at});
  });
  builder_.dispatch(std::move(call));
  return PendingReply(answered->load(), std::move(future));
}

namespace {
shell::CommandCall make_call(std::string command, std::variant<core::Json, core::Bytes> body, CallOptions options) {
  shell::CommandCall call;
  call.command = std::move(command);
  call.body = std::move(body);
  call.headers = std::move(options.headers);
  call.webview.label = std::move(options.webview_label);
  call.webview.origin = std::move(options.origin);
  return call;
}
}  // namespace

PendingReply Harness::invoke(std::string command, core::Json args, CallOptions options) {
  return dispatch(make_call(std::move(command), std::move(args), std::move(options)));
}

PendingReply Harness::invoke_bytes(std::string command, core::Bytes body, CallOptions options) {
  return dispatch(make_call(std::move(command), std::move(body), std::move(options)));
}

shell::CommandReply Harness::call(std::string command, core::Json args, CallOptions options) {
  return invoke(std::move(command), std::move(args), std::move(options)).wait();
}

std::string Harness::channel_arg(std::uint64_t id) { return std::string(shell::kChannelPrefix) + std::to_string(id); }

std::vector<core::Json> Harness::channel_messages(std::uint64_t id, std::string_view webview_label) {
  return app().recording_channel(webview_label, id)->messages();
}

void place_machine_policy(shell::App& app, std::filesystem::path path) {
  app.states().manage(std::make_shared<local::MachinePolicyLocation>(local::MachinePolicyLocation{std::move(path)}));
}

void place_aws_endpoints(shell::App& app, cloud::AwsEndpoints endpoints) {
  app.states().manage(std::make_shared<cloud::AwsEndpoints>(std::move(endpoints)));
}

}  // namespace quillmor::app
