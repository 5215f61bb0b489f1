// The AWS config and credentials files: the INI reader, profile sections and
// kinds, name checks, file locations and the aws_list_profiles command.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/harness.h"
#include "cloud/aws_file_read.h"
#include "cloud/aws_ini.h"
#include "cloud/aws_profiles.h"
#include "cloud/aws_test_support.h"

namespace quillmor::cloud {
namespace {

using testing::AwsHome;
using testing::ScopedEnv;

TEST(AwsIni, ReadsSectionsKeysCommentsAndNestedBlocks) {
  // Shown here: lines before any header are dropped; CRLF is accepted; an inline "#" stays in the
  // value; "#" and ";" lines are comments even when indented; the last assignment of a key wins;
  // quotes are kept; and a repeated header adds to the same section.
  AwsIniFile ini = parse_aws_ini_text(
      "ignored = before any section\n"
      "[profile a]\r\n"
      "  region = eu-west-1 # kept with the value\n"
      "# comment = no\n"
      "   ; comment = no\n"
      "s3 =\n"
      "  max_concurrent_requests = 20\n"
      "\tsignature_version = s3v4\n"
      "output = json\n"
      "  indented = after an ordinary key\n"
      "no equals sign here\n"
      "key = first\n"
      "key = second\n"
      "quoted = \"a;b\"\n"
      "[ profile b ]\n"
      "[]\n"
      "[profile a]\n"
      "more = yes\n"
      "nested =\n"
      "[profile c]\n"
      "  ends = the block\n").value();
  const AwsIniSection* a = ini.section("profile a");
  ASSERT_TRUE(a);
  // The "#" text is part of the value, not a comment.
  EXPECT_EQ(a->at("region"), "eu-west-1 # kept with the value");
  // A key with an empty value followed by indented lines is a nested block. Neither the key nor
  // its sub-keys become keys of the section.
  EXPECT_FALSE(a->contains("s3"));
  EXPECT_FALSE(a->contains("max_concurrent_requests"));
  EXPECT_FALSE(a->contains("signature_version"));
  // A line indented deeper than the key line above continues its value.
  EXPECT_EQ(a->at("output"), "json\nindented = after an ordinary key");
  EXPECT_FALSE(a->contains("indented"));
  EXPECT_EQ(a->at("key"), "second");
  EXPECT_EQ(a->at("quoted"), "\"a;b\"");
  // The second [profile a] block adds to the first: region from the first block and more from the
  // second are both present.
  EXPECT_EQ(a->at("more"), "yes");
  EXPECT_FALSE(a->contains("ignored"));
  EXPECT_FALSE(a->contains("# comment"));
  // A section is named as written inside its brackets.
  ASSERT_TRUE(ini.section(" profile b "));
  // " profile b " is directly followed by another header, so it exists but holds no keys.
  EXPECT_TRUE(ini.section(" profile b ")->empty());
  EXPECT_FALSE(ini.section("profile b"));
  // "[]" creates a section whose name is empty.
  EXPECT_TRUE(ini.section(""));
  // A header ends a nested block.
  EXPECT_EQ(ini.section("profile c")->at("ends"), "the block");
}

// A missing file and a file that is not UTF-8 both read as zero sections instead of an error.
TEST(AwsIni, MissingOrNonUtf8FilesReadEmpty) {
  AwsHome home;
  EXPECT_TRUE(parse_aws_ini(home.dir / "nope").value().sections.empty());
  testing::write_file(home.dir / "latin1", "[default]\nregion = caf\xe9\n");
  // The file contains a Latin-1 byte, so it is not valid UTF-8.
  EXPECT_TRUE(parse_aws_ini(home.dir / "latin1").value().sections.empty());
}

// read_file_bytes reads a regular file of up to exactly kAwsFileLimit bytes and refuses one byte
// more. FIFOs and devices are refused before any read, and a directory gives the operating
// system's error.
TEST(AwsFiles, OnlyRegularFilesUpToTheLimitAreRead) {
  AwsHome home;
  ASSERT_EQ(::mkfifo((home.dir / "fifo").c_str(), 0600), 0);
  auto sized = [&](const char* name, std::size_t size) {
    std::filesystem::path path = home.dir / name;
    testing::write_file(path, "");
    std::filesystem::resize_file(path, size);  // sparse: nothing is written
    return path;
  };
  struct Case {
    std::filesystem::path path;
    std::expected<std::size_t, std::string> read;  // the size read, or the error text
  };
  // The at-limit file must come back with all kAwsFileLimit bytes, so the limit is inclusive.
  const std::vector<Case> cases = {
      {sized("at-limit", kAwsFileLimit), kAwsFileLimit},
      {sized("over-limit", kAwsFileLimit + 1), std::unexpected("the file is larger than 16 MiB")},
      {home.dir / "fifo", std::unexpected("not a regular file")},  // would wait for a writer
      {"/dev/zero", std::unexpected("not a regular file")},        // never ends
      {home.dir, std::unexpected("Is a directory (os error 21)")},
  };
  for (const auto& c : cases) {
    auto read = read_file_bytes(c.path);
    // Each case holds either the expected size or the expected message, and is checked against
    // whichever it has.
    if (c.read) {
      ASSERT_TRUE(read) << c.path << ": " << read.error();
      EXPECT_EQ(read->size(), *c.read) << c.path;
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error(), c.read.error()) << c.path;
    }
  }
  // The profile files read as empty then, without blocking.
  EXPECT_TRUE(parse_aws_ini(home.dir / "fifo").value().sections.empty());
  EXPECT_TRUE(parse_aws_ini("/dev/zero").value().sections.empty());
}

// Which profile a config section is for, as botocore reads the header
// (checked against botocore's configloader on this machine).
TEST(AwsProfiles, ConfigSectionsNameProfilesAsBotocoreReadsThem) {
  // In the accepted cases, "profile" is followed by whitespace and one shell-like word, where
  // quotes and backslashes group and escape. A first word that merely starts with "profile" still
  // yields the next word. A leading blank, two words, a lone "profile", an open quote, a trailing
  // backslash or another section type gives no profile.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"profile a", "a"},          {"profile\ta", "a"},        {"profile  a", "a"},
      {"profile \"a b\"", "a b"},  {"profile 'x y'", "x y"},   {"profile a\\ b", "a b"},
      {"profile \"a\\\"b\"", "a\"b"}, {"profilex b", "b"},      {"default", "default"},
      {" profile a", std::nullopt}, {"profile a b", std::nullopt}, {"profile", std::nullopt},
      {"profile \"a", std::nullopt}, {"profile a\\", std::nullopt}, {"sso-session a", std::nullopt},
  };
  for (const auto& [section, profile] : cases) EXPECT_EQ(profile_of_config_section(section), profile) << section;
}

