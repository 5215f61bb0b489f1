// Container (ECS/EKS) and instance-metadata (IMDSv2) credentials against
// loopback stand-ins: a container endpoint and a strict IMDSv2 that wants
// its PUT token first and refuses every read without it.
#include <gtest/gtest.h>

#include "cloud/aws_metadata_credentials.h"
#include "cloud/aws_test_support.h"
#include "core/text.h"

namespace quillmor::cloud {
namespace {

using testing::AwsHome;
using testing::Fixture;
using testing::ScopedEnv;

// A successful credentials document shared by both fixtures. The tests compare their results
// against its AccessKeyId, Token and Expiration.
constexpr const char* kDocument =
    R"({"Code":"Success","AccessKeyId":"ASIAMETA","SecretAccessKey":"meta-secret","Token":"meta-token",)"
    R"("Expiration":"2030-01-02T03:04:05Z"})";

// Serves the document at /creds using the status and body held in the fields below, and answers
// /moved with a redirect to /creds.
struct ContainerFixture : ::testing::Test {
  void SetUp() override {
    // The handler captures this and reads status and document on each request, so when a test body
    // assigns them, the next call sees the new answer.
    server.route("GET", "/creds", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(document, "application/json");
    });
    server.route("GET", "/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/creds");
    });
    server.start();
    // Only the host for relative URIs is pointed at the loopback server. Full-URI cases name the
    // server themselves.
    endpoints.ecs_container_host = "127.0.0.1:" + std::to_string(server.port());
  }
  AwsHome home;
  Fixture server;
  AwsEndpoints endpoints;
  int status = 200;
  std::string document = kDocument;
};

// The relative URI is set with blanks around it and must still be used, and it wins over FULL_URI.
// FULL_URI points at port 1, where nothing listens, so using it would fail, and so would honouring
// the proxy variables.
TEST_F(ContainerFixture, RelativeUriGoesToTheContainerEndpoint) {
  ScopedEnv env{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", " /creds "},
                {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/ignored"},
                {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer pod-token"},
                // The metadata services are never reached through a proxy.
                {"http_proxy", "http://127.0.0.1:1"},
                {"HTTP_PROXY", "http://127.0.0.1:1"}};
  auto outcome = container_credentials(endpoints);
  ASSERT_TRUE(outcome) << outcome.error();
  auto credentials = std::get<ResolvedAwsCredentials>(*outcome);
  EXPECT_EQ(credentials.access_key_id, "ASIAMETA");
  EXPECT_EQ(credentials.session_token, "meta-token");
  // The document's Expiration, converted to milliseconds since the Unix epoch.
  EXPECT_EQ(credentials.expiration_ms, 1893553445000);
  // at(0) is the only request made. The header is looked up by its lowercase name, and the token
  // is sent exactly as set.
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer pod-token");
}

// Covers a blank token file, a missing token file, a non-2xx answer, a document without its
// secret, and a document whose optional fields are empty or unparsable.
TEST_F(ContainerFixture, TokenFileAndAnswers) {
  testing::write_file(home.dir / "blank-token", "  \n");
  {
    std::string body = kDocument;
    // RawOnce answers a single connection with these literal bytes and keeps the request head, so
    // the test can inspect exactly which header lines the client wrote.
    testing::RawOnce raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
    ScopedEnv env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", raw.base() + "/creds"},
                  {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (home.dir / "blank-token").string()}};
    ASSERT_TRUE(container_credentials(endpoints));
    // The lowercased head must hold an authorization line with an empty value. A token file of
    // only blanks therefore sends an empty header, not no header.
    EXPECT_NE(core::ascii_lower(raw.head()).find("\r\nauthorization:\r\n"), std::string::npos) << raw.head();
  }
  // From here on the full URI points at the fixture server, and the blank token file stays set for
  // the rest of the test.
  ScopedEnv env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.base() + "/creds"},
                {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (home.dir / "blank-token").string()}};
  {
    // This inner ScopedEnv overrides the token-file variable for its block only. With a path that
    // does not exist, the call still succeeds and sends no authorization header at all.
    ScopedEnv missing{{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (home.dir / "missing").string()}};
    ASSERT_TRUE(container_credentials(endpoints));
    EXPECT_FALSE(server.requests().back().has_header("authorization"));
  }
  status = 404;
  // A non-2xx status becomes an error naming the code and its reason phrase, and no credentials
  // are returned.
  EXPECT_EQ(container_credentials(endpoints).error(), "The container credentials endpoint answered 404 Not Found.");
  status = 200;
  // Without SecretAccessKey the document is refused as invalid JSON, even though it parses.
  document = R"({"AccessKeyId":"a","Token":"","Expiration":"soon"})";
  auto invalid = container_credentials(endpoints);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("The credential endpoint returned invalid JSON: ")) << invalid.error();
  // An empty Token and an Expiration of "soon" are accepted. Both map to empty optionals instead
  // of failing the whole document.
  document = R"({"AccessKeyId":"a","SecretAccessKey":"s","Token":"","Expiration":"soon"})";
  auto partial = std::get<ResolvedAwsCredentials>(container_credentials(endpoints).value());
  EXPECT_FALSE(partial.session_token);
  EXPECT_FALSE(partial.expiration_ms);
}

