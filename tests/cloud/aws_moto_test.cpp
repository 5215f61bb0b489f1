// Roles assumed against moto's STS, which checks each request's Signature
// Version 4 against the secret of the IAM user or assumed role that signed
// it: a chain of two role profiles with an external id, the page's role
// step on top, a wrong secret, and web identity.
#include <gtest/gtest.h>

#include "app/harness.h"
#include "cloud/aws_credentials.h"
#include "cloud/aws_http.h"
#include "cloud/aws_sigv4.h"
#include "cloud/aws_sts.h"
#include "cloud/aws_test_support.h"
#include "core/json.h"
#include "support/moto_server.h"

namespace quillmor::cloud {
namespace {

using testing::AwsHome;
using testing::ScopedEnv;

// The policy attached to the user and both roles allows every action. The trust policy lets any
// AWS principal assume the role.
constexpr const char* kAllowAll = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})";
constexpr const char* kTrustAll =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":"*"},"Action":"sts:AssumeRole"}]})";
// The IAM set-up calls below; moto checks every request after them.
constexpr int kOpenRequests = 7;

// One IAM call in moto's open phase; the answer's XML.
std::string iam(const std::string& base, NameValues form) {
  // Version goes in as the first form field, ahead of the caller's Action and parameters.
  form.insert(form.begin(), {{"Version", "2010-05-08"}});
  std::string body = form_urlencode_pairs(form);
  std::string date = amz_date_now();
  std::string host = base.substr(std::string("http://").size());
  SigV4Request signing{"POST", "/", {}, {{"content-type", "application/x-www-form-urlencoded"}, {"host", host}, {"x-amz-date", date}}, body};
  // Signs with fixed setup keys for the iam service in us-east-1. These calls are accepted only
  // while moto still has open requests left.
  auto signature = sigv4_sign(signing, {"AKIASETUP", "setup"}, "us-east-1", "iam", date);
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/";
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"x-amz-date", date}, {"authorization", signature.authorization}};
  request.body = core::Bytes(body.begin(), body.end());
  // value() throws if no client can be built. A failed send or a non-200 status is recorded by the
  // EXPECTs, and the text is still returned.
  auto response = aws_http_client().value().send(request);
  EXPECT_TRUE(response);
  auto text = read_body_text(*response).value();
  EXPECT_EQ(response->status(), 200) << text;
  return text;
}

// One moto server is shared by the whole suite. Setup makes exactly kOpenRequests IAM calls:
// CreateUser, CreateAccessKey and PutUserPolicy, then CreateRole and PutRolePolicy for each of two
// roles, 3 + 2 × 2 = 7. Every STS call after that is checked.
struct MotoFixture : ::testing::Test {
  static void SetUpTestSuite() {
    moto = new test_support::MotoServer(kOpenRequests);
    // If moto failed to start, setup stops here, and each test's SetUp reports the failure instead
    // of running.
    if (moto->failure()) return;
    const std::string base = moto->base();
    iam(base, {{"Action", "CreateUser"}, {"UserName", "analyst"}});
    std::string key = iam(base, {{"Action", "CreateAccessKey"}, {"UserName", "analyst"}});
    // The user's keys come from the CreateAccessKey XML. A missing tag yields an empty string,
    // which STS would then refuse.
    user_key = xml_tag_text(key, "AccessKeyId").value_or("");
    user_secret = xml_tag_text(key, "SecretAccessKey").value_or("");
    iam(base, {{"Action", "PutUserPolicy"}, {"UserName", "analyst"}, {"PolicyName", "all"}, {"PolicyDocument", kAllowAll}});
    for (const char* role : {"reader", "writer"}) {
      std::string made = iam(base, {{"Action", "CreateRole"}, {"RoleName", role}, {"AssumeRolePolicyDocument", kTrustAll}});
      // The ARNs are kept in loop order, so arns[0] is reader and arns[1] is writer.
      arns.push_back(xml_tag_text(made, "Arn").value_or(""));
      iam(base, {{"Action", "PutRolePolicy"}, {"RoleName", role}, {"PolicyName", "all"}, {"PolicyDocument", kAllowAll}});
    }
  }
  static void TearDownTestSuite() {
    delete moto;
    moto = nullptr;
  }
  void SetUp() override {
    // A failure in SetUp stops the test before its body touches the null or failed server.
    if (moto->failure()) GTEST_FAIL() << *moto->failure();
    endpoints.sts_base = moto->base();
    // Points the harness app's STS calls at moto, so aws_resolve_credentials signs against it.
    app::place_aws_endpoints(harness.app(), endpoints);
  }
  // Returns the command's error message, or its parsed JSON. An unparsable reply throws through
  // value().
  std::expected<core::Json, std::string> resolve(core::Json args) {
    auto reply = harness.call("aws_resolve_credentials", std::move(args));
    if (!reply.ok()) return std::unexpected(reply.error_message());
    return core::parse_json(reply.json_text).value();
  }

