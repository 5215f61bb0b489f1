#pragma once
// The recent output of one child server: two reader threads (standard output
// and standard error) echo every line to the application's own stream of the
// same kind and keep the last 200 lines; a start that gives up quotes the last
// 20 of them in its message.
//
// A line longer than kLongestLine bytes keeps its beginning only.
// A line that is not valid UTF-8 is kept with its bad bytes replaced and the
// reader goes on: a reader that stopped would close its pipe end, and the
// child would die of a broken pipe at its next write.
// Credentials are cut from every line before it is echoed or kept (the
// secrets the child was given, address passwords, password settings): the
// lines reach the program's own output and the page's error texts.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/child_process.h"

namespace quillmor::servers {

inline constexpr std::size_t kOutputLogLines = 200;
inline constexpr std::size_t kQuotedOutputLines = 20;
// The longest line kept: the rest of a longer line is dropped up to its end,
// so a child that writes without line breaks cannot fill memory.
inline constexpr std::size_t kLongestLine = 64 * 1024;

struct ChildOutputLog {
  std::mutex mutex;
  std::deque<std::string> lines;
  std::atomic<int> readers{0};
  // Set before the readers start; read-only afterwards.
  std::vector<std::string> secrets;
};

using SharedOutputLog = std::shared_ptr<ChildOutputLog>;

enum class StreamKind { Stdout, Stderr };

// Takes the child's standard output and then standard error pipe ends (each
// only if it still holds it) and starts one detached reader per pipe taken.
// A thread that cannot be started throws; the command reports its join failure.
// `secrets` are values the child was given that its lines must not show.
SharedOutputLog capture_child_output(runtime::ChildProcess& child, std::vector<std::string> secrets = {});

// Body of a reader thread: reads `fd` until its end or a read error, then
// closes it and counts itself out of `log->readers`.
void read_child_stream(int fd, StreamKind kind, SharedOutputLog log);

// Appends one line, dropping the oldest so that at most 200 remain.
void push_output_line(ChildOutputLog& log, std::string line);

// `message` completed with the child's last output: waits up to 0.5 s for
// the readers to finish, then "{message}\n\nLast output:\n{last 20 lines}",
// or "{message} It produced no output." when they join to nothing.
std::string startup_failure_message(std::string_view message, ChildOutputLog& log);

}  // namespace quillmor::servers
