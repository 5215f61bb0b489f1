#pragma once
// Credentials printed by another program: a profile's credential_process
// command, run through the system shell /bin/sh (never an "sh" found on the
// search path), and the AWS command-line tool (v2) asked to export a profile
// the program cannot resolve by itself. Both print one JSON document in the
// credential-process format. Each child runs in a process group of its own
// and gets a generous time limit for its whole run, reading its output and
// waiting for its end (a helper may wait for a person to sign in or enter a
// code); past it the whole group is killed and the call fails with a
// message that names the profile and the limit. At most 1 MiB of standard
// output is taken: the group is killed as soon as the child prints more.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cloud/aws_resolved_credentials.h"

namespace quillmor::cloud {

// How long a credential program may run.
inline constexpr std::chrono::milliseconds kCredentialProcessTimeout = std::chrono::minutes(5);

// Why a captured command gave no output.
struct CommandFailure {
  // The system's error text, the trimmed standard error (first 500
  // characters) or "exited with exit status: N".
  std::string text;
  bool timed_out = false;  // ran past the limit; its process group was killed
};

// The child's standard output when it exits with 0 within `limit`.
std::expected<std::string, CommandFailure> run_captured_command(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                std::chrono::milliseconds limit);
std::expected<ResolvedAwsCredentials, std::string> run_credential_process(
    const std::string& profile, const std::string& command, const std::optional<std::string>& region,
    std::chrono::milliseconds limit = kCredentialProcessTimeout);
std::expected<ResolvedAwsCredentials, std::string> aws_cli_export_credentials(
    const std::string& profile, const std::optional<std::string>& region,
    std::chrono::milliseconds limit = kCredentialProcessTimeout);
// "5 minutes", "1 second": the limit as a message names it.
std::string describe_time_limit(std::chrono::milliseconds limit);
std::expected<ResolvedAwsCredentials, std::string> read_process_credentials(const std::string& output,
                                                                            const std::optional<std::string>& region);

}  // namespace quillmor::cloud
