#include "cloud/aws_credential_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <variant>

#include "cloud/aws_json_reader.h"
#include "cloud/aws_times.h"
#include "core/file_descriptor.h"
#include "core/os_error.h"
#include "core/secret_redaction.h"
#include "core/text.h"
#include "runtime/child_process.h"

namespace quillmor::cloud {

namespace {
constexpr std::size_t kStderrCharacters = 500;

// Output kept of a child: the credentials document is a few hundred bytes,
// and a failure quotes the first 500 characters of standard error.
constexpr std::size_t kStdoutLimit = 1 << 20;
constexpr std::size_t kStderrLimit = 64 << 10;

struct Output {
  std::string out, err;
};

enum class Drained { Ended, TimedOut, OutputTooLarge };

// Reads both pipes to their end at once, so that a child filling one of
// them never waits on the other; standard error past its limit is read and
// dropped. Stops as soon as `deadline` comes or standard output passes its
// limit: a child that prints without end would otherwise be read until the
// deadline.
std::expected<Drained, std::string> drain(int out_fd, int err_fd, Output& output,
                                          std::chrono::steady_clock::time_point deadline) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  const std::size_t limits[2] = {kStdoutLimit, kStderrLimit};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Drained::TimedOut;
    int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::os_error_text(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::size_t room = limits[i] - std::min(limits[i], sinks[i]->size());
      sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(got)));
      if (i == 0 && static_cast<std::size_t>(got) > room) return Drained::OutputTooLarge;
    }
  }
  return Drained::Ended;
}

// How a run ended: the child's exit status, or why it was cut short.
using RunEnd = std::variant<runtime::ExitStatus, Drained>;

// Reads the child's output to its end and waits for the child to end, all
// before `deadline`. A child that closed its output may still run, so the
// wait is bounded too.
std::expected<RunEnd, std::string> run_until(runtime::ChildProcess& child,
                                             std::chrono::steady_clock::time_point deadline, Output& output) {
  core::FileDescriptor out(child.take_stdout()), err(child.take_stderr());
  auto drained = drain(out.get(), err.get(), output, deadline);
  if (!drained) return std::unexpected(drained.error());
  if (*drained != Drained::Ended) return *drained;
  core::FileDescriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  while (true) {
    auto status = child.try_wait();
    if (!status) return std::unexpected(status.error());
    if (*status) return **status;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Drained::TimedOut;
    // Without a process descriptor (an older kernel), look again shortly.
    struct pollfd fd = {exited.get(), POLLIN, 0};
    int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), exited.get() >= 0 ? 60'000 : 20));
    if (::poll(&fd, exited.get() >= 0 ? 1 : 0, timeout) < 0 && errno != EINTR)
      return std::unexpected(core::os_error_text(errno));
  }
}

// The first `count` characters of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}
}  // namespace

std::string describe_time_limit(std::chrono::milliseconds limit) {
  auto count = [](std::int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (limit.count() % 60'000 == 0) return count(limit.count() / 60'000, "minute");
  if (limit.count() % 1'000 == 0) return count(limit.count() / 1'000, "second");
  return count(limit.count(), "millisecond");
}

std::expected<std::string, CommandFailure> run_captured_command(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                std::chrono::milliseconds limit) {
  runtime::ChildCommand command;
  command.program = program;
  command.args = args;
  // Its own group, so that what it started ends with it.
  command.new_process_group = true;
  auto child = runtime::ChildProcess::spawn(command);
  if (!child) return std::unexpected(CommandFailure{child.error()});
  Output output;
  // One limit for the whole run: reading its output and waiting for its end.
  auto ended = run_until(*child, std::chrono::steady_clock::now() + limit, output);
  if (!ended || std::holds_alternative<Drained>(*ended)) {
    // What it started goes with it.
    ::kill(-child->pid(), SIGKILL);
    (void)child->wait();
    if (!ended) return std::unexpected(CommandFailure{ended.error()});
    if (std::get<Drained>(*ended) == Drained::OutputTooLarge)
      return std::unexpected(CommandFailure{"printed more than 1 MiB"});
    return std::unexpected(CommandFailure{"did not finish within " + describe_time_limit(limit), true});
  }
  const runtime::ExitStatus& status = std::get<runtime::ExitStatus>(*ended);
  if (status.success()) return std::move(output.out);
  std::string message = core::redact_credentials(core::trim_white_space(core::utf8_lossy(output.err)));
  if (!message.empty()) return std::unexpected(CommandFailure{first_characters(message, kStderrCharacters)});
  return std::unexpected(CommandFailure{"exited with " + status.describe()});
}

std::expected<ResolvedAwsCredentials, std::string> read_process_credentials(const std::string& output,
                                                                            const std::optional<std::string>& region) {
  auto parsed = [&]() -> std::expected<ResolvedAwsCredentials, std::string> {
    auto json = AwsJsonRecord::parse(output);
    if (!json) return std::unexpected(json.error());
    AwsJsonRecord record(*json, {"AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"});
    ResolvedAwsCredentials credentials;
    credentials.access_key_id = record.text("AccessKeyId");
    credentials.secret_access_key = record.text("SecretAccessKey");
    credentials.session_token = record.optional_text("SessionToken");
    auto expiration = record.optional_text("Expiration");
    if (credentials.session_token && credentials.session_token->empty()) credentials.session_token.reset();
    if (expiration) credentials.expiration_ms = parse_rfc3339_ms(*expiration);
    credentials.region = region;
    return record.finish(std::move(credentials));
  }();
  if (!parsed) return std::unexpected("The credential process returned invalid JSON: " + parsed.error());
  return parsed;
}

std::expected<ResolvedAwsCredentials, std::string> run_credential_process(const std::string& profile,
                                                                          const std::string& command,
                                                                          const std::optional<std::string>& region,
                                                                          std::chrono::milliseconds limit) {
  auto output = run_captured_command("/bin/sh", {"-c", command}, limit);
  if (!output && output.error().timed_out)
    return std::unexpected("The credential_process of AWS profile \"" + profile + "\" did not finish within " +
                           describe_time_limit(limit) + " and was stopped.");
  if (!output) return std::unexpected("The profile's credential_process failed: " + output.error().text);
  return read_process_credentials(*output, region);
}

std::expected<ResolvedAwsCredentials, std::string> aws_cli_export_credentials(const std::string& profile,
                                                                              const std::optional<std::string>& region,
                                                                              std::chrono::milliseconds limit) {
  auto output =
      run_captured_command("aws", {"configure", "export-credentials", "--profile", profile, "--format", "process"}, limit);
  if (!output)
    return std::unexpected("AWS profile \"" + profile +
                           "\" needs the AWS CLI (v2) to resolve, and `aws configure export-credentials` failed: " +
                           output.error().text + (output.error().timed_out ? " and was stopped" : ""));
  return read_process_credentials(*output, region);
}

}  // namespace quillmor::cloud
