// aws_resolve_credentials: the four sources, the role step, and profiles of
// every kind with their chains, against a loopback STS that answers each
// AssumeRole with keys named after the role and the key that signed it.
#include <gtest/gtest.h>

#include <regex>

#include "app/harness.h"
#include "cloud/aws_credentials.h"
#include "cloud/aws_file_read.h"
#include "cloud/aws_test_support.h"
#include "core/json.h"

namespace quillmor::cloud {
namespace {

using testing::AwsHome;
using testing::Fixture;
using testing::ScopedEnv;

// The access key id that signed a request ("Credential=KEY/...").
std::string signing_key(const std::string& authorization) {
  // Captures the text between the first "Credential=" and the next "/". A request without one
  // gives "unsigned", so unsigned web-identity calls still show up in the fake key ids.
  std::smatch match;
  std::regex credential("Credential=([^/]+)/");
  return std::regex_search(authorization, match, credential) ? match[1].str() : "unsigned";
}

// The fake STS answers every AssumeRole with the key id "role@signer", so a result shows which
// role was assumed and with whose key. Nested assumes read like r1@r2@...@base. The IMDS base is
// port 1, where nothing listens.
struct ResolveFixture : ::testing::Test {
  void SetUp() override {
    sts.route("POST", "/", [](const httplib::Request& req, httplib::Response& res) {
      std::string role = req.get_param_value("RoleArn");
      // Keeps the text after ":role/", whose length is 6; for
      // "arn:aws:iam::123456789012:role/step" this gives "step".
      role = role.substr(role.find(":role/") + 6);
      std::string signer = signing_key(req.get_header_value("authorization"));
      res.set_content("<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + role + "@" + signer +
                          "</AccessKeyId><SecretAccessKey>secret-of-" + role +
                          "</SecretAccessKey><SessionToken>token-of-" + role +
                          "</SessionToken><Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>"
                          "</AssumeRoleResult></AssumeRoleResponse>",
                      "text/xml");
    });
    sts.start();
    endpoints.sts_base = sts.base();
    endpoints.instance_metadata_base = "http://127.0.0.1:1";
    app::place_aws_endpoints(harness.app(), endpoints);
  }

  std::expected<core::Json, std::string> resolve(core::Json args) {
    auto reply = harness.call("aws_resolve_credentials", std::move(args));
    if (!reply.ok()) return std::unexpected(reply.error_message());
    return core::parse_json(reply.json_text).value();
  }
  std::expected<core::Json, std::string> profile(const std::string& name) {
    return resolve({{"source", "profile"}, {"profile", name}});
  }
  // The form values of the n-th STS request.
  std::string sent(std::size_t n, const std::string& name) {
    // Returns a copy of the n-th request. A form field that is absent reads as "<absent>", so a
    // test can tell it apart from an empty value.
    auto request = sts.requests().at(n);
    auto found = request.params.find(name);
    return found == request.params.end() ? "<absent>" : found->second;
  }

