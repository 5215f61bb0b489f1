/*
 * Starts child programs with posix_spawn and tracks them until they are reaped. spawn builds the
 * file actions (standard input from /dev/null, optional pipes for standard output and error, an
 * optional working directory, every higher descriptor closed) and the attributes (SIGPIPE back to
 * default, nothing blocked, an optional new process group), then the argument and environment
 * arrays. It hands the read ends of the pipes to the ChildProcess it returns. try_wait and wait
 * keep the first status in status_, which later waits and kill rely on instead of the pid. A move
 * passes the pid and descriptors over and leaves -1 behind.
 */
#include "runtime/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/os_error.h"

extern char** environ;

namespace quillmor::runtime {

namespace {

// sigabbrev_np gives the name without its prefix, or null for a number it does not know; signal 15
// gives "SIGTERM".
std::string signal_name(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return "unknown signal";
}

// waitpid is called without WUNTRACED, so a reaped status has either ended by a signal or exited.
ExitStatus status_of(int raw) {
  if (WIFSIGNALED(raw)) return {true, WTERMSIG(raw)};
  return {false, WEXITSTATUS(raw)};
}

// The application's environment with the command's changes, as NAME=value.
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // Entries without "=" or with an empty name are skipped; for a name listed twice, the first
    // value wins and keeps its place.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(text.substr(0, eq));
    if (values.emplace(name, std::string(text.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& [name, value] : command.env) {
    if (value) {
      // insert_or_assign reports a new name only, so an overridden variable keeps its place and a
      // new one is appended. An unset name stays in `order` but is skipped at output because find
      // no longer sees it: with PATH=a and HOME=b, {HOME unset, LANG=C} gives PATH=a, LANG=C.
      if (values.insert_or_assign(name, *value).second) order.push_back(name);
    } else {
      values.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : order)
    if (auto it = values.find(name); it != values.end()) out.push_back(name + "=" + it->second);
  return out;
}

// Owns the spawn structures so every return path of spawn destroys them.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

struct Pipe {
  int read = -1;
  int write = -1;
  // spawn takes the read ends with std::exchange, so after a spawn only the write ends, which the
  // child now holds, are closed here.
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

}  // namespace

std::string ExitStatus::describe() const {
  if (signalled) return "signal: " + std::to_string(code) + " (" + signal_name(code) + ")";
  return "exit status: " + std::to_string(code);
}

std::string ExitStatus::code_or_signal() const { return signalled ? describe() : std::to_string(code); }

// The last entry for a name decides: one that sets and a later one that unsets give false.
bool ChildCommand::sets_env(const std::string& name) const {
  bool set = false;
  for (const auto& [key, value] : env)
    if (key == name) set = value.has_value();
  return set;
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const ChildCommand& command) {
  SpawnSetup setup;
  Pipe out, err;
  // Close-on-exec keeps these ends out of the child; dup2 in the child clears the flag only on
  // descriptors 1 and 2.
  if (command.pipe_stdout && ::pipe2(&out.read, O_CLOEXEC) != 0) return std::unexpected(core::os_error_text(errno));
  if (command.pipe_stderr && ::pipe2(&err.read, O_CLOEXEC) != 0) return std::unexpected(core::os_error_text(errno));

  auto& actions = setup.actions;
  // Standard input is /dev/null so the child never reads the application's input.
  int failed = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!failed && command.pipe_stdout) failed = ::posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  if (!failed && command.pipe_stderr) failed = ::posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  if (!failed && command.working_dir)
    failed = ::posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());
  // Only the standard streams reach the child: every other descriptor the
  // program holds, inherited ones without close-on-exec included (a lock
  // file of whoever started it), is closed in the child before it runs. A
  // server outlives the program and would hold them for its whole life.
  if (!failed) failed = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The application ignores SIGPIPE; its children get the default back, and
  // no blocked signals.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (!failed) failed = ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (!failed) failed = ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (!failed && command.new_process_group) failed = ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  if (!failed) failed = ::posix_spawnattr_setflags(&setup.attributes, flags);
  if (failed) return std::unexpected(core::os_error_text(failed));

  std::vector<std::string> arg_texts;
  arg_texts.push_back(command.program);
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  auto env_texts = child_environment(command);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A bare name is looked up through PATH; anything with a "/" is a path.
  bool search = command.program.find('/') == std::string::npos;
  int spawned = search ? ::posix_spawnp(&pid, command.program.c_str(), &actions, &setup.attributes, argv.data(),
                                        envp.data())
                       : ::posix_spawn(&pid, command.program.c_str(), &actions, &setup.attributes, argv.data(),
                                       envp.data());
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) return std::unexpected(core::os_error_text(spawned));
  ChildProcess child(pid, std::exchange(out.read, -1), std::exchange(err.read, -1));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The old pipes are closed, but the old child is neither waited for nor signalled.
    close_pipes();
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_pipes(); }

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  // A reaped pid cannot be waited for again, so the kept status answers.
  if (status_) return status_;
  int raw = 0;
  pid_t got = ::waitpid(pid_, &raw, WNOHANG);
  if (got < 0) return std::unexpected(core::os_error_text(errno));
  // With WNOHANG, 0 means the child is still running.
  if (got == 0) return std::nullopt;
  status_ = status_of(raw);
  return status_;
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t got;
  // A wait cut short by a signal is retried.
  do got = ::waitpid(pid_, &raw, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(core::os_error_text(errno));
  status_ = status_of(raw);
  return *status_;
}

std::expected<void, std::string> ChildProcess::kill(int signal) {
  // A reaped child's id may already belong to another process.
  if (status_) return {};
  if (::kill(pid_, signal) != 0) return std::unexpected(core::os_error_text(errno));
  return {};
}

void ChildProcess::close_pipes() {
  for (int* fd : {&stdout_fd_, &stderr_fd_})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

}  // namespace quillmor::runtime
