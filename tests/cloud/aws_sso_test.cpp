// AWS SSO: the device sign-in commands against a loopback SSO OIDC service
// (pending, slow down, denied, expired, unknown errors), the token cache
// file (name, format, atomic owner-only write), and SSO role credentials
// with refresh against a loopback SSO portal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/harness.h"
#include "cloud/aws_credentials.h"
#include "cloud/aws_file_read.h"
#include "cloud/aws_resolved_credentials.h"
#include "cloud/aws_sso_token_cache.h"
#include "cloud/aws_test_support.h"
#include "cloud/aws_times.h"
#include "core/json.h"

namespace quillmor::cloud {
namespace {

using testing::AwsHome;
using testing::Fixture;

// "dev" names an sso-session whose start URL and region take over from its own sso_start_url;
// "legacy" keeps every SSO setting in the profile itself; "norole", "upper" and "lost" each lack
// or break one setting, for the refusal cases.
constexpr const char* kSsoConfig =
    "[profile dev]\n"
    "sso_session = corp\n"
    "sso_start_url = https://ignored.example/start\n"
    "sso_account_id = 111122223333\n"
    "sso_role_name = Reader\n"
    "region = eu-central-1\n"
    "[sso-session corp]\n"
    "sso_start_url = https://corp.awsapps.com/start\n"
    "sso_region = eu-west-1\n"
    "[profile legacy]\n"
    "sso_start_url = https://legacy.awsapps.com/start\n"
    "sso_region = us-east-2\n"
    "sso_account_id = 444455556666\n"
    "sso_role_name = Admin\n"
    "[profile norole]\n"
    "sso_start_url = https://x/start\nsso_region = us-east-1\nsso_account_id = 1\n"
    "[profile upper]\n"
    "sso_start_url = https://x/start\nsso_region = US-EAST-1\nsso_account_id = 1\nsso_role_name = R\n"
    "[profile lost]\nsso_session = nowhere\nsso_account_id = 1\nsso_role_name = R\n";

// The SSO OIDC service and portal of every region, on loopback.
struct SsoFixture : ::testing::Test {
  // The handlers read the fixture's members at request time, so a test changes a reply between
  // calls without touching the routes; the /token status and body are guarded by the mutex that
  // answer_token also takes.
  void SetUp() override {
    home.config(kSsoConfig);
    oidc.route("POST", "/client/register", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(register_reply, "application/json");
    });
    oidc.route("POST", "/device_authorization", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(device_reply, "application/json");
    });
    oidc.route("POST", "/token", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = token_status;
      res.set_content(token_reply, "application/json");
    });
    oidc.start();
    portal.route("GET", "/federation/credentials", [this](const httplib::Request&, httplib::Response& res) {
      res.status = portal_status;
      res.set_content(portal_reply, "application/json");
    });
    portal.start();
    // Handing both loopback bases to the app makes the commands, and the resolver called with
    // endpoints, reach these servers.
    endpoints.sso_oidc_base = oidc.base();
    endpoints.sso_portal_base = portal.base();
    app::place_aws_endpoints(harness.app(), endpoints);
  }

  // Runs the start command and returns the loginId that the poll command takes to find the pending
  // sign-in.
  std::string start(const std::string& profile) {
    auto reply = harness.call("aws_sso_login_start", {{"profile", profile}});
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    return core::parse_json(reply.json_text).value().at("loginId").get<std::string>();
  }
  shell::CommandReply poll(const std::string& id) { return harness.call("aws_sso_login_poll", {{"loginId", id}}); }
  // Sets what the next /token request answers, under the mutex the handler locks, since the server
  // answers on its own thread.
  void answer_token(int status, std::string reply) {
    std::lock_guard lock(mutex);
    token_status = status;
    token_reply = std::move(reply);
  }
  // With a session name given, the start URL is passed empty, because the file name then derives
  // from the session name alone.
  std::filesystem::path corp_cache() const { return sso_cache_file_path(home.cache_dir(), "corp", ""); }

  AwsHome home;
  app::Harness harness;
  Fixture oidc, portal;
  AwsEndpoints endpoints;
  std::mutex mutex;
  // The interval of 0 here is reported as 1 by the start command, as a test below checks.
  std::string device_reply =
      R"({"deviceCode":"dev-code","userCode":"ABCD-EFGH","verificationUri":"https://device.sso/",)"
      R"("verificationUriComplete":"https://device.sso/?user_code=ABCD-EFGH","expiresIn":600,"interval":0})";
  std::string register_reply = R"({"clientId":"cid","clientSecret":"csecret","clientSecretExpiresAt":4102444800})";
  // /token answers 400 authorization_pending until a test calls answer_token, so a poll stays
  // pending by default.
  int token_status = 400;
  std::string token_reply = R"({"error":"authorization_pending"})";
  int portal_status = 200;
  // The expiration is in epoch milliseconds and comes back unchanged as expiration_ms.
  std::string portal_reply =
      R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"sso-secret","sessionToken":"sso-token",)"
      R"("expiration":1893456000000}})";
};

