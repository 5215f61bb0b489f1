#pragma once
// Credentials printed by another program: a profile's credential_process
// command, run through the system shell /bin/sh (never an "sh" found on the
// search path), and the AWS command-line tool (v2) asked to export a profile
// the program cannot resolve by itself. Both print one JSON document in the
// credential-process format. There is no time limit: the command's blocking
// thread waits for the child.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cloud/aws_basics.h"

namespace quillmor::cloud {

// The child's standard output when it exits with 0; otherwise its trimmed
// standard error (first 500 characters) or "exited with exit status: N".
std::expected<std::string, std::string> run_captured_command(const std::string& program,
                                                             const std::vector<std::string>& args);
std::expected<ResolvedAwsCredentials, std::string> run_credential_process(const std::string& command,
                                                                          const std::optional<std::string>& region);
std::expected<ResolvedAwsCredentials, std::string> aws_cli_export_credentials(const std::string& profile,
                                                                              const std::optional<std::string>& region);
std::expected<ResolvedAwsCredentials, std::string> read_process_credentials(const std::string& output,
                                                                            const std::optional<std::string>& region);

}  // namespace quillmor::cloud