// With both [default] and [profile default], the profile form wins. A bare [x] names no profile in
// the config file.
TEST(AwsProfiles, ProfileSectionPrefersTheProfileForm) {
  AwsIniFile ini = parse_aws_ini_text("[default]\nregion = a\n[profile default]\nregion = b\n[x]\nregion = c\n").value();
  EXPECT_EQ(config_profile_section(ini, "default")->at("region"), "b");
  EXPECT_EQ(config_profile_section(ini, "x"), nullptr);
  // A bare [default] is used when there is no [profile default].
  AwsIniFile only_default = parse_aws_ini_text("[default]\nregion = a\n").value();
  EXPECT_EQ(config_profile_section(only_default, "default")->at("region"), "a");
}

// The cases fix an order: role_arn in either file wins over static keys, static keys win over SSO
// settings, SSO settings win over credential_process, and anything else is "other".
TEST(AwsProfiles, KindsByTheKeysSet) {
  struct Case {
    std::string config, credentials, kind;
  } cases[] = {
      {"role_arn = r", "", "role"},
      {"aws_access_key_id = k", "role_arn = r", "role"},
      {"sso_start_url = u", "aws_access_key_id = k", "static"},
      {"aws_access_key_id = k", "", "static"},
      {"sso_session = s\ncredential_process = p", "", "sso"},
      {"sso_start_url = u", "", "sso"},
      {"credential_process = p", "", "process"},
      {"", "credential_process = p", "process"},
      {"region = eu-west-1", "", "other"},
      {"sso_session = s", "credential_process = p", "sso"},
  };
  for (const auto& c : cases) {
    // Each case's text goes into a section named s in its own file.
    auto config = parse_aws_ini_text("[s]\n" + c.config + "\n").value();
    auto credentials = parse_aws_ini_text("[s]\n" + c.credentials + "\n").value();
    EXPECT_EQ(profile_kind(config.section("s"), credentials.section("s")), c.kind) << c.config << " / " << c.credentials;
  }
  // With neither section present the kind is "other".
  EXPECT_EQ(profile_kind(nullptr, nullptr), "other");
}

TEST(AwsProfiles, NameChecks) {
  // Non-ASCII letters are allowed, and 128 characters is the longest name accepted.
  EXPECT_TRUE(validate_profile_name("dev-äöü_1.x"));
  EXPECT_TRUE(validate_profile_name(std::string(128, 'a')));
  for (const std::string& name : {std::string(), std::string(129, 'a')})
    EXPECT_EQ(validate_profile_name(name).error(), "AWS profile name is empty or too long.");
  // Square brackets, a tab, NUL and the two-byte c1 sample are each refused with the same message.
  for (const std::string& name : {std::string("a[b"), std::string("a]"), std::string("tab\tname"), "nul" + std::string(1, '\0'), std::string("c1\xc2\x85")})
    EXPECT_EQ(validate_profile_name(name).error(), "AWS profile name contains unexpected characters.") << name;
}