  static inline test_support::MotoServer* moto = nullptr;
  static inline std::string user_key, user_secret;
  static inline std::vector<std::string> arns;
  AwsHome home;
  app::Harness harness;
  AwsEndpoints endpoints;
};

// writer takes its source from reader, which takes it from analyst's static keys, so two
// AssumeRole calls are signed in turn. The region comes from the writer profile.
TEST_F(MotoFixture, ChainedRoleProfilesThenTheRoleStep) {
  home.credentials("[analyst]\naws_access_key_id = " + user_key + "\naws_secret_access_key = " + user_secret + "\n");
  home.config("[profile reader]\nrole_arn = " + arns.at(0) +
              "\nsource_profile = analyst\nexternal_id = ext-1234\nrole_session_name = reader-session\n"
              "[profile writer]\nrole_arn = " +
              arns.at(1) + "\nsource_profile = reader\nregion = eu-central-1\nduration_seconds = 900\n");
  auto chained = resolve({{"source", "profile"}, {"profile", "writer"}});
  ASSERT_TRUE(chained) << chained.error();
  EXPECT_TRUE(chained->at("accessKeyId").get<std::string>().starts_with("ASIA"));
  EXPECT_EQ(chained->at("region"), "eu-central-1");
  // The role step of the page, signed with the chain's session credentials.
  auto stepped = resolve({{"source", "profile"},
                          {"profile", "writer"},
                          {"role", {{"roleArn", arns.at(0)}, {"externalId", "ext-5678"}, {"sessionName", "page"}}}});
  // The page's role is a third AssumeRole signed with writer's session keys, so it yields a
  // different key id while keeping the profile's region.
  ASSERT_TRUE(stepped) << stepped.error();
  EXPECT_NE(stepped->at("accessKeyId"), chained->at("accessKeyId"));
  EXPECT_EQ(stepped->at("region"), "eu-central-1");
}

// With a wrong secret moto rejects the signature. The error quotes STS's code and must not contain
// the secret that was passed.
TEST_F(MotoFixture, AWrongSecretIsRefusedBySts) {
  auto refused = resolve({{"source", "keys"},
                          {"keys", {{"accessKeyId", user_key}, {"secretAccessKey", "not-the-secret"}}},
                          {"role", {{"roleArn", arns.at(0)}}}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("AWS STS refused the role: SignatureDoesNotMatch")) << refused.error();
  EXPECT_EQ(refused.error().find("not-the-secret"), std::string::npos);
}

// AssumeRoleWithWebIdentity is unsigned, which moto answers only while it
// checks nothing: a moto of its own.
TEST(MotoWebIdentity, AWebIdentityTokenOfThePodEnvironment) {
  // This server is built without a count of open requests, and the test relies on it accepting the
  // unsigned web-identity call.
  test_support::MotoServer open;
  ASSERT_FALSE(open.failure()) << *open.failure();
  std::string made = iam(open.base(), {{"Action", "CreateRole"}, {"RoleName", "pod"}, {"AssumeRolePolicyDocument", kTrustAll}});
  AwsHome home;
  app::Harness harness;
  AwsEndpoints endpoints;
  endpoints.sts_base = open.base();
  app::place_aws_endpoints(harness.app(), endpoints);
  // The token is written with a trailing newline.
  testing::write_file(home.dir / "token", "eyJhbGciOiJSUzI1NiJ9.e30.c2ln\n");
  // The role ARN comes from this server's CreateRole answer. The session name contains a space and
  // the region comes from AWS_REGION.
  ScopedEnv env{{"AWS_WEB_IDENTITY_TOKEN_FILE", (home.dir / "token").string()},
                {"AWS_ROLE_ARN", xml_tag_text(made, "Arn").value_or("")},
                {"AWS_ROLE_SESSION_NAME", "pod session"},
                {"AWS_REGION", "eu-west-1"}};
  // With a token file and a role ARN set, the instance source takes the web-identity path and
  // never reaches container or IMDS.
  auto reply = harness.call("aws_resolve_credentials", {{"source", "instance"}});
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  auto credentials = core::parse_json(reply.json_text).value();
  EXPECT_TRUE(credentials.at("accessKeyId").get<std::string>().starts_with("ASIA"));
  // Assumed credentials always carry a session token and an expiration, unlike static keys.
  EXPECT_FALSE(credentials.at("sessionToken").is_null());
  EXPECT_FALSE(credentials.at("expiration").is_null());
  EXPECT_EQ(credentials.at("region"), "eu-west-1");
}

}  // namespace
}  // namespace quillmor::cloud