// The 302 is reported as the answer, and the server sees exactly one request, so /creds is never
// fetched.
TEST_F(ContainerFixture, RedirectsAreNotFollowed) {
  ScopedEnv env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.base() + "/moved"}};
  EXPECT_EQ(container_credentials(endpoints).error(), "The container credentials endpoint answered 302 Found.");
  // A followed redirect would make this two.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Each case must fail with a message that begins with message_start. The "unreachable" cases
// passed every address check and fail only because nothing listens on port 1.
TEST(ContainerCredentials, EndpointRules) {
  AwsHome home;
  const std::string unreachable = "Could not reach the container credentials endpoint: ";
  const std::string refused =
      "AWS_CONTAINER_CREDENTIALS_FULL_URI must be HTTPS, or HTTP to a loopback or ECS/EKS metadata address.";
  // An empty optional leaves that variable absent.
  struct Case {
    std::optional<std::string> relative, full;
    std::string message_start;
  } cases[] = {
      {"no-slash", {}, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must be a path."},
      {"/a@b", "http://127.0.0.1:1/", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must be a path."},
      {"/a\x7f", {}, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must be a path."},
      {{}, "::not a url::", "AWS_CONTAINER_CREDENTIALS_FULL_URI is not a URL."},
      {{}, "http://10.0.0.1/creds", refused},
      {{}, "http://user@127.0.0.1:1/creds", refused},
      {{}, "http://:pass@localhost:1/creds", refused},
      {{}, "ftp://127.0.0.1:1/creds", refused},
      {{}, "http://127.0.0.1.example.com/creds", refused},
      {{}, "http://127.0.0.1:1/creds", unreachable},
      {{}, "http://LOCALHOST:1/creds", unreachable},
      {{}, "http://[::1]:1/creds", unreachable},
      {{}, "https://127.0.0.1:1/creds", unreachable},
  };
  // Every case either fails its checks before any request or names its own host, so default
  // endpoints are enough.
  AwsEndpoints endpoints;
  for (const auto& c : cases) {
    // Both variables are set on every iteration, so no case inherits a value left by the previous
    // one.
    ScopedEnv env{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", c.relative}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", c.full}};
    auto outcome = container_credentials(endpoints);
    ASSERT_FALSE(outcome) << c.full.value_or("") << c.relative.value_or("");
    EXPECT_TRUE(outcome.error().starts_with(c.message_start)) << outcome.error();
  }
  // A token in the query never reaches the message.
  {
    // The error must name host, port and path but leave out the query and fragment.
    ScopedEnv env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/creds?token=s3cret#frag"}};
    auto outcome = container_credentials(endpoints);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(unreachable)) << outcome.error();
    EXPECT_EQ(outcome.error().find("s3cret"), std::string::npos) << outcome.error();
    EXPECT_NE(outcome.error().find("127.0.0.1:1/creds"), std::string::npos) << outcome.error();
  }
  // A relative URI of only blanks counts as unset. With no full URI, the outcome is a success
  // holding ContainerNotConfigured rather than an error.
  ScopedEnv blank{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "  "}};
  auto outcome = container_credentials(endpoints);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<ContainerNotConfigured>(*outcome));
}