TEST_F(SsoFixture, StartRegistersAndAnswersTheCode) {
  // The spaces around the profile name are accepted, so the command trims the name before looking
  // it up.
  auto reply = harness.call("aws_sso_login_start", {{"profile", "  dev "}});
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  auto answer = core::parse_json(reply.json_text).value();
  EXPECT_EQ(answer.at("loginId").get<std::string>().size(), 32u);
  // When a complete verification URI with the code in it is given, it is the one answered.
  EXPECT_EQ(answer.at("verificationUri"), "https://device.sso/?user_code=ABCD-EFGH");
  EXPECT_EQ(answer.at("userCode"), "ABCD-EFGH");
  // An interval of 0 is raised to 1, and a reply with no interval gives 5, as the "legacy" start
  // below shows.
  EXPECT_EQ(answer.at("interval"), 1);
  EXPECT_EQ(answer.at("expiresIn"), 600);
  auto sent = oidc.requests();
  // Start sends exactly two requests, the client registration and then the device authorization,
  // and never calls /token itself.
  ASSERT_EQ(sent.size(), 2u);
  // Members in byte order; the session's start URL wins over the profile's.
  EXPECT_EQ(sent[0].body, R"({"clientName":"Quillmor Desktop","clientType":"public","scopes":["sso:account:access"]})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // The device authorization carries the client id and secret taken from the registration reply.
  EXPECT_EQ(sent[1].body, R"({"clientId":"cid","clientSecret":"csecret","startUrl":"https://corp.awsapps.com/start"})");

  // This reply has neither an interval nor a complete URI, to show the fallbacks for both.
  device_reply = R"({"deviceCode":"d","userCode":"U","verificationUri":"https://v/","expiresIn":60})";
  reply = harness.call("aws_sso_login_start", {{"profile", "legacy"}});
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  answer = core::parse_json(reply.json_text).value();
  EXPECT_EQ(answer.at("verificationUri"), "https://v/");
  EXPECT_EQ(answer.at("interval"), 5);
  // The third request is a new registration, so each start registers again; without an sso-session
  // the registration body has no scopes member.
  EXPECT_EQ(oidc.requests().at(2).body, R"({"clientName":"Quillmor Desktop","clientType":"public"})");
}

// Every profile is checked before anything is sent, which the empty request log at the end proves.
TEST_F(SsoFixture, StartRefusesIncompleteProfilesBeforeAnyRequest) {
  struct Case {
    std::string profile, message;
  } cases[] = {
      {"norole", "AWS profile \"norole\" is missing sso_role_name."},
      {"upper", "\"US-EAST-1\" is not a valid AWS region."},
      {"lost", "sso-session \"nowhere\" is not defined."},
      {"absent", "AWS profile \"absent\" is not in the config file."},
      {"bad[name", "AWS profile name contains unexpected characters."},
  };
  for (const auto& c : cases) {
    auto reply = harness.call("aws_sso_login_start", {{"profile", c.profile}});
    EXPECT_EQ(reply.error_message(), c.message);
  }
  EXPECT_TRUE(oidc.requests().empty());
}

TEST_F(SsoFixture, PollFollowsTheTokenEndpoint) {
  std::string id = start("dev");
  auto reply = poll(id);
  // The state comes back as a JSON string, not as an object.
  EXPECT_EQ(reply.json_text, "\"pending\"");
  auto sent = oidc.requests().back();
  // The token request uses the device-code grant, with the registration's client credentials and
  // the device code from start.
  EXPECT_EQ(sent.body, R"({"clientId":"cid","clientSecret":"csecret","deviceCode":"dev-code",)"
                       R"("grantType":"urn:ietf:params:oauth:grant-type:device_code"})");
  answer_token(400, R"({"error":"slow_down"})");
  // slow_down is passed back as its own state rather than as a failure.
  EXPECT_EQ(poll(id).json_text, "\"slow_down\"");

  // Each ending uses a new sign-in, because a failed poll removes the sign-in it polled.
  struct Case {
    int status;
    std::string body, message;
  } endings[] = {
      {400, R"({"error":"access_denied"})", "The AWS sign-in was denied."},
      {400, R"({"error":"expired_token"})", "The AWS sign-in code expired. Start the sign-in again."},
      {400, R"({"error":"invalid_grant"})", "The AWS sign-in failed (invalid_grant)."},
      {500, "<html>not json</html>", "The AWS sign-in failed ()."},
  };
  for (const auto& c : endings) {
    std::string login = start("dev");
    answer_token(c.status, c.body);
    EXPECT_EQ(poll(login).error_message(), c.message);
    // The sign-in is gone once it failed.
    EXPECT_EQ(poll(login).error_message(), "This AWS sign-in is no longer pending.");
  }
}

TEST_F(SsoFixture, CompletedSignInWritesTheSharedCacheAtomically) {
  std::string id = start("dev");
  answer_token(200, R"({"accessToken":"access-1","expiresIn":3600,"refreshToken":"refresh-1","tokenType":"Bearer"})");
  auto reply = poll(id);
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_EQ(reply.json_text, "\"complete\"");
  // Completion also removes the sign-in, so a second poll finds nothing pending.
  EXPECT_EQ(poll(id).error_message(), "This AWS sign-in is no longer pending.");

  auto path = corp_cache();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The file is made owner-only, mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string text = testing::read_file(path);
  // Two-space indentation, members in a fixed order and no trailing newline.
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"startUrl\": \"https://corp.awsapps.com/start\",\n  \"region\": \"eu-west-1\",\n"
                               "  \"accessToken\": \"access-1\",\n  \"expiresAt\": \""))
      << text;
  auto cache = read_sso_token_cache(text);
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_EQ(cache->client_id, "cid");
  // The registration end is the registration reply's clientSecretExpiresAt, in seconds, written as
  // RFC 3339 text.
  EXPECT_EQ(cache->registration_expires_at, "2100-01-01T00:00:00Z");
  EXPECT_EQ(cache->refresh_token, "refresh-1");
  auto expires = parse_rfc3339_ms(cache->expires_at);
  ASSERT_TRUE(expires);
  // expiresAt is the time of the poll plus expiresIn, 3600 s; the 5 s tolerance leaves room for
  // the test's own time.
  EXPECT_NEAR(static_cast<double>(*expires - now_epoch_ms()), 3600e3, 5e3);
  // Only the cache file is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.cache_dir()), {}), 1);

  // Without a refresh token, only the four members are written.
  id = start("legacy");
  answer_token(200, R"({"accessToken":"access-2","expiresIn":60})");
  ASSERT_TRUE(poll(id).ok());
  // "legacy" has no session, so its file is named from the start URL.
  auto legacy = testing::read_file(sso_cache_file_path(home.cache_dir(), std::nullopt, "https://legacy.awsapps.com/start"));
  auto json = core::parse_json(legacy).value();
  // Only startUrl, region, accessToken and expiresAt are written; no client registration comes
  // along without a refresh token.
  EXPECT_EQ(json.size(), 4u) << legacy;
  EXPECT_FALSE(json.contains("clientSecret"));
}

