// The command table's entries for cloud sign-in and secrets.
#include "app/command_table.h"
#include "cloud/aws_credentials.h"
#include "cloud/close_oauth_popups.h"
#include "cloud/earth_engine_oauth.h"
#include "cloud/secure_store.h"

namespace quillmor::app {

namespace {

constexpr std::string_view kSecureStoreJoin = "Could not join secure storage task: {}";
constexpr std::string_view kRuntimeDescription = "{}";

void invoke_aws_list_profiles(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader& a, AsyncContext&) -> Task<Outcome> { co_return later(a); });
}

void invoke_aws_sso_login_start(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("profile");
    a.state<cloud::AwsSsoLoginState>("state");
    co_return later(a);
  });
}

void invoke_aws_sso_login_poll(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("loginId");
    a.state<cloud::AwsSsoLoginState>("state");
    co_return later(a);
  });
}

void invoke_aws_resolve_credentials(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader& a, AsyncContext&) -> Task<Outcome> {
    a.text("source");
    a.optional_text("profile");
    a.optional_record<cloud::AwsKeysInput>("keys");
    a.optional_record<cloud::AwsRoleInput>("role");
    a.optional_text("region");
    co_return later(a);
  });
}

void invoke_secure_store_set(CommandCall& call) {
  invoke_async(call, kSecureStoreJoin, [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto account = a.text("account");
    auto secret = a.text("secret");
    if (a.failed()) co_return argument_failure(a);
    co_return co_await cloud::secure_store_set(ctx, std::move(account), std::move(secret));
  });
}

void invoke_secure_store_get_many(CommandCall& call) {
  invoke_async(call, kSecureStoreJoin, [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto label = a.webview_label();
    auto accounts = a.text_list("accounts");
    // A bad argument is answered before the web view is sealed.
    if (a.failed()) co_return argument_failure(a);
    co_return co_await cloud::secure_store_get_many(ctx, std::move(label), std::move(accounts));
  });
}

void invoke_secure_store_delete(CommandCall& call) {
  invoke_async(call, kSecureStoreJoin, [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto account = a.text("account");
    if (a.failed()) co_return argument_failure(a);
    co_return co_await cloud::secure_store_delete(ctx, std::move(account));
  });
}

void invoke_secure_store_seal(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome { return cloud::secure_store_seal(a.webview_label()); });
}

void invoke_start_earth_engine_oauth(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto client_id = a.text("clientId");
    auto state = a.state<cloud::EarthEngineOAuthState>("state");
    if (a.failed()) return argument_failure(a);
    return cloud::start_earth_engine_oauth(*state, client_id);
  });
}

void invoke_poll_earth_engine_oauth(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto state_id = a.text("stateId");
    auto state = a.state<cloud::EarthEngineOAuthState>("state");
    if (a.failed()) return argument_failure(a);
    return cloud::poll_earth_engine_oauth(*state, state_id);
  });
}

void invoke_close_oauth_popups(CommandCall& call) {
  invoke_sync(call, [app = call.webview.app](ArgReader& a) -> Outcome {
    if (a.failed()) return argument_failure(a);
    return cloud::close_oauth_popups(*app);
  });
}

constexpr CommandEntry kEntries[] = {
    {"aws_list_profiles", Run::Async, invoke_aws_list_profiles},
    {"aws_sso_login_start", Run::Async, invoke_aws_sso_login_start},
    {"aws_sso_login_poll", Run::Async, invoke_aws_sso_login_poll},
    {"aws_resolve_credentials", Run::Async, invoke_aws_resolve_credentials},
    {"secure_store_set", Run::Async, invoke_secure_store_set},
    {"secure_store_get_many", Run::Async, invoke_secure_store_get_many},
    {"secure_store_delete", Run::Async, invoke_secure_store_delete},
    {"secure_store_seal", Run::Sync, invoke_secure_store_seal},
    {"start_earth_engine_oauth", Run::Sync, invoke_start_earth_engine_oauth},
    {"poll_earth_engine_oauth", Run::Sync, invoke_poll_earth_engine_oauth},
    {"close_oauth_popups", Run::Sync, invoke_close_oauth_popups},
};

}  // namespace

std::span<const CommandEntry> cloud_commands() { return kEntries; }

}  // namespace quillmor::app