  AwsHome home;
  app::Harness harness;
  Fixture sts;
  AwsEndpoints endpoints;
};

// Typed keys come back as given, with blanks kept in the key id. An empty session token becomes
// null, and the region argument is not echoed for this source.
TEST_F(ResolveFixture, TypedKeys) {
  auto keys = resolve({{"source", "keys"},
                       {"keys", {{"accessKeyId", " AKIA "}, {"secretAccessKey", "s"}, {"sessionToken", ""}}},
                       {"region", "eu-west-1"}});
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(core::to_compact_json(*keys),
            R"({"accessKeyId":" AKIA ","secretAccessKey":"s","sessionToken":null,"expiration":null,"region":null})");
  EXPECT_EQ(resolve({{"source", "keys"}}).error(), "Access keys are required.");
  // Source names are matched exactly, with no case folding or trimming, and "anonymous" is not a
  // source.
  for (const char* source : {"Keys", " keys", "anonymous"})
    EXPECT_EQ(resolve({{"source", source}}).error(), std::string("Unknown AWS credential source \"") + source + "\".");
  // None of these calls has a role step, so STS is never reached.
  EXPECT_TRUE(sts.requests().empty());
}

// Every listed profile resolves: a header with more than one blank after
// "profile" names the same profile for both.
TEST_F(ResolveFixture, ListedProfilesResolve) {
  home.config("[profile  spaced]\naws_access_key_id = AKIASPACED\naws_secret_access_key = s\nregion = ap-south-1\n"
              "[profile \t tabbed ]\naws_access_key_id = AKIATABBED\naws_secret_access_key = t\n");
  auto listed = harness.call("aws_list_profiles");
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  EXPECT_EQ(listed.json_text,
            R"([{"name":"spaced","kind":"static","region":"ap-south-1"},{"name":"tabbed","kind":"static"}])");
  const auto summaries = core::parse_json(listed.json_text).value();
  for (const auto& summary : summaries) {
    auto resolved = profile(summary.at("name").get<std::string>());
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->at("accessKeyId"), summary.at("name") == "spaced" ? "AKIASPACED" : "AKIATABBED");
  }
  auto spaced = profile("spaced");
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_EQ(spaced->at("region"), "ap-south-1");
}

// Section headers with text after the "]" and headers without one, read by
// botocore and by the program: the same profiles, each with its own keys, or
// the same refusal of the file.
TEST_F(ResolveFixture, HeadersReadAsBotocoreReadsThem) {
  const std::string keys_a = "aws_access_key_id = AKIAA\naws_secret_access_key = sa\n";
  const std::string keys_b = "aws_access_key_id = AKIAB\naws_secret_access_key = sb\n";
  struct Case {
    std::string config, credentials;
  } cases[] = {
      {"", "[a]\n" + keys_a + "[b]  # team B\n" + keys_b},
      {"", "[a]\n" + keys_a + "[b] ; note\n" + keys_b},
      {"[profile a]\n" + keys_a + "[profile b] extra\n" + keys_b, ""},
      {"", "[a]\n" + keys_a + "[b] # see [docs]\n" + keys_b},
      {"", "[a]\n" + keys_a + "[b\n" + keys_b},
      {"[profile b\n" + keys_b, "[a]\n" + keys_a},
      // A section is named as written inside its brackets: "[ a ]" is not "a".
      {"", "[a]\n" + keys_a + "[ a ]\n" + keys_b},
      {"", "[a]\n" + keys_a + "[\ta]\n" + keys_b},
      {"[profile a]\n" + keys_a + "[ profile a ]\n" + keys_b, ""},
      // The header splits like shell words; a later section of a profile
      // replaces an earlier one.
      {"[profile\ta]\n" + keys_a, ""},
      {"[profile a]\n" + keys_a + "[profile\ta]\n" + keys_b, ""},
      // Lines indented deeper than the key line above continue its value,
      // across blank lines and comments, whatever they look like.
      {"", "[a]\ndescription = team a\n  [b]\n" + keys_a},
      {"", "[a]\n" + keys_a + "note = x\n\n# comment\n  [b]\n  aws_access_key_id = AKIAB\n  aws_secret_access_key = sb\n"},
      {"[profile a]\ns3 =\n  [profile b] = 1\n" + keys_a, ""},
      {"[profile a]\n  aws_access_key_id = AKIAA\n  aws_secret_access_key = sa\n  [profile b]\n" + keys_b, ""},
  };
  // Per profile its access key id, "not found" or "refused", then the listed names.
  const std::string script = R"(import json, botocore.session
from botocore.exceptions import ConfigParseError, ProfileNotFound
def read(fn):
    try: return fn()
    except ConfigParseError: return 'refused'
    except ProfileNotFound: return 'not found'
out = [read(lambda: botocore.session.Session(profile=n).get_credentials().access_key) for n in ('a', 'b')]
out.append(read(lambda: sorted(botocore.session.Session().available_profiles)))
print(json.dumps(out))
)";
  testing::write_file(home.dir / "read.py", script);
  for (const auto& c : cases) {
    home.config(c.config);
    home.credentials(c.credentials);
    auto botocore = core::parse_json(
        testing::command_output("AWS_EC2_METADATA_DISABLED=true python3 '" + (home.dir / "read.py").string() + "' 2>&1"));
    ASSERT_TRUE(botocore) << c.config << c.credentials;
    core::Json ours = core::Json::array();
    for (const char* name : {"a", "b"}) {
      auto resolved = profile(name);
      // Any error that does not say "was not found" counts as "refused", matching the two
      // categories of the script.
      if (resolved) ours.push_back(resolved->at("accessKeyId"));
      else ours.push_back(resolved.error().find("was not found") != std::string::npos ? "not found" : "refused");
    }
    auto listed = harness.call("aws_list_profiles");
    core::Json names = core::Json::array();
    if (listed.ok()) {
      const auto summaries = core::parse_json(listed.json_text).value();
      for (const auto& summary : summaries) names.push_back(summary.at("name"));
    }
    // A failed listing becomes the string "refused", just as the script reports a
    // ConfigParseError.
    ours.push_back(listed.ok() ? names : core::Json("refused"));
    EXPECT_EQ(core::to_compact_json(ours), core::to_compact_json(*botocore)) << c.config << "|" << c.credentials;
  }
  // The refusal names the file and the line, never the line's text (it may be a key).
  home.config("");
  home.credentials("[a]\n" + keys_a + "\n[aws_secret_access_key = SECRETTEXT\n");
  const std::string refused = "The AWS file " + (home.dir / ".aws" / "credentials").string() +
                              " cannot be read: line 5 opens a section without a closing \"]\".";
  // Resolving and listing report the same message.
  EXPECT_EQ(profile("a").error(), refused);
  EXPECT_EQ(harness.call("aws_list_profiles").error_message(), refused);
}