// A token and a registration that outlast the year 9999 are written with the
// latest time RFC 3339 can hold, which the AWS tools read back.
TEST_F(SsoFixture, TimesPastTheYear9999ReadBackByBotocore) {
  // Both the registration end and the token lifetime go past the last time RFC 3339 can write.
  register_reply = R"({"clientId":"cid","clientSecret":"csecret","clientSecretExpiresAt":300000000000})";
  std::string id = start("dev");
  answer_token(200, R"({"accessToken":"access-far","expiresIn":300000000000,"refreshToken":"r"})");
  ASSERT_TRUE(poll(id).ok());
  const std::string script =
      "import sys\n"
      "from botocore.utils import JSONFileCache, SSOTokenLoader, parse_timestamp\n"
      "loader = SSOTokenLoader(cache=JSONFileCache(sys.argv[1]))\n"
      "token = loader('https://corp.awsapps.com/start', session_name='corp')\n"
      "print(parse_timestamp(token['expiresAt']).isoformat(), parse_timestamp(token['registrationExpiresAt']).isoformat())\n";
  // Runs botocore's own token loader under python3 over the cache folder; the script sits inside
  // shell double quotes and the folder in single quotes, and stderr is merged so an error shows up
  // in the mismatch.
  const std::string command = "python3 -c \"" + script + "\" '" + home.cache_dir().string() + "' 2>&1";
  // Both times are clamped to the last writable second, which botocore parses with a UTC offset.
  EXPECT_EQ(testing::command_output(command), "9999-12-31T23:59:59+00:00 9999-12-31T23:59:59+00:00\n");
  // The program reads its own file as signed in, with no sign-in asked for again.
  auto resolved = harness.call("aws_resolve_credentials", {{"source", "profile"}, {"profile", "dev"}});
  EXPECT_TRUE(resolved.ok()) << resolved.error_message();
}

