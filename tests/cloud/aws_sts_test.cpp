// The STS client: request forms, signing, reply reading and its messages,
// against a loopback server standing in for the regional endpoint.
#include <gtest/gtest.h>

#include "cloud/aws_sigv4.h"
#include "cloud/aws_sts.h"
#include "cloud/aws_test_support.h"

namespace quillmor::cloud {
namespace {

using testing::Fixture;

// The default reply. The secret and the token each carry one more level of entity escaping than
// their expected values, and Expiration has four fractional digits, so decoding and truncation
// both show in the results.
const std::string kReply =
    "<AssumeRoleResponse><AssumeRoleResult><Credentials>"
    "<AccessKeyId>ASIAEXAMPLE</AccessKeyId><SecretAccessKey>s&amp;lt;ecret</SecretAccessKey>"
    "<SessionToken>tok&amp;en</SessionToken><Expiration>2030-01-02T03:04:05.9999Z</Expiration>"
    "</Credentials></AssumeRoleResult></AssumeRoleResponse>";

// Each test gets a loopback server, started in SetUp, that answers POST / with the fixture's
// current `status` and `reply`. Both are read when each request arrives, so a test may change them
// between calls. `sts_base` sends the client to this server instead of the regional endpoint.
struct StsFixture : ::testing::Test {
  void SetUp() override {
    server.route("POST", "/", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(reply, "text/xml");
    });
    server.start();
    endpoints.sts_base = server.base();
  }
  Fixture server;
  AwsEndpoints endpoints;
  int status = 200;
  std::string reply = kReply;
  // The source credentials have no session token, so by default a request carries no
  // x-amz-security-token header.
  ResolvedAwsCredentials source{"AKIASOURCE", "source-secret", std::nullopt, {}, {}};
  // A valid role and region. The other parameters stay empty, so the client's defaults apply
  // unless a test sets them.
  AssumeRoleParams params{"arn:aws:iam::123456789012:role/reader", "eu-west-1", {}, {}, {}};
};

TEST_F(StsFixture, AssumeRoleSendsASignedFormAndReadsTheCredentials) {
  // Blanks around the external id are trimmed before it enters the form.
  params.external_id = "  ext-1 ";
  // The blank inside the session name is removed, so the form carries RoleSessionName=mysession.
  params.session_name = "my session";
  params.duration_seconds = 43200;
  auto result = sts_assume_role(endpoints, source, params);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->access_key_id, "ASIAEXAMPLE");
  // Decoded once: the escaped entity stays an entity.
  EXPECT_EQ(result->secret_access_key, "s&lt;ecret");
  EXPECT_EQ(result->session_token, "tok&en");
  // The Expiration fraction .9999 is cut to 999 ms. It is not rounded up into the next second.
  EXPECT_EQ(result->expiration_ms, 1893553445999);
  EXPECT_FALSE(result->region);

  auto sent = server.requests().at(0);
  // The form fields come in a fixed order. The ARN is percent-encoded, with ":" as %3A and "/" as
  // %2F.
  EXPECT_EQ(sent.body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Freader"
            "&RoleSessionName=mysession&DurationSeconds=43200&ExternalId=ext-1");
  EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_FALSE(sent.has_header("x-amz-security-token"));
  // The date is in the compact form date, "T", time, "Z": 8 + 1 + 6 + 1 = 16 characters.
  std::string date = sent.header("x-amz-date");
  ASSERT_EQ(date.size(), 16u);
  // The server can check the signature with the secret it knows.
  SigV4Request again{"POST", "/", {},
                     {{"content-type", sent.header("content-type")}, {"host", sent.header("host")}, {"x-amz-date", date}},
                     sent.body};
  // Signing the same method, path, signed headers and body again with the source secret must give
  // the same header. Any change to the signed set or to the body would alter it.
  auto expected = sigv4_sign(again, {"AKIASOURCE", "source-secret"}, "eu-west-1", "sts", date);
  EXPECT_EQ(sent.header("authorization"), expected.authorization);
  // Only these three headers are signed, in sorted order. When there is no session token, none is
  // signed.
  EXPECT_NE(sent.header("authorization").find("SignedHeaders=content-type;host;x-amz-date,"), std::string::npos);
}