// A strict IMDSv2: PUT with a TTL header gives the session token; every GET
// without that token is refused with 401.
struct ImdsFixture : ::testing::Test {
  // The token route gives 400 unless the TTL header is present with exactly this value. Otherwise
  // it answers with token_status, and hands out the session token only when that status is 200.
  void SetUp() override {
    server.route("PUT", "/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      if (!req.has_header("x-aws-ec2-metadata-token-ttl-seconds") ||
          req.get_header_value("x-aws-ec2-metadata-token-ttl-seconds") != "21600") {
        res.status = 400;
        return;
      }
      res.status = token_status;
      res.set_content(token_status == 200 ? "imds-session-token" : "denied", "text/plain");
    });
    server.route("GET", R"(/latest/meta-data/iam/security-credentials/(.*))",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   // Both the role listing and the role document need the token from the PUT.
                   // Anything else gets 401.
                   if (req.get_header_value("x-aws-ec2-metadata-token") != "imds-session-token") {
                     res.status = 401;
                     return;
                   }
                   // The capture is the path after security-credentials/. An empty capture is the
                   // listing, which returns the roles field. Only web-role has a document; any
                   // other role gets 404.
                   std::string role = req.matches[1];
                   if (role.empty()) res.set_content(roles, "text/plain");
                   else if (role == "web-role") res.set_content(kDocument, "application/json");
                   else res.status = 404;
                 });
    server.start();
    // The base is the loopback server, so no real metadata address is touched.
    endpoints.instance_metadata_base = server.base();
  }
  AwsHome home;
  Fixture server;
  AwsEndpoints endpoints;
  int token_status = 200;
  std::string roles = "web-role\nsecond-role\n";
};

// Three requests are expected: the token PUT, the role listing, then the first listed role. A
// proxy variable pointing at port 1 does not divert them, and "1" is not a value that disables
// metadata.
TEST_F(ImdsFixture, TokenThenRoleThenCredentials) {
  ScopedEnv env{{"http_proxy", "http://127.0.0.1:1"}, {"AWS_EC2_METADATA_DISABLED", "1"}};
  auto credentials = instance_metadata_credentials(endpoints);
  ASSERT_TRUE(credentials) << credentials.error();
  EXPECT_EQ(credentials->access_key_id, "ASIAMETA");
  // Nothing on this path fills in the region.
  EXPECT_FALSE(credentials->region);
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[2].path, "/latest/meta-data/iam/security-credentials/web-role");
}

// Default endpoints are used, so the base comes from the variable. The three trailing slashes are
// stripped, giving the token path with a single leading slash.
TEST_F(ImdsFixture, EndpointVariableLosesItsTrailingSlashes) {
  ScopedEnv env{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.base() + "///"}};
  AwsEndpoints defaults;
  ASSERT_TRUE(instance_metadata_credentials(defaults));
  EXPECT_EQ(server.requests().at(0).path, "/latest/api/token");
}

TEST_F(ImdsFixture, RefusalsAndEmptyRoleLists) {
  // A refused token PUT is not fatal. The client goes on to list roles without a token, and what
  // gets reported is the strict GET's 401.
  token_status = 403;
  EXPECT_EQ(instance_metadata_credentials(endpoints).error(),
            "The instance metadata service answered 401 Unauthorized (is an instance profile attached?).");
  token_status = 200;
  // A listing that holds only a newline names no role and gets its own message.
  roles = "\n";
  EXPECT_EQ(instance_metadata_credentials(endpoints).error(), "This EC2 instance has no IAM instance profile.");
  // The listed role has no document, so its 404 is reported with the same hint.
  roles = "gone-role";
  EXPECT_EQ(instance_metadata_credentials(endpoints).error(),
            "The instance metadata service answered 404 Not Found (is an instance profile attached?).");
}

// Port 1 has no listener. Only "true", in any case and with surrounding blanks, disables the
// service before any request; "yes" does not, so the client tries port 1 and reports that nothing
// answered.
TEST(InstanceMetadata, SwitchedOffOrAbsent) {
  AwsHome home;
  AwsEndpoints nowhere;
  nowhere.instance_metadata_base = "http://127.0.0.1:1";
  for (const char* value : {"true", "TRUE", " True "}) {
    ScopedEnv env{{"AWS_EC2_METADATA_DISABLED", value}};
    EXPECT_EQ(instance_metadata_credentials(nowhere).error(), "AWS_EC2_METADATA_DISABLED is set.");
  }
  ScopedEnv env{{"AWS_EC2_METADATA_DISABLED", "yes"}};
  EXPECT_EQ(instance_metadata_credentials(nowhere).error(),
            "No EC2 instance metadata service answered; Quillmor is not running on EC2.");
}

}  // namespace
}  // namespace quillmor::cloud