TEST_F(SsoFixture, ExpiredAndCrowdedOutSignIns) {
  // With expiresIn 0 the code has expired at once, so the first poll fails without sending
  // anything.
  device_reply = R"({"deviceCode":"d","userCode":"U","verificationUri":"https://v/","expiresIn":0})";
  std::string expired = start("dev");
  EXPECT_EQ(poll(expired).error_message(), "The AWS sign-in code expired. Start the sign-in again.");
  device_reply = R"({"deviceCode":"d","userCode":"U","verificationUri":"https://v/","expiresIn":600})";
  std::string first = start("dev");
  std::size_t before = oidc.requests().size();
  // Four more starts push the first one out of the set of pending sign-ins.
  for (int i = 0; i < 4; ++i) start("dev");
  EXPECT_EQ(poll(first).error_message(), "This AWS sign-in is no longer pending.");
  // Each start sends two requests, registration and device authorization, so 4 × 2 = 8 and the
  // poll of the dropped sign-in added none.
  EXPECT_EQ(oidc.requests().size(), before + 8);  // the polls sent nothing
}

TEST_F(SsoFixture, UnwritableCacheFailsTheCompletedSignIn) {
  // A file where the cache folder should be: the folder cannot be made.
  testing::write_file(home.cache_dir(), "not a folder");
  std::string id = start("dev");
  answer_token(200, R"({"accessToken":"secret-access","expiresIn":60})");
  auto reply = poll(id);
  ASSERT_FALSE(reply.ok());
  // The message carries the system error code but never the access token that was to be written.
  EXPECT_NE(reply.error_message().find("(os error "), std::string::npos) << reply.error_message();
  EXPECT_EQ(reply.error_message().find("secret-access"), std::string::npos);
  // A failed write still ends the sign-in.
  EXPECT_EQ(poll(id).error_message(), "This AWS sign-in is no longer pending.");
}

TEST(SsoTokenCache, TimesBeyondTheNanosecondClockAreWrittenAndReadBack) {
  // The milliseconds run from past the nanosecond clock's range up to INT64_MAX; the last three
  // fall on or beyond the final writable second.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {10'000'000'000'999, "2286-11-20T17:46:40Z"},  // a registration that ends in 2286
      {253402300799999, "9999-12-31T23:59:59Z"},
      // A five-digit year cannot be written: the last writable second stands for it.
      {253402300800000, "9999-12-31T23:59:59Z"},
      {INT64_MAX, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [millis, text] : cases) {
    EXPECT_EQ(format_rfc3339_seconds(millis), text) << millis;
    // Reading back gives whole seconds, the milliseconds less their remainder, capped at the last
    // writable second: 10'000'000'000'999 reads back as 10'000'000'000'000, and INT64_MAX as
    // 253402300799000.
    EXPECT_EQ(parse_rfc3339_ms(text), std::min<std::int64_t>(millis - millis % 1000, 253402300799000)) << text;
  }
}

