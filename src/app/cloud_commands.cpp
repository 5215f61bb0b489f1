// The command table's entries for cloud sign-in and secrets.
#include "app/command_table.h"
#include "cloud/aws_credentials.h"
#include "cloud/aws_profiles.h"
#include "cloud/close_oauth_popups.h"
#include "cloud/earth_engine_oauth.h"
#include "cloud/secure_store.h"

namespace quillmor::app {

namespace {

// The description that the secure-store commands pass to invoke_async; the AWS commands pass
// kRuntimeDescription instead.
constexpr std::string_view kSecureStoreJoin = "Could not join secure storage task: {}";
constexpr std::string_view kRuntimeDescription = "{}";

// The answer given by commands that succeed without a value.
const core::Json kNull = nullptr;

// Runs a blocking step on the blocking pool; its value becomes the answer
// through `to_json` (a step without a value answers null), its message the
// command's failure.
template <class Work, class ToJson>
Task<Outcome> blocking_answer(AsyncContext& ctx, Work work, ToJson to_json) {
  // Named, not a temporary inside co_await: g++ 12 may destroy those twice.
  auto step = ctx.blocking(std::move(work));
  // The awaited result is nested. The outer expected fails when the blocking task itself could not
  // complete, and the inner one carries the step's own failure message. Both become the command's
  // failure, the outer one checked first.
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(done.error());
  if (!*done) co_return std::unexpected((*done).error());
  // For a step whose value type is void, to_json is never called, and the answer is null; kNoValue
  // only fills the parameter, e.g. for secure_store_set.
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(*done)>::value_type>) co_return kNull;
  else co_return to_json(**done);
}

// The value of a step that has none.
constexpr auto kNoValue = [] {};

// Answers a JSON array with one element per profile, in the order list_aws_profiles gives them; no
// profiles gives an empty array, not null.
void invoke_aws_list_profiles(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader&, AsyncContext& ctx) -> Task<Outcome> {
    auto answer = blocking_answer(ctx, [] { return cloud::list_aws_profiles(); }, [](const auto& profiles) {
      core::Json list = core::Json::array();
      for (const auto& profile : profiles) list.push_back(profile.to_json());
      return list;
    });
    co_return co_await std::move(answer);
  });
}

void invoke_aws_sso_login_start(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto profile = a.text("profile");
    auto state = a.state<cloud::AwsSsoLoginState>("state");
    if (a.failed()) co_return argument_failure(a);
    // The endpoints are read from the application on this thread before the step runs, and the
    // profile is moved into the step, so the blocking work does not use the reader.
    auto step = ctx.blocking([endpoints = cloud::aws_endpoints(*a.app()), profile = std::move(profile)] {
      return cloud::aws_sso_login_start_blocking(endpoints, profile);
    });
    auto started = co_await std::move(step);
    if (!started) co_return std::unexpected(started.error());
    if (!*started) co_return std::unexpected((*started).error());
    // The pending record is added to the shared state only after a successful start, so a failed
    // start leaves nothing for aws_sso_login_poll to find.
    state->add(std::move((*started)->pending));
    co_return std::move((*started)->answer);
  });
}

// Answers "pending" or "slow_down" while the sign-in is still in progress, keeping its record for
// the next poll, and "complete" once the token has been written.
void invoke_aws_sso_login_poll(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto login_id = a.text("loginId");
    auto state = a.state<cloud::AwsSsoLoginState>("state");
    if (a.failed()) co_return argument_failure(a);
    // An unknown or expired id fails here, before any blocking step runs.
    auto login = state->find_unexpired(login_id);
    if (!login) co_return std::unexpected(login.error());
    auto step = ctx.blocking([endpoints = cloud::aws_endpoints(*a.app()), login = *login] {
      return cloud::aws_sso_login_poll_blocking(endpoints, login);
    });
    auto polled = co_await std::move(step);
    if (!polled) co_return std::unexpected(polled.error());
    if (!*polled) {
      // A failed poll drops the record, so any later poll with this id fails at find_unexpired.
      state->remove(login_id);
      co_return std::unexpected((*polled).error());
    }
    if (std::holds_alternative<cloud::SsoPollPending>(**polled)) co_return core::Json("pending");
    if (std::holds_alternative<cloud::SsoPollSlowDown>(**polled)) co_return core::Json("slow_down");
    // The removal decides which poll goes on: of two polls that both receive the token, only the
    // one that still finds the record writes it, and the other fails with this message.
    if (!state->remove(login_id)) co_return std::unexpected("This AWS sign-in is no longer pending.");
    // Past the pending and slow-down checks, the poll result is read as the token response that
    // complete_sso_login writes.
    auto write = ctx.blocking([login = *login, token = std::get<cloud::OidcTokenResponse>(**polled)] {
      return cloud::complete_sso_login(login, token);
    });
    auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(written.error());
    if (!*written) co_return std::unexpected((*written).error());
    // "complete" is answered only after the write succeeds; a failed write still leaves the record
    // removed.
    co_return core::Json("complete");
  });
}