// The defaults lie under home.dir/.aws. A blank AWS_CONFIG_FILE is ignored, while
// AWS_SHARED_CREDENTIALS_FILE is trimmed and its "~" expanded against the home directory.
TEST(AwsProfiles, FileLocationsFromHomeAndVariables) {
  AwsHome home;
  auto paths = aws_config_paths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->config_file, home.dir / ".aws" / "config");
  EXPECT_EQ(paths->credentials_file, home.dir / ".aws" / "credentials");
  EXPECT_EQ(paths->sso_cache_dir, home.dir / ".aws" / "sso" / "cache");
  {
    ScopedEnv env{{"AWS_CONFIG_FILE", "  \t "}, {"AWS_SHARED_CREDENTIALS_FILE", " ~/elsewhere/creds "}};
    paths = aws_config_paths();
    EXPECT_EQ(paths->config_file, home.dir / ".aws" / "config");
    EXPECT_EQ(paths->credentials_file, home.dir / "elsewhere" / "creds");
  }
  {
    // Without HOME the call fails even though both file variables give absolute paths, so a home
    // directory is required first.
    ScopedEnv env{{"HOME", std::nullopt}, {"AWS_CONFIG_FILE", "/c"}, {"AWS_SHARED_CREDENTIALS_FILE", "/k"}};
    EXPECT_EQ(aws_config_paths().error(), "Could not locate the home directory to read AWS profiles.");
  }
  {
    // An empty HOME counts as no home, and USERPROFILE is then not consulted, so "~" stays
    // unexpanded.
    ScopedEnv env{{"HOME", ""}, {"USERPROFILE", home.dir.string()}};
    EXPECT_FALSE(home_dir());
    EXPECT_EQ(expand_tilde("~/x"), std::filesystem::path("~/x"));
  }
  {
    // Only when HOME is absent does USERPROFILE serve as the home directory.
    ScopedEnv env{{"HOME", std::nullopt}, {"USERPROFILE", home.dir.string()}};
    EXPECT_EQ(home_dir(), home.dir);
  }
}

// Names sort by byte, so "Upper" comes before "default". The two default sections give one entry
// with the profile form's region. sso-session sections are not listed. The "region" key is left
// out when unset, and an inline comment stays part of the region.
TEST(AwsListProfiles, CommandListsSortedUniqueProfilesWithKindAndRegion) {
  AwsHome home;
  app::Harness harness;
  auto empty = harness.call("aws_list_profiles");
  ASSERT_TRUE(empty.ok()) << empty.error_message();
  EXPECT_EQ(empty.json_text, "[]");

  home.config(
      "[default]\nregion = us-west-1\n"
      "[profile default]\nregion = eu-central-1\n"
      "[profile sso]\nsso_session = corp\nsso_account_id = 1\n"
      "[sso-session corp]\nsso_region = eu-west-1\n"
      "[profile  spaced]\nregion = ap-south-1\n"
      "[profile Upper]\nregion = us-east-2\n"
      "[profile upper]\ncredential_process = /bin/true\n"
      "[profile only-region]\nregion = eu-north-1 # note\n");
  // The credentials file adds kinds: default becomes static, and spaced, named "profile  spaced"
  // in config, becomes role while keeping its region from config.
  home.credentials("[default]\naws_access_key_id = A\naws_secret_access_key = S\n[spaced]\nrole_arn = x\n");
  auto listed = harness.call("aws_list_profiles");
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  EXPECT_EQ(listed.json_text,
            R"([{"name":"Upper","kind":"other","region":"us-east-2"},)"
            R"({"name":"default","kind":"static","region":"eu-central-1"},)"
            R"({"name":"only-region","kind":"other","region":"eu-north-1 # note"},)"
            R"({"name":"spaced","kind":"role","region":"ap-south-1"},)"
            R"({"name":"sso","kind":"sso"},)"
            R"({"name":"upper","kind":"process"}])");
}

TEST(AwsListProfiles, CommandFailsWithoutHome) {
  // With neither variable set, no home directory can be found and the command fails.
  ScopedEnv env{{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}};
  app::Harness harness;
  auto reply = harness.call("aws_list_profiles");
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.error_message(), "Could not locate the home directory to read AWS profiles.");
}

}  // namespace
}  // namespace quillmor::cloud