TEST(SsoTokenCache, FileNamesAndRecords) {
  // The file name is a hex digest of one string only: the session name when there is one, else the
  // start URL, so "abc" gives the same name either way.
  EXPECT_EQ(sso_cache_file_path("/c", "abc", "https://x").filename(), "a9993e364706816aba3e25717850c26c9cd0d89d.json");
  EXPECT_EQ(sso_cache_file_path("/c", std::nullopt, "abc").filename(), "a9993e364706816aba3e25717850c26c9cd0d89d.json");
  // A record needs string accessToken and expiresAt members, and any text after the document
  // refuses it.
  EXPECT_FALSE(read_sso_token_cache(R"({"accessToken":"a"})"));
  EXPECT_FALSE(read_sso_token_cache(R"({"accessToken":1,"expiresAt":"x"})"));
  EXPECT_FALSE(read_sso_token_cache(R"({"accessToken":"a","expiresAt":"x"} trailing)"));
  // Unknown members are ignored, and a null optional member reads as absent.
  auto extra = read_sso_token_cache(R"({"accessToken":"a","expiresAt":"x","clientId":null,"other":5})");
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->client_id);
  // A positional array is accepted too; its eighth element becomes the refresh token.
  auto array = read_sso_token_cache(R"(["u","r","a","x",null,null,null,"rt"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->refresh_token, "rt");
}

// SSO role credentials of profile "dev", whose cache the test writes.
struct SsoCredentialsFixture : SsoFixture {
  // Writes the "corp" cache with an expiry relative to now; refreshable adds a client registration
  // and a refresh token, whose end registration_end sets.
  void cache(std::int64_t expires_in_ms, bool refreshable, std::string registration_end = "2100-01-01T00:00:00Z") {
    SsoTokenCache record;
    record.start_url = "https://corp.awsapps.com/start";
    record.region = "eu-west-1";
    record.access_token = "cached-access";
    // Only whole seconds are written, so the expiry is rounded down from now plus expires_in_ms.
    record.expires_at = format_rfc3339_seconds(now_epoch_ms() + expires_in_ms);
    if (refreshable) {
      record.client_id = "cid";
      record.client_secret = "csecret";
      record.registration_expires_at = registration_end;
      record.refresh_token = "cached-refresh";
    }
    ASSERT_TRUE(write_sso_token_cache(corp_cache(), record));
  }
  // Calls the blocking resolver with the fixture's endpoints directly, not through the command.
  std::expected<ResolvedAwsCredentials, std::string> resolve(const std::string& profile = "dev") {
    AwsResolveRequest request{"profile", profile, {}, {}, {}};
    return aws_resolve_credentials_blocking(endpoints, request);
  }
  const std::string sign_in_again =
      "The AWS SSO session for profile \"dev\" has expired or was never started. Sign in from Settings → Cloud "
      "Storage, or run `aws sso login --profile dev`.";
};

TEST_F(SsoCredentialsFixture, FreshTokenGoesStraightToThePortal) {
  // Whole seconds in the file: a minute and a bit, not exactly 61 s.
  cache(63'000, true);
  // Written as whole seconds, 63 s still counts as fresh here, while the 30 s token of the next
  // test is refreshed first.
  auto result = resolve();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->access_key_id, "ASIASSO");
  EXPECT_EQ(result->session_token, "sso-token");
  EXPECT_EQ(result->expiration_ms, 1893456000000);
  EXPECT_EQ(result->region, "eu-central-1");  // the profile's region, not the SSO region
  // No OIDC request at all: a fresh cached token is used as it stands.
  EXPECT_TRUE(oidc.requests().empty());
  auto asked = portal.requests().at(0);
  // The bearer token travels in the header, and the role and account come from the profile as
  // query parameters.
  EXPECT_EQ(asked.header("x-amz-sso_bearer_token"), "cached-access");
  EXPECT_EQ(asked.params.find("role_name")->second, "Reader");
  EXPECT_EQ(asked.params.find("account_id")->second, "111122223333");
}

