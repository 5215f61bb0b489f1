// credential_process commands and the AWS command-line fallback, run as real
// children through /bin/sh.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "cloud/aws_credential_process.h"
#include "cloud/aws_test_support.h"

namespace quillmor::cloud {
namespace {

using testing::AwsHome;
using testing::ScopedEnv;

TEST(CredentialProcess, OutputsAndFailures) {
  // Every failing run's message must start with one of these two prefixes.
  const std::string invalid = "The credential process returned invalid JSON: ";
  const std::string failed = "The profile's credential_process failed: ";
  struct Case {
    std::string command;
    std::string message_start;  // empty: credentials expected
  } cases[] = {
      // Shell syntax works, and a successful child's standard error is ignored.
      {R"(K=AKIAPROC; printf '{"Version":1,"AccessKeyId":"%s","SecretAccessKey":"s"}' "$K" | cat; echo noise >&2)", ""},
      {"echo '  {\"AccessKeyId\":\"a\",\"SecretAccessKey\":\"s\"}  '", ""},
      {"exit 1", failed + "exited with exit status: 1"},
      {"printf '\\n\\n  bad credentials  \\n' >&2; exit 3", failed + "bad credentials"},
      {"kill -9 $$", failed + "exited with signal: 9"},
      {"true", invalid},
      {"echo '{\"AccessKeyId\":\"a\"}'", invalid},
      {"echo '{\"AccessKeyId\":\"a\",\"SecretAccessKey\":\"s\"} extra'", invalid},
      {"echo '{\"AccessKeyId\":1,\"SecretAccessKey\":\"s\"}'", invalid},
  };
  // Exit status, signal and trimmed standard error each show up in the failure message. Empty
  // output, a missing secret, text after the JSON and a wrongly typed field all count as invalid
  // JSON.
  for (const auto& c : cases) {
    auto result = run_credential_process("p", c.command, "eu-west-1");
    if (c.message_start.empty()) {
      ASSERT_TRUE(result) << c.command << ": " << result.error();
      // The region passed in ends up on the credentials.
      EXPECT_EQ(result->region, "eu-west-1");
    } else {
      ASSERT_FALSE(result) << c.command;
      EXPECT_TRUE(result.error().starts_with(c.message_start)) << c.command << ": " << result.error();
    }
  }
  // 2000 characters on standard error are cut to the first 500. With 600 two-byte "é", the 500
  // kept characters are 1000 bytes.
  EXPECT_EQ(run_credential_process("p", "printf 'x%.0s' $(seq 2000) >&2; exit 1", {}).error(),
            failed + std::string(500, 'x'));
  // Characters, not bytes.
  EXPECT_EQ(run_credential_process("p", "printf 'é%.0s' $(seq 600) >&2; exit 1", {}).error().size(),
            failed.size() + 1000);
}

// Whether the process whose id `pid_file` holds ends within a few seconds:
// dead, or a zombie that nobody has reaped yet.
bool ends_soon(const std::filesystem::path& pid_file) {
  pid_t pid = std::stoi(testing::read_file(pid_file));
  auto ended = [&] {
    // A non-zero return means the process can no longer be signalled, so it counts as ended.
    if (::kill(pid, 0) != 0) return true;
    std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows ") " after the command name; rfind finds the last ')' so that a
    // name containing ')' still works, as in "42 (sleep) Z …".
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
  };
  // Up to 200 checks 10 ms apart, about 2 seconds in all.
  for (int i = 0; i < 200; ++i) {
    if (ended()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(CredentialProcess, ARunPastTheLimitIsStoppedWithWhatItStarted) {
  using namespace std::chrono_literals;
  AwsHome home;
  auto pid_file = home.dir / "pid";
  struct Case {
    std::string then;
    std::chrono::milliseconds limit;
    std::string message;
  } cases[] = {
      {"sleep 60", 1s, "The credential_process of AWS profile \"slow\" did not finish within 1 second and was stopped."},
      // Printing without end is stopped once past the cap, long before the limit.
      {"cat /dev/zero", 60s, "The profile's credential_process failed: printed more than 1 MiB"},
  };
  for (const auto& c : cases) {
    // The child goes on, and so does a process it started in the background.
    auto result =
        run_credential_process("slow", "sleep 60 & echo $! > '" + pid_file.string() + "'; " + c.then, {}, c.limit);
    ASSERT_FALSE(result) << c.then;
    // A timeout names the profile and the limit ("1 second"); the output cap instead uses the
    // failed prefix with "printed more than 1 MiB".
    EXPECT_EQ(result.error(), c.message);
    EXPECT_TRUE(ends_soon(pid_file)) << c.then;
  }

  // The AWS command-line tool gets the same limit.
  testing::write_file(home.dir / "bin" / "aws", "#!/bin/sh\nsleep 60\n");
  std::filesystem::permissions(home.dir / "bin" / "aws", std::filesystem::perms::owner_all);
  // Puts home.dir/bin ahead of the system folders so that the "aws" script written above is found
  // first.
  ScopedEnv env{{"PATH", (home.dir / "bin").string() + ":/usr/bin:/bin"}};
  // A limit that is not whole seconds is written in milliseconds, such as "1500 milliseconds",
  // while the default limit reads "5 minutes".
  EXPECT_EQ(aws_cli_export_credentials("mfa", {}, 1500ms).error(),
            "AWS profile \"mfa\" needs the AWS CLI (v2) to resolve, and `aws configure export-credentials` failed: "
            "did not finish within 1500 milliseconds and was stopped");
  EXPECT_EQ(describe_time_limit(kCredentialProcessTimeout), "5 minutes");
}

TEST(CredentialProcess, TheLimitCoversAChildThatClosedItsOutput) {
  using namespace std::chrono_literals;
  AwsHome home;
  auto pid_file = home.dir / "pid";
  // Both pipes close at once; the child and what it started go on running.
  auto result = run_credential_process("quiet",
                                       "sleep 10 >/dev/null 2>&1 & echo $! > '" + pid_file.string() +
                                           "'; exec >/dev/null 2>&1; sleep 10",
                                       {}, 1s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The credential_process of AWS profile \"quiet\" did not finish within 1 second and was stopped.");
  EXPECT_TRUE(ends_soon(pid_file));
}

TEST(CredentialProcess, OutputIsCapped) {
  // 2,000,000 bytes is past 1 MiB (1,048,576 bytes).
  EXPECT_EQ(run_credential_process("big", "head -c 2000000 /dev/zero", {}).error(),
            "The profile's credential_process failed: printed more than 1 MiB");
}

TEST(CredentialProcess, RecordFields) {
  auto full = read_process_credentials(
      R"({"AccessKeyId":"a","SecretAccessKey":"s","SessionToken":"","Expiration":"2030-01-02T03:04:05UTC"})", {});
  ASSERT_TRUE(full) << full.error();
  // An empty SessionToken counts as absent.
  EXPECT_FALSE(full->session_token);
  EXPECT_EQ(full->expiration_ms, 1893553445000);
  // An empty region argument leaves region unset.
  EXPECT_FALSE(full->region);
  // The array form is positional: key id, secret, token, then expiration, with null meaning none.
  auto array = read_process_credentials(R"(["a","s","t",null])", {});
  ASSERT_TRUE(array);
  EXPECT_EQ(array->session_token, "t");
  EXPECT_FALSE(array->expiration_ms);
  // A repeated field name is rejected.
  EXPECT_FALSE(read_process_credentials(R"({"AccessKeyId":"a","AccessKeyId":"b","SecretAccessKey":"s"})", {}));
}

TEST(CredentialProcess, ShellIsTheSystemOne) {
  // An "sh" early on the search path is never the one that runs.
  AwsHome home;
  // If a PATH lookup of "sh" were used, this script would answer with FAKE.
  testing::write_file(home.dir / "bin" / "sh", "#!/bin/sh\necho '{\"AccessKeyId\":\"FAKE\",\"SecretAccessKey\":\"x\"}'\n");
  std::filesystem::permissions(home.dir / "bin" / "sh", std::filesystem::perms::owner_all);
  ScopedEnv env{{"PATH", (home.dir / "bin").string() + ":/usr/bin:/bin"}};
  auto result = run_credential_process("p", R"(echo '{"AccessKeyId":"REAL","SecretAccessKey":"s"}')", {});
  ASSERT_TRUE(result) << result.error();
  // REAL shows that the command ran through the system shell rather than the script above.
  EXPECT_EQ(result->access_key_id, "REAL");
}

TEST(AwsCliFallback, AsksTheToolToExportTheProfile) {
  AwsHome home;
  const std::string prefix = "AWS profile \"p\" needs the AWS CLI (v2) to resolve, and `aws configure export-credentials` failed: ";
  {
    // PATH names a folder with no "aws" in it, so starting the tool fails with the operating
    // system's not-found error.
    ScopedEnv env{{"PATH", (home.dir / "empty").string()}};
    auto missing = aws_cli_export_credentials("p", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), prefix + "No such file or directory (os error 2)");
  }
  // A stand-in "aws" that prints its arguments back as the secret.
  testing::write_file(home.dir / "bin" / "aws",
                      "#!/bin/sh\nprintf '{\"AccessKeyId\":\"CLI\",\"SecretAccessKey\":\"%s\"}' \"$*\"\n");
  std::filesystem::permissions(home.dir / "bin" / "aws", std::filesystem::perms::owner_all);
  ScopedEnv env{{"PATH", (home.dir / "bin").string() + ":/usr/bin:/bin"}};
  auto exported = aws_cli_export_credentials("p", "us-west-2");
  ASSERT_TRUE(exported) << exported.error();
  // The echoed secret shows the exact arguments the tool receives.
  EXPECT_EQ(exported->secret_access_key, "configure export-credentials --profile p --format process");
  // The region given to the call is set on the exported credentials.
  EXPECT_EQ(exported->region, "us-west-2");
}

}  // namespace
}  // namespace quillmor::cloud
