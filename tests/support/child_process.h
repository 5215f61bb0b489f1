#pragma once
// Runs a test step in a forked child, for what must not touch the test
// process itself: another user id, a mount namespace, the environment.
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace quillmor::test_support {

// The text `body` returns in a child process, or none when the child did not
// end normally with status 0 (`body` may end it with ::_exit on its own).
template <class Body>
std::optional<std::string> text_from_child(Body body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string text = body();
    (void)!::write(pipe_ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace quillmor::test_support