TEST_F(StsFixture, SessionTokenIsSignedAndSent) {
  source.session_token = "source-token";
  // An external id made only of blanks counts as absent, so no ExternalId field is sent.
  params.external_id = "   ";
  ASSERT_TRUE(sts_assume_role(endpoints, source, params));
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("x-amz-security-token"), "source-token");
  EXPECT_NE(sent.header("authorization").find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"),
            std::string::npos);
  EXPECT_EQ(sent.body.find("ExternalId"), std::string::npos);
  // With no session name given, a generated one starting "quillmor-" is sent, and the duration
  // defaults to 3600 seconds.
  EXPECT_NE(sent.body.find("RoleSessionName=quillmor-"), std::string::npos);
  EXPECT_NE(sent.body.find("DurationSeconds=3600"), std::string::npos);
}

TEST_F(StsFixture, WebIdentityIsUnsignedWithATrimmedToken) {
  // Web identity needs no source credentials: the request carries no Authorization or x-amz-date
  // header. Blanks and newlines around the token are trimmed before it is sent.
  auto result = sts_assume_role_with_web_identity(endpoints, params.role_arn, "\n  jwt.token.here \n", std::nullopt,
                                                  "us-east-1");
  ASSERT_TRUE(result) << result.error();
  auto sent = server.requests().at(0);
  EXPECT_FALSE(sent.has_header("authorization"));
  EXPECT_FALSE(sent.has_header("x-amz-date"));
  EXPECT_NE(sent.body.find("Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn="), std::string::npos);
  EXPECT_NE(sent.body.find("&WebIdentityToken=jwt.token.here&DurationSeconds=3600"), std::string::npos);
}

TEST_F(StsFixture, RefusalsAndIncompleteReplies) {
  struct Case {
    int status;
    std::string reply;
    std::string message;
  } cases[] = {
      {403, "<Error><Code>AccessDenied</Code><Message>Not &amp;lt;allowed&gt;</Message></Error>",
       "AWS STS refused the role: AccessDenied Not &lt;allowed>"},
      {500, "oops", "AWS STS refused the role: HTTP 500"},
      {200, "<AssumeRoleResponse/>", "AWS STS returned no credentials."},
      {200, "<Credentials><AccessKeyId>a</AccessKeyId><SessionToken>t</SessionToken></Credentials>",
       "AWS STS response is missing SecretAccessKey."},
  };
  // Each case swaps the fixture's status and reply before the call. An error document gives its
  // Code and its Message decoded once. A body that is not XML gives only the HTTP status. A 200
  // reply without Credentials, or without one of their fields, fails and names what is missing.
  for (const auto& c : cases) {
    status = c.status;
    reply = c.reply;
    auto result = sts_assume_role(endpoints, source, params);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
  // An Expiration that cannot be parsed does not fail the call. expiration_ms is simply left
  // empty.
  reply = "<Credentials><AccessKeyId>a</AccessKeyId><SecretAccessKey>s</SecretAccessKey><SessionToken>t</SessionToken>"
          "<Expiration>tomorrow</Expiration></Credentials>";
  status = 200;
  auto result = sts_assume_role(endpoints, source, params);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->expiration_ms);
}

// The partition and the region are checked before anything is sent. An upper-case region is
// refused, and the server records no request at all.
TEST_F(StsFixture, BadArnOrRegionFailsBeforeAnyRequest) {
  params.role_arn = "arn:partition:iam::1:role/x";
  EXPECT_EQ(sts_assume_role(endpoints, source, params).error(), "\"arn:partition:iam::1:role/x\" is not an IAM role ARN.");
  params.role_arn = "arn:aws:iam::1:role/x";
  params.region = "EU-WEST-1";
  EXPECT_EQ(sts_assume_role(endpoints, source, params).error(), "\"EU-WEST-1\" is not a valid AWS region.");
  EXPECT_TRUE(server.requests().empty());
}