TEST_F(SsoCredentialsFixture, ExpiringTokenIsRefreshedAndWrittenBack) {
  cache(30'000, true);
  answer_token(200, R"({"accessToken":"renewed","expiresIn":3600})");
  auto result = resolve();
  ASSERT_TRUE(result) << result.error();
  // The refresh sends a refresh_token grant with the cached client credentials, its members in
  // byte order.
  EXPECT_EQ(oidc.requests().at(0).body,
            R"({"clientId":"cid","clientSecret":"csecret","grantType":"refresh_token","refreshToken":"cached-refresh"})");
  EXPECT_EQ(portal.requests().at(0).header("x-amz-sso_bearer_token"), "renewed");
  auto rewritten = read_sso_token_cache(testing::read_file(corp_cache()));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->access_token, "renewed");
  EXPECT_EQ(rewritten->refresh_token, "cached-refresh");  // kept: the reply had none
}

TEST_F(SsoCredentialsFixture, SignInAgainWithoutAnyRequest) {
  EXPECT_EQ(resolve().error(), sign_in_again);  // no cache file
  cache(-1000, false);
  EXPECT_EQ(resolve().error(), sign_in_again);  // expired, nothing to refresh with
  cache(-1000, true, "2020-01-01T00:00:00Z");
  EXPECT_EQ(resolve().error(), sign_in_again);  // the client registration ended
  // None of the three cases sent a request: each was decided from the cache file alone.
  EXPECT_TRUE(oidc.requests().empty());
  EXPECT_TRUE(portal.requests().empty());
  cache(-1000, true);
  answer_token(400, R"({"error":"invalid_grant"})");
  // A refresh that OIDC refuses ends in the same sign-in-again message.
  EXPECT_EQ(resolve().error(), sign_in_again);
}

