#pragma once
// Runs a program to its end while the test's own shell keeps serving events.
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/page_driver.h"

extern char** environ;

namespace quillmor::e2e {

// The exit status, or -1 when it could not start, did not end in time (it is
// then killed) or ended by a signal.
inline int run_program(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (!test_support::pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillmor::e2e
