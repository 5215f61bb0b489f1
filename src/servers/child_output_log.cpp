/*
 * Reads a child's two output pipes on detached threads. Each thread splits its stream into lines,
 * caps each line at kLongestLine, repairs invalid UTF-8, redacts credentials, echoes the line to
 * the program's stream of the same kind and appends it to a shared bounded log.
 * capture_child_output creates the log, stores its secrets before any reader starts, and counts
 * each reader it starts in `readers`. A reader counts itself out only after its last line is
 * logged and its fd is closed. startup_failure_message polls that counter briefly and then quotes
 * the tail of the log.
 */
#include "servers/child_output_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/secret_redaction.h"
#include "core/text.h"

namespace quillmor::servers {

namespace {

constexpr std::size_t kReadBuffer = 8192;

void echo_line(StreamKind kind, const std::string& line) {
  std::FILE* out = kind == StreamKind::Stdout ? stdout : stderr;
  // One write per line so that the two readers' lines do not interleave.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// One complete line (with its "\n" when it has one): echoed and logged.
void handle_line(std::string_view raw, StreamKind kind, ChildOutputLog& log) {
  std::string_view line = raw;
  // Stripping the "\n" and a "\r" before it makes CRLF and LF lines print and log the same.
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // A line with bad bytes is repaired instead of dropped, so the reader never stops early.
  std::string text = core::redact_credentials(core::is_valid_utf8(line) ? std::string(line) : core::utf8_lossy(line),
                                              log.secrets);
  echo_line(kind, text);
  push_output_line(log, std::move(text));
}

}  // namespace

void push_output_line(ChildOutputLog& log, std::string line) {
  std::lock_guard lock(log.mutex);
  while (log.lines.size() >= kOutputLogLines) log.lines.pop_front();
  log.lines.push_back(std::move(line));
}

void read_child_stream(int fd, StreamKind kind, SharedOutputLog log) {
  std::vector<char> buffer(kReadBuffer);
  std::string pending;  // the unfinished line, at most kLongestLine bytes
  while (true) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // EINTR is retried, while end of stream (0) and any other error end the read loop.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Only the new bytes are searched for line ends: a long line costs its
    // length once, not once per read.
    std::string_view data(buffer.data(), static_cast<std::size_t>(got));
    while (!data.empty()) {
      auto newline = data.find('\n');
      auto piece = data.substr(0, newline == std::string_view::npos ? data.size() : newline);
      data.remove_prefix(newline == std::string_view::npos ? data.size() : newline + 1);
      // The appended piece is capped by the room left. For example, with 65530 bytes pending, only
      // 6 more bytes are appended; once pending is full, nothing is appended until the line's "\n"
      // arrives.
      pending.append(piece.substr(0, kLongestLine - std::min(kLongestLine, pending.size())));
      // Without a newline the piece was the whole remainder, so data is now empty and the line
      // stays pending for the next read.
      if (newline == std::string_view::npos) continue;
      pending += '\n';
      handle_line(pending, kind, *log);
      pending.clear();
    }
  }
  // A last line without "\n" counts like any other.
  if (!pending.empty()) handle_line(pending, kind, *log);
  ::close(fd);
  // This is counted last, so readers reaching 0 means every line of this stream is already in the
  // log.
  log->readers.fetch_sub(1);
}

SharedOutputLog capture_child_output(runtime::ChildProcess& child, std::vector<std::string> secrets) {
  auto log = std::make_shared<ChildOutputLog>();
  log->secrets = std::move(secrets);
  auto start = [&](int fd, StreamKind kind) {
    // The count goes up before the thread exists, so startup_failure_message never sees 0 while a
    // reader is being started. The thread holds its own copy of `log`.
    log->readers.fetch_add(1);
    try {
      std::thread(read_child_stream, fd, kind, log).detach();
    } catch (...) {
      // If the thread was never created, no reader will close the fd or decrement the count, so
      // both are done here.
      log->readers.fetch_sub(1);
      ::close(fd);
      throw;
    }
  };
  if (child.holds_stdout()) start(child.take_stdout(), StreamKind::Stdout);
  if (child.holds_stderr()) start(child.take_stderr(), StreamKind::Stderr);
  return log;
}

std::string startup_failure_message(std::string_view message, ChildOutputLog& log) {
  // At most 50 polls of 10 ms each, about 0.5 s; after that the output is quoted even if the
  // readers are still running.
  for (int waited = 0; waited < 50 && log.readers.load() != 0; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string joined;
  {
    std::lock_guard lock(log.mutex);
    std::size_t first = log.lines.size() > kQuotedOutputLines ? log.lines.size() - kQuotedOutputLines : 0;
    for (std::size_t i = first; i < log.lines.size(); ++i) {
      if (i > first) joined += '\n';
      joined += log.lines[i];
    }
  }
  if (joined.empty()) return std::string(message) + " It produced no output.";
  return std::string(message) + "\n\nLast output:\n" + joined;
}

}  // namespace quillmor::servers