// A cache or config file that is there but cannot be read as one says what
// is wrong with it, not that the sign-in expired or the profile is missing.
TEST_F(SsoCredentialsFixture, ARefusedCacheOrConfigFileSaysWhatIsWrongWithIt) {
  const auto config = home.dir / ".aws" / "config";
  // For each kind of file the helper says must be refused, both the cache and the config path are
  // linked to it, and the message names the path and the reason.
  for (const auto& [target, why] : testing::refused_files(home.dir, kAwsFileLimit)) {
    testing::link_in_place(corp_cache(), target);
    EXPECT_EQ(resolve().error(), "Could not read the AWS SSO token cache file " + corp_cache().string() + ": " + why)
        << target;
    testing::link_in_place(config, target);
    EXPECT_EQ(harness.call("aws_sso_login_start", {{"profile", "dev"}}).error_message(),
              "Could not read the AWS config file " + config.string() + ": " + why)
        << target;
    // The config is restored so the next case starts from a readable file.
    std::filesystem::remove(config);
    home.config(kSsoConfig);
  }
  EXPECT_TRUE(oidc.requests().empty());
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(SsoCredentialsFixture, PortalRefusals) {
  cache(3600'000, true);
  portal_status = 401;
  // A 401 from the portal counts as an expired session, while a 403 is reported with the role and
  // the account.
  EXPECT_EQ(resolve().error(), sign_in_again);
  portal_status = 403;
  EXPECT_EQ(resolve().error(), "AWS IAM Identity Center refused role \"Reader\" in account 111122223333 (403 Forbidden).");
  portal_status = 200;
  portal_reply = R"({"roleCredentials":{"accessKeyId":"a","secretAccessKey":"s","sessionToken":"t"}})";
  // A reply without expiration fails with the parser's field message.
  EXPECT_EQ(resolve().error(), "missing field `expiration`");
}

TEST_F(SsoCredentialsFixture, ReadOnlyCacheStillYieldsCredentials) {
  cache(30'000, true);
  // The cache folder turns read-only, so the refreshed token cannot be written back, yet the
  // renewed token is still used.
  std::filesystem::permissions(home.cache_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  answer_token(200, R"({"accessToken":"renewed","expiresIn":3600})");
  ASSERT_TRUE(resolve());
  EXPECT_EQ(portal.requests().at(0).header("x-amz-sso_bearer_token"), "renewed");
}

TEST_F(SsoCredentialsFixture, NoSecretReachesTheOutputOrAMessage) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> messages;
  std::string id = start("dev");
  // expiresIn 30 leaves the cached token close enough to expiry that the next resolve refreshes
  // it.
  answer_token(200, R"({"accessToken":"access-XYZ","expiresIn":30,"refreshToken":"refresh-XYZ"})");
  ASSERT_TRUE(poll(id).ok());
  answer_token(200, R"({"accessToken":"renewed-XYZ","expiresIn":3600})");
  portal_status = 403;
  messages.push_back(resolve().error());
  // The refresh token is echoed in error_description, which the message must not repeat.
  answer_token(400, R"({"error":"invalid_grant","error_description":"refresh-XYZ"})");
  cache(-1000, true);
  messages.push_back(resolve().error());
  std::string output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  // The client secret, the device code and the cached access token are checked as well as the
  // tokens.
  for (const char* secret : {"access-XYZ", "refresh-XYZ", "renewed-XYZ", "csecret", "dev-code", "cached-access"}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
    for (const auto& message : messages) EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
}

// Broken answers from every credential source, each carrying a secret, go
// through the command as the page calls it: each failure names where the
// reading stopped, and no answer or log line repeats the secret.
TEST_F(SsoCredentialsFixture, BrokenCredentialAnswersNeverRepeatTheirSecrets) {
  // A fresh cache, so the "dev" case goes straight to the portal with the broken reply.
  cache(3600'000, true);
  Fixture container;
  std::string container_reply;
  // The handler captures container_reply by reference, so each case sets the reply before its
  // call.
  container.route("GET", "/creds", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(container_reply, "application/json");
  });
  container.start();
  const std::string secret = "wJalrLEAKEDSECRET";
  struct Case {
    const char* what;
    std::string reply;
    std::string profile;  // empty: the compute environment's container endpoint
    std::string message_start;
  };
  const std::string process = "The credential process returned invalid JSON: parse error at line ";
  const std::string container_invalid = "The credential endpoint returned invalid JSON: parse error at line ";
  const Case cases[] = {
      {"a process cut off in its secret", R"({"AccessKeyId":"AKIAP","SecretAccessKey":")" + secret, "proc", process},
      {"a process on two lines", "{\"AccessKeyId\":\"AKIAP\",\n\"SecretAccessKey\":\"" + secret + "\x01\"}", "proc",
       process + "2, column "},
      {"a process printing the secret as the document", "\"" + secret + "\"", "proc",
       "The credential process returned invalid JSON: invalid type: a string, expected a JSON object"},
      {"a number too large", R"({"AccessKeyId":"AKIAP","SecretAccessKey":"s","Expiration":1e99999})", "proc", process},
      {"a control character in the container's token",
       R"({"AccessKeyId":"a","SecretAccessKey":"s","Token":"tok)" "\x01" + secret + R"("})", "", container_invalid},
      {"a container reply cut off", R"({"AccessKeyId":"a","SecretAccessKey":")" + secret, "", container_invalid},
      {"an SSO portal reply cut off",
       R"({"roleCredentials":{"accessKeyId":"a","secretAccessKey":")" + secret, "dev", "parse error at line 1, column "},
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> messages;
  for (const auto& c : cases) {
    // The process prints the reply from a file: no shell quoting in the way.
    testing::write_file(home.dir / "reply", c.reply);
    // The "proc" profile is written anew each case, running cat on the reply file.
    home.config(std::string(kSsoConfig) + "[profile proc]\ncredential_process = cat '" + (home.dir / "reply").string() +
                "'\n");
    container_reply = c.reply;
    portal_reply = c.reply;
    // The variable points the container source at the loopback server, and only for the current
    // case.
    testing::ScopedEnv env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.base() + "/creds"}};
    // An empty profile selects the instance source, which reads the container endpoint.
    core::Json args = c.profile.empty() ? core::Json{{"source", "instance"}}
                                        : core::Json{{"source", "profile"}, {"profile", c.profile}};
    auto reply = harness.call("aws_resolve_credentials", args);
    ASSERT_FALSE(reply.ok()) << c.what;
    messages.push_back(reply.error_message());
    EXPECT_TRUE(messages.back().starts_with(c.message_start)) << c.what << ": " << messages.back();
  }
  std::string output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(output.find("wJalr"), std::string::npos) << output;
  for (const auto& message : messages) {
    EXPECT_EQ(message.find("wJalr"), std::string::npos) << message;
    // The "1e99999" case must not echo its number either.
    EXPECT_EQ(message.find("99999"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace quillmor::cloud