// The role ARN is trimmed of blanks and assumed with the source keys, giving "step@AKIASRC". The
// fixed expiration 2030-01-01T00:00:00Z becomes 1893456000000 ms. With no duration set, 3600 is
// sent.
TEST_F(ResolveFixture, RoleStepAssumesWithTheSourceKeys) {
  auto assumed = resolve({{"source", "keys"},
                          {"keys", {{"accessKeyId", "AKIASRC"}, {"secretAccessKey", "s"}}},
                          {"role", {{"roleArn", " arn:aws:iam::123456789012:role/step "}, {"externalId", "ext"}}},
                          {"region", "NOT A REGION"}});
  ASSERT_TRUE(assumed) << assumed.error();
  EXPECT_EQ(assumed->at("accessKeyId"), "step@AKIASRC");
  EXPECT_EQ(assumed->at("expiration"), 1893456000000);
  // An invalid region argument yields a null region in the result.
  EXPECT_TRUE(assumed->at("region").is_null());
  EXPECT_EQ(sent(0, "ExternalId"), "ext");
  EXPECT_EQ(sent(0, "DurationSeconds"), "3600");
  // The bad region argument is skipped: the role is assumed in us-east-1.
  EXPECT_NE(sts.requests().at(0).header("authorization").find("/us-east-1/sts/aws4_request"), std::string::npos);
  // A roleArn of only blanks means no role step: the source keys come back and the STS request
  // count stays 1.
  auto blank = resolve({{"source", "keys"},
                        {"keys", {{"accessKeyId", "AKIASRC"}, {"secretAccessKey", "s"}}},
                        {"role", {{"roleArn", "   "}}}});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->at("accessKeyId"), "AKIASRC");
  EXPECT_EQ(sts.requests().size(), 1u);
}