TEST(Sts, UnreachableEndpoint) {
  AwsEndpoints endpoints;
  // Nothing is expected to listen on loopback port 1, so the connection fails and the error keeps
  // the "Could not reach" prefix.
  endpoints.sts_base = "http://127.0.0.1:1";
  auto result = sts_assume_role(endpoints, {"a", "s", {}, {}, {}}, {"arn:aws:iam::1:role/x", "us-east-1", {}, {}, {}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Could not reach AWS STS: ")) << result.error();
}

TEST(Sts, RoleArnRules) {
  EXPECT_TRUE(validate_role_arn("arn:aws-cn:iam::123456789012:role/x"));
  EXPECT_TRUE(validate_role_arn("arn:aws-us-gov:iam::123456789012:role/path/x"));
  // "arn:aws:iam::1:role/" is 20 characters, so this ARN is 2049 characters long and is refused.
  std::string long_arn = "arn:aws:iam::1:role/" + std::string(2049 - 20, 'x');
  ASSERT_EQ(long_arn.size(), 2049u);
  // A foreign partition, the over-long ARN, a user in place of a role and a cut-off prefix all get
  // the same message, which quotes the ARN.
  for (const std::string& arn : {std::string("arn:gcp:iam::1:role/x"), long_arn, std::string("arn:aws:iam::1:user/x"),
                                 std::string("arn:aw")})
    EXPECT_EQ(validate_role_arn(arn).error(), "\"" + arn + "\" is not an IAM role ARN.");
}

TEST(Sts, SessionNames) {
  // Blanks are removed everywhere, and 70 characters are cut to 64. Non-ASCII letters are dropped,
  // which leaves an empty name rather than a generated one. The punctuation =,.@_- is kept and "!"
  // is dropped. Only a missing name or a blank-only name gets a generated "quillmor-" name.
  EXPECT_EQ(role_session_name_for("  two words "), "twowords");
  EXPECT_EQ(role_session_name_for(std::string(70, 'a')), std::string(64, 'a'));
  EXPECT_EQ(role_session_name_for("éèà"), "");
  EXPECT_EQ(role_session_name_for("a=b,c.d@e_f-g!h"), "a=b,c.d@e_f-gh");
  EXPECT_TRUE(role_session_name_for(std::nullopt).starts_with("quillmor-"));
  EXPECT_TRUE(role_session_name_for(" ").starts_with("quillmor-"));
}

TEST(Sts, XmlText) {
  // Entities are decoded exactly once, attributes and a default namespace are ignored, and numeric
  // references and CDATA are resolved. A tag that is never closed yields nothing, and so does a
  // document declaring its own entities.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<a>x &amp;amp; &quot;y&apos;</a>", "x &amp; \"y'"},
      {"<a x=\"1\">v</a>", "v"},
      {"<r xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><a>ns</a></r>", "ns"},
      {"<a>&#43;&#x2F;<![CDATA[<b>]]></a>", "+/<b>"},
      {"<a>v", std::nullopt},
      // Entities of the sender's are never expanded.
      {"<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>", std::nullopt},
  };
  for (const auto& [document, text] : cases) EXPECT_EQ(xml_tag_text(document, "a"), text) << document;
  // China regions use the .amazonaws.com.cn domain.
  EXPECT_EQ(AwsEndpoints::sts_host("cn-north-1"), "sts.cn-north-1.amazonaws.com.cn");
  EXPECT_EQ(AwsEndpoints::sts_host("eu-west-1"), "sts.eu-west-1.amazonaws.com");
}

}  // namespace
}  // namespace quillmor::cloud