void invoke_aws_resolve_credentials(CommandCall& call) {
  invoke_async(call, kRuntimeDescription, [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    cloud::AwsResolveRequest request;
    request.source = a.text("source");
    request.profile = a.optional_text("profile");
    request.keys = a.optional_record<cloud::AwsKeysInput>("keys");
    request.role = a.optional_record<cloud::AwsRoleInput>("role");
    request.region = a.optional_text("region");
    // The reader's failure is checked once, after every field has been read.
    if (a.failed()) co_return argument_failure(a);
    auto answer = blocking_answer(
        ctx,
        [endpoints = cloud::aws_endpoints(*a.app()), request = std::move(request)] {
          return cloud::aws_resolve_credentials_blocking(endpoints, request);
        },
        [](const cloud::ResolvedAwsCredentials& credentials) { return credentials.to_json(); });
    co_return co_await std::move(answer);
  });
}

void invoke_secure_store_set(CommandCall& call) {
  invoke_async(call, kSecureStoreJoin, [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto account = a.text("account");
    auto secret = a.text("secret");
    if (a.failed()) co_return argument_failure(a);
    // The step refers to account and secret by reference, which relies on this coroutine awaiting
    // the step before its locals end; on success the answer is null.
    auto answer = blocking_answer(
        ctx, [&account, &secret] { return cloud::secure_store_set_blocking(account, secret); }, kNoValue);
    co_return co_await std::move(answer);
  });
}

void invoke_secure_store_get_many(CommandCall& call) {
  invoke_async(call, kSecureStoreJoin, [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto label = a.webview_label();
    auto accounts = a.text_list("accounts");
    // A bad argument is answered before the web view is sealed.
    if (a.failed()) co_return argument_failure(a);
    // The read permission is checked for the calling web view's label after the arguments are
    // checked and before any read, so a refusal fails the command without touching the store.
    if (auto allowed = cloud::begin_credential_read(label); !allowed) co_return std::unexpected(allowed.error());
    auto answer = blocking_answer(
        ctx, [&accounts] { return cloud::secure_store_get_many_blocking(accounts); },
        [](const std::map<std::string, std::string>& found) {
          core::Json secrets = core::Json::object();
          for (const auto& [name, secret] : found) secrets[name] = secret;
          return secrets;
        });
    co_return co_await std::move(answer);
  });
}

void invoke_secure_store_delete(CommandCall& call) {
  invoke_async(call, kSecureStoreJoin, [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto account = a.text("account");
    if (a.failed()) co_return argument_failure(a);
    // Answers null on success, with the same by-reference capture rule as secure_store_set.
    auto answer = blocking_answer(ctx, [&account] { return cloud::secure_store_delete_blocking(account); }, kNoValue);
    co_return co_await std::move(answer);
  });
}

void invoke_secure_store_seal(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    // Seals by the calling web view's label and answers null; it reads no named argument, so it
    // has no failure check.
    cloud::secure_store_seal(a.webview_label());
    return kNull;
  });
}

void invoke_start_earth_engine_oauth(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto client_id = a.text("clientId");
    auto state = a.state<cloud::EarthEngineOAuthState>("state");
    if (a.failed()) return argument_failure(a);
    // Answers an object with the sign-in's url and state, or the failure message from
    // start_earth_engine_oauth.
    return answer_of(cloud::start_earth_engine_oauth(*state, client_id), [](cloud::EarthEngineSignIn sign_in) {
      core::Json answer = core::Json::object();
      answer["url"] = std::move(sign_in.url);
      answer["state"] = std::move(sign_in.state);
      return answer;
    });
  });
}

void invoke_poll_earth_engine_oauth(CommandCall& call) {
  invoke_sync(call, [](ArgReader& a) -> Outcome {
    auto state_id = a.text("stateId");
    auto state = a.state<cloud::EarthEngineOAuthState>("state");
    if (a.failed()) return argument_failure(a);
    auto token = cloud::poll_earth_engine_oauth(*state, state_id);
    // Null means poll_earth_engine_oauth has no token for this stateId; otherwise the answer is
    // the token's JSON.
    return token ? token->to_json() : kNull;
  });
}

void invoke_close_oauth_popups(CommandCall& call) {
  // The application is taken from the call when the body is built, not through the reader; the
  // failure check still runs even though no argument is read.
  invoke_sync(call, [app = call.webview.app](ArgReader& a) -> Outcome {
    if (a.failed()) return argument_failure(a);
    cloud::close_oauth_popups(*app);
    return kNull;
  });
}

// Names must be unique across all subsystems: the joined table is sorted by name and searched with
// lower_bound, so of two entries with the same name, only one is found.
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

// The entries are a constant array with static storage, so the span stays valid for the program's
// life.
std::span<const CommandEntry> cloud_commands() { return kEntries; }

}  // namespace quillmor::app