// The environment source trims the access key id, unlike typed keys. The expiration accepts
// fractional seconds and a "UTC" suffix: ".5" adds 500 ms, giving 1893456000500.
TEST_F(ResolveFixture, EnvironmentSource) {
  EXPECT_EQ(resolve({{"source", "environment"}}).error(),
            "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set in Quillmor's environment.");
  ScopedEnv env{{"AWS_ACCESS_KEY_ID", " AKIAENV "},
                {"AWS_SECRET_ACCESS_KEY", "env-secret"},
                {"AWS_CREDENTIAL_EXPIRATION", "2030-01-01T00:00:00.5UTC"},
                {"AWS_REGION", "   "},
                {"AWS_DEFAULT_REGION", "ap-south-1"}};
  auto result = resolve({{"source", "environment"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("accessKeyId"), "AKIAENV");
  EXPECT_EQ(result->at("expiration"), 1893456000500);
  // A blank AWS_REGION falls back to AWS_DEFAULT_REGION for this source, unlike the web-identity
  // path below.
  EXPECT_EQ(result->at("region"), "ap-south-1");
}

// Order tried by the instance source: web identity, which needs both a token file and a role ARN;
// then container; then IMDS.
TEST_F(ResolveFixture, InstanceSource) {
  ScopedEnv env{{"AWS_REGION", "   "}, {"AWS_DEFAULT_REGION", "ap-south-1"}, {"AWS_EC2_METADATA_DISABLED", "true"}};
  // A token file without a role ARN is ignored: the container, then IMDS.
  ScopedEnv token{{"AWS_WEB_IDENTITY_TOKEN_FILE", (home.dir / "missing").string()}};
  // No role ARN and no container variables, so IMDS is reached and refused by the variable.
  EXPECT_EQ(resolve({{"source", "instance"}}).error(), "AWS_EC2_METADATA_DISABLED is set.");
  {
    ScopedEnv role{{"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/pod"}};
    // Once a role ARN is set, an unreadable token file is an error, not a fall-through to the
    // container.
    auto unreadable = resolve({{"source", "instance"}});
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Could not read AWS_WEB_IDENTITY_TOKEN_FILE: ")) << unreadable.error();
    // The same variables now succeed. The call is unsigned, so the key id ends "@unsigned", and
    // the token is sent without its newline.
    testing::write_file(home.dir / "missing", "jwt\n");
    auto web = resolve({{"source", "instance"}});
    ASSERT_TRUE(web) << web.error();
    EXPECT_EQ(web->at("accessKeyId"), "pod@unsigned");
    EXPECT_TRUE(web->at("region").is_null());  // the blank AWS_REGION hides the default region
    EXPECT_EQ(sent(0, "WebIdentityToken"), "jwt");
  }
  // The role ARN is out of scope again. A refused full URI is reported as an error instead of
  // being skipped in favour of IMDS.
  ScopedEnv bad{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.1.2.3/creds"}};
  EXPECT_EQ(resolve({{"source", "instance"}}).error(),
            "AWS_CONTAINER_CREDENTIALS_FULL_URI must be HTTPS, or HTTP to a loopback or ECS/EKS metadata address.");
}

TEST_F(ResolveFixture, ProfileKindsAndMessages) {
  home.config(
      "[default]\nregion = eu-west-3\n"
      "[profile keys-in-config]\naws_access_key_id = AKIACFG\naws_secret_access_key = cfg-secret\nregion = us-west-2\n"
      "[profile split]\naws_access_key_id = AKIASPLIT\n"
      "[profile proc]\ncredential_process = echo '{\"AccessKeyId\":\"AKIAPROC\",\"SecretAccessKey\":\"p\"}'\n"
      "region = ca-central-1\n"
      "[profile nosource]\nrole_arn = arn:aws:iam::123456789012:role/x\n"
      "[profile odd-source]\nrole_arn = arn:aws:iam::123456789012:role/x\ncredential_source = Laptop\n"
      "[profile env-source]\nrole_arn = arn:aws:iam::123456789012:role/x\ncredential_source = Environment\n"
      "[profile ecs-source]\nrole_arn = arn:aws:iam::123456789012:role/x\ncredential_source = EcsContainer\n"
      "[profile mfa]\nrole_arn = arn:aws:iam::123456789012:role/x\nsource_profile = default\nmfa_serial = m\n");
  home.credentials(
      "[default]\naws_access_key_id = AKIADEF\naws_secret_access_key = def-secret\n"
      "[split]\naws_secret_access_key = only-secret\n"
      "[creds-only]\naws_access_key_id = AKIACO\naws_secret_access_key = s\nregion = eu-north-1\n");
  // PATH is reduced to a directory that does not exist plus /usr/bin and /bin, so the
  // credential_process echo still runs without the test depending on the caller's PATH.
  ScopedEnv path{{"PATH", (home.dir / "no-tools").string() + ":/usr/bin:/bin"}};

  // A profile name of only blanks means default, whose keys come from the credentials file and
  // whose region comes from config.
  auto blank = resolve({{"source", "profile"}, {"profile", "  "}});
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(blank->at("accessKeyId"), "AKIADEF");
  EXPECT_EQ(blank->at("region"), "eu-west-3");
  {
    // Without a profile argument, AWS_PROFILE is used after trimming.
    ScopedEnv chosen{{"AWS_PROFILE", " keys-in-config "}};
    EXPECT_EQ(resolve({{"source", "profile"}})->at("accessKeyId"), "AKIACFG");
  }
  // The region is read from the config file only, and the credentials file's region is ignored.
  EXPECT_TRUE(profile("creds-only")->at("region").is_null());
  // credential_process supplies the keys from its JSON output, while the region still comes from
  // config.
  EXPECT_EQ(profile("proc")->at("region"), "ca-central-1");

  struct Case {
    std::string name, message;
  } cases[] = {
      {"split", "AWS profile \"split\" has incomplete access keys."},
      {"nosource", "AWS profile \"nosource\" sets role_arn without source_profile or credential_source."},
      {"odd-source", "Unsupported credential_source \"Laptop\"."},
      {"env-source", "credential_source = Environment, but AWS_ACCESS_KEY_ID is not set."},
      {"ecs-source", "credential_source = EcsContainer, but no container credentials endpoint is set."},
      {"ghost", "AWS profile \"ghost\" was not found in " + (home.dir / ".aws" / "credentials").string() + " or " +
                    (home.dir / ".aws" / "config").string() + "."},
      {std::string(129, 'p'), "AWS profile name is empty or too long."},
  };
  // Each case fails before STS; the oversized name fails its name check before any lookup.
  for (const auto& c : cases) EXPECT_EQ(profile(c.name).error(), c.message);
  auto mfa = profile("mfa");
  ASSERT_FALSE(mfa);
  // mfa_serial needs the AWS CLI, and the profile is refused without any AssumeRole.
  EXPECT_TRUE(mfa.error().starts_with("AWS profile \"mfa\" needs the AWS CLI (v2) to resolve")) << mfa.error();
  EXPECT_TRUE(sts.requests().empty());
}

// A profile file that is there but cannot be read as one is named with what
// is wrong with it, not taken for a file without the profile.
TEST_F(ResolveFixture, ARefusedProfileFileSaysWhatIsWrongWithIt) {
  const std::pair<std::string, std::string> files[] = {{"config", "AWS config file"},
                                                       {"credentials", "AWS credentials file"}};
  // For each refused target and its reason, each profile file in turn is replaced by a link to it.
  // The error names the file kind, its path and the reason, and is not reported as "dev was not
  // found".
  for (const auto& [target, why] : testing::refused_files(home.dir, kAwsFileLimit)) {
    for (const auto& [name, what] : files) {
      // Written afresh, not through the link the last case left.
      for (const auto& [each, unused] : files) std::filesystem::remove(home.dir / ".aws" / each);
      home.config("[profile other]\nregion = eu-west-3\n");
      home.credentials("[other]\naws_access_key_id = AKIAOTHER\naws_secret_access_key = s\n");
      const auto path = home.dir / ".aws" / name;
      testing::link_in_place(path, target);
      // dev is in neither file, so only the refusal can explain this message.
      EXPECT_EQ(profile("dev").error(), "Could not read the " + what + " " + path.string() + ": " + why) << target;
    }
  }
}

TEST_F(ResolveFixture, RoleProfilesChainThroughTheirSources) {
  std::string config =
      "[profile base]\naws_access_key_id = AKIABASE\naws_secret_access_key = b\n"
      "[profile self]\nrole_arn = arn:aws:iam::123456789012:role/self\nsource_profile = self\n"
      "aws_access_key_id = AKIASELF\naws_secret_access_key = s\nregion = eu-west-1\n"
      "[profile loop-a]\nrole_arn = arn:aws:iam::123456789012:role/a\nsource_profile = loop-b\n"
      "[profile loop-b]\nrole_arn = arn:aws:iam::123456789012:role/b\nsource_profile = loop-a\n"
      "[profile durations]\nrole_arn = arn:aws:iam::123456789012:role/d\nsource_profile = base\n"
      "external_id = \" spaced \"\nrole_session_name = my session\n";
  const std::string durations_section = config;
  // chain-1 … chain-5 assume roles from the profile below them; chain-6 has keys.
  for (int i = 1; i <= 5; ++i)
    config += "[profile chain-" + std::to_string(i) + "]\nrole_arn = arn:aws:iam::123456789012:role/r" +
              std::to_string(i) + "\nsource_profile = chain-" + std::to_string(i + 1) + "\n";
  config += "[profile chain-6]\naws_access_key_id = AKIACHAIN\naws_secret_access_key = c\n";
  config += "[profile chain-0]\nrole_arn = arn:aws:iam::123456789012:role/r0\nsource_profile = chain-1\n";
  home.config(config);

  // A profile whose source_profile is itself uses its own keys for the one AssumeRole and is not
  // taken for a loop.
  auto self = profile("self");
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(self->at("accessKeyId"), "self@AKIASELF");
  EXPECT_EQ(self->at("region"), "eu-west-1");

  auto chain = profile("chain-1");
  ASSERT_TRUE(chain) << chain.error();
  // Each hop signs with the keys the hop below produced.
  EXPECT_EQ(chain->at("accessKeyId"), "r1@r2@r3@r4@r5@AKIACHAIN");
  // Request 0 was self's, so request 1 is r5's, signed with chain-6's static keys.
  EXPECT_EQ(signing_key(sts.requests().at(1).header("authorization")), "AKIACHAIN");
  // chain-0 adds a sixth hop and is refused as too deep. The message names chain-6, where the
  // limit was reached.
  EXPECT_EQ(profile("chain-0").error(), "AWS profile \"chain-6\": the source_profile chain is too deep or loops.");
  auto loop = profile("loop-a");
  ASSERT_FALSE(loop);
  // A loop is reported under the profile resolution started from.
  EXPECT_EQ(loop.error(), "AWS profile \"loop-a\": the source_profile chain is too deep or loops.");

  struct Duration {
    std::string text, sent;
  } durations[] = {{"43200", "43200"}, {"+900", "900"}, {"-1", "3600"}, {"1.5", "3600"}, {"99999999999", "3600"}};
  for (const auto& d : durations) {
    home.config(durations_section + "duration_seconds = " + d.text + "\n");
    auto before = sts.requests().size();
    ASSERT_TRUE(profile("durations"));
    EXPECT_EQ(sent(before, "DurationSeconds"), d.sent) << d.text;
    // The external id keeps its quotes and blanks verbatim. The session name loses its space, so
    // "my session" is sent as "mysession".
    EXPECT_EQ(sent(before, "ExternalId"), "\" spaced \"");
    EXPECT_EQ(sent(before, "RoleSessionName"), "mysession");
  }
}

TEST_F(ResolveFixture, ProfileRoleThenArgumentRole) {
  home.config(
      "[profile base]\naws_access_key_id = AKIABASE\naws_secret_access_key = b\n"
      "[profile first]\nrole_arn = arn:aws:iam::123456789012:role/first\nsource_profile = base\nregion = eu-west-2\n");
  auto result = resolve({{"source", "profile"},
                         {"profile", "first"},
                         {"role", {{"roleArn", "arn:aws:iam::123456789012:role/second"}}}});
  ASSERT_TRUE(result) << result.error();
  // The profile's role is assumed first, then the argument's role is signed with its keys, giving
  // "second@first@AKIABASE".
  EXPECT_EQ(result->at("accessKeyId"), "second@first@AKIABASE");
  EXPECT_EQ(result->at("region"), "eu-west-2");
  // The second AssumeRole, request 1, is signed in the profile's region rather than us-east-1.
  EXPECT_NE(sts.requests().at(1).header("authorization").find("/eu-west-2/sts/"), std::string::npos);
}

}  // namespace
}  // namespace quillmor::cloud
