#pragma once
// A child process started with pipes, as the server children need it: the
// program and its arguments, an environment built from the application's own
// with variables set or removed, an optional working folder, standard input
// from the null device, standard output and standard error piped, and
// optionally a new process group led by the child. The child starts with the
// default SIGPIPE disposition (the application itself ignores SIGPIPE) and
// holds no descriptor but its standard streams. Every child of the program
// is started here.
//
// A ChildProcess is owned by one holder at a time; its pipe ends can be taken
// out (the reader threads take them) and it remembers whether it was reaped.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmor::runtime {

// How a reaped child ended.
struct ExitStatus {
  bool signalled = false;
  int code = 0;  // the exit code, or the signal number when signalled

  bool success() const { return !signalled && code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)" when a signal ended the child.
  std::string describe() const;
  // The exit code, or the same signal text as describe().
  std::string code_or_signal() const;
};

struct ChildCommand {
  std::string program;  // a path, or a bare name looked up through PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Changes to the application's own environment, applied in order; a value
  // of none removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool new_process_group = false;
  bool pipe_stdout = true;
  bool pipe_stderr = true;

  void set_env(std::string name, std::string value) { env.emplace_back(std::move(name), std::move(value)); }
  void remove_env(std::string name) { env.emplace_back(std::move(name), std::nullopt); }
  // Whether the command sets `name` itself (to a value, not by removal).
  bool sets_env(const std::string& name) const;
};

class ChildProcess {
 public:
  // Starts the command; the error is the system's text.
  static std::expected<ChildProcess, std::string> spawn(const ChildCommand& command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // closes the pipe ends it still holds; never kills or waits

  pid_t pid() const { return pid_; }
  // Once reaped, how it ended.
  const std::optional<ExitStatus>& status() const { return status_; }

  // A non-blocking wait: none while it runs; its status once it ended.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Waits until the child ends (its standard input is the null device, so
  // there is no pipe end to close first).
  std::expected<ExitStatus, std::string> wait();
  // Sends `signal` to the child unless it was already reaped.
  std::expected<void, std::string> kill(int signal);

  // The parent's pipe ends; -1 once taken or closed.
  int take_stdout() { return std::exchange(stdout_fd_, -1); }
  int take_stderr() { return std::exchange(stderr_fd_, -1); }
  bool holds_stdout() const { return stdout_fd_ >= 0; }
  bool holds_stderr() const { return stderr_fd_ >= 0; }
  // Closes whichever pipe ends it still holds.
  void close_pipes();

 private:
  ChildProcess(pid_t pid, int stdout_fd, int stderr_fd) : pid_(pid), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace quillmor::runtime
