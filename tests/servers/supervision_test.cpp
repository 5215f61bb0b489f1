// Child supervision with real /bin/sh children: the output log, the failure
// message that quotes it, the descriptors a child gets, the two stops, who
// holds a port and the port wait.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <set>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "servers/child_output_log.h"
#include "servers/child_supervision.h"
#include "servers/port_listeners.h"
#include "support/sockets.h"

namespace quillmor::servers {
namespace {

using namespace std::chrono_literals;

// Runs the script under /bin/sh -c; with group set the child leads its own process group, which
// the group-stop and port-holder tests need. A spawn error is thrown because the helper hands back
// the child itself, not a result.
runtime::ChildProcess sh(const std::string& script, bool group = false) {
  runtime::ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.new_process_group = group;
  auto child = runtime::ChildProcess::spawn(command);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// Waits for the child and for both readers to have finished.
void drain(runtime::ChildProcess& child, ChildOutputLog& log) {
  // Waiting for the child is not enough: the reader threads may still be copying what is left in
  // the pipes. The count is polled up to 500 times at 10 ms, about five seconds, before the log is
  // read.
  ASSERT_TRUE(child.wait());
  for (int i = 0; i < 500 && log.readers.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(log.readers.load(), 0);
}

// The copy is made under the log's mutex so it cannot overlap a reader thread that is still
// appending.
std::vector<std::string> lines_of(ChildOutputLog& log) {
  std::lock_guard lock(log.mutex);
  return {log.lines.begin(), log.lines.end()};
}

// Dead, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
  // Signal 0 sends nothing and only asks whether the pid exists; a failing call is taken as gone.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream read;
  read << stat.rdbuf();
  std::string text = std::move(read).str();
  // The state letter follows ") " after the command name, and the name may itself hold ')', so the
  // last one is used. No ')' means the file could not be read, which also counts as gone.
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(ChildOutput, KeepsTheLastTwoHundredLinesAndQuotesTheLastTwenty) {
  // 250 lines are written and 200 are kept, so the first kept is line51 (250 − 200 + 1). The
  // message quotes the last 20, line231 to line250, joined by line feeds with none after the last.
  auto child = sh("i=1; while [ $i -le 250 ]; do echo line$i; i=$((i+1)); done");
  auto log = capture_child_output(child);
  drain(child, *log);
  auto lines = lines_of(*log);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line51");
  EXPECT_EQ(lines.back(), "line250");
  std::string expected = "Boom.\n\nLast output:\n";
  for (int i = 231; i <= 250; ++i) expected += "line" + std::to_string(i) + (i < 250 ? "\n" : "");
  EXPECT_EQ(startup_failure_message("Boom.", *log), expected);
}

TEST(ChildOutput, SplitsLinesAtLineFeedsAndDropsOneCarriageReturn) {
  // "\r\n" ends "a" without its CR, "c" has no line feed yet still counts at end of stream, and
  // "e\r" keeps its CR because no line feed follows it.
  auto child = sh("printf 'a\\r\\nb\\nc'; printf 'e\\r' >&2");
  auto log = capture_child_output(child);
  drain(child, *log);
  auto lines = lines_of(*log);
  // stdout and stderr go to separate readers, so the order between them is not fixed and the lines
  // are sorted.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "e\r"}));
}

TEST(ChildOutput, InvalidUtf8IsKeptLossilyAndTheChildGoesOnWriting) {
  // Were the reader to stop at the bad line, the later writes would meet a
  // closed pipe and the child would die of SIGPIPE.
  auto child = sh("printf 'before\\n\\377\\376 bad\\n'; sleep 0.2; "
                  "i=0; while [ $i -lt 150 ]; do echo after$i; i=$((i+1)); done; echo err >&2");
  auto log = capture_child_output(child);
  drain(child, *log);
  // An exit status of 0 shows the child never met a closed pipe.
  ASSERT_TRUE(child.status());
  EXPECT_EQ(child.status()->describe(), "exit status: 0");
  auto lines = lines_of(*log);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "after149"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "err"), lines.end());
}

TEST(ChildOutput, InvalidUtf8LineBecomesReplacementCharacters) {
  // The byte \377 becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  auto child = sh("printf 'x\\377y\\n'");
  auto log = capture_child_output(child);
  drain(child, *log);
  EXPECT_EQ(lines_of(*log), (std::vector<std::string>{"x\xEF\xBF\xBDy"}));
}

TEST(ChildOutput, FailureMessageForms) {
  struct Case {
    const char* script;
    const char* expected;
  } cases[] = {
      {"true", "Could not start. It produced no output."},
      {"echo", "Could not start. It produced no output."},
      {"echo; echo", "Could not start.\n\nLast output:\n\n"},
      {"echo one >&2; exit 3", "Could not start.\n\nLast output:\none"},
  };
  // A single empty line counts as no output, but two empty lines are quoted as two empty lines.
  // Output on stderr and a nonzero exit still give the quoted form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = sh(c.script);
    auto log = capture_child_output(child);
    drain(child, *log);
    EXPECT_EQ(startup_failure_message("Could not start.", *log), c.expected);
  }
}

TEST(ChildOutput, AChildStillRunningIsQuotedAfterHalfASecond) {
  // The child keeps running for five seconds, so its readers never finish; the message waits about
  // half a second (at least 450 ms) and quotes what has arrived.
  auto child = sh("echo ready-soon; sleep 5");
  auto log = capture_child_output(child);
  std::this_thread::sleep_for(200ms);
  auto started = std::chrono::steady_clock::now();
  auto message = startup_failure_message("Not ready.", *log);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(message, "Not ready.\n\nLast output:\nready-soon");
  EXPECT_GE(waited, 450ms);
  ChildSlot slot(std::move(child));
  // Stopping empties the slot.
  stop_plain_child(slot);
  EXPECT_FALSE(slot);
}

TEST(ChildOutput, AHugeLineIsReadOnceAndKeepsItsBeginning) {
  // 64 MiB without a line break, then the line that tells what went wrong.
  char name[] = "/tmp/quillmor-long-line-XXXXXX";
  // The name is unlinked at once, so the file lives only through the descriptor and nothing is
  // left in /tmp.
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  {
    // 64 blocks of 1 MiB each make the 64 MiB line.
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    std::string last = "\nfatal: port in use\n";
    ASSERT_EQ(::write(fd, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    // The reader starts at the descriptor's offset, so the file is rewound after writing.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  }
  auto log = std::make_shared<ChildOutputLog>();
  // The count is set before the thread starts, so the message already waits for this one reader.
  // The detached thread holds its own shared pointer to the log.
  log->readers = 1;
  std::thread(read_child_stream, fd, StreamKind::Stdout, log).detach();
  // The reader is done within the half second the message waits for it.
  EXPECT_EQ(startup_failure_message("Stopped.", *log),
            "Stopped.\n\nLast output:\n" + std::string(kLongestLine, 'x') + "\nfatal: port in use");
}

TEST(ChildOutput, CredentialsAreCutFromTheEchoAndTheLog) {
  ::testing::internal::CaptureStderr();
  // The URL password, the value after password= and the explicitly named secret "hunter2" must
  // each become **** in the log and in the copy echoed to this process's stderr.
  auto child = sh("echo 'Connecting to postgresql://quillmor:s3cret@db/gis' >&2; "
                  "echo 'host=db password=s3cret'; echo 'auth failed: hunter2' >&2");
  auto log = capture_child_output(child, {"hunter2"});
  drain(child, *log);
  std::string echoed = ::testing::internal::GetCapturedStderr();
  auto lines = lines_of(*log);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Connecting to postgresql://quillmor:****@db/gis", "auth failed: ****",
                                             "host=db password=****"}));
  // The echoed copy is checked line by line, with its line feed.
  EXPECT_NE(echoed.find("Connecting to postgresql://quillmor:****@db/gis\n"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("s3cret"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("hunter2"), std::string::npos) << echoed;
}

// The descriptors /proc shows the process holding.
std::set<int> open_descriptors(pid_t pid) {
  std::set<int> fds;
  // Each entry under /proc/<pid>/fd is named by a descriptor number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(entry.path().filename().string()));
  return fds;
}

TEST(ChildSlots, AChildHoldsOnlyItsStandardStreams) {
  // A lock the program inherited from whatever started it: its descriptor is
  // not close-on-exec. A copy sits at a high number too.
  char name[] = "/tmp/quillmor-inherited-lock-XXXXXX";
  int lock = ::mkstemp(name);
  ASSERT_GE(lock, 0);
  // mkstemp's descriptor is not close-on-exec, so it stands for a lock inherited from whatever
  // started the program. F_DUPFD copies it to the lowest free number at or above 900.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int high = ::fcntl(lock, F_DUPFD, 900);
  ASSERT_GE(high, 900);
  // Both spawn paths, with and without a new process group, must close every descriptor above 2.
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "own process group" : "program's process group");
    runtime::ChildCommand command;
    command.program = "/bin/sleep";
    command.args = {"30"};
    command.new_process_group = group;
    auto spawned = runtime::ChildProcess::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error();
    ChildSlot slot(std::move(*spawned));
    // While the child is still being loaded, the loader may hold a library
    // open for a moment: its descriptors are read once that has passed.
    std::set<int> held;
    // Up to 50 looks at 40 ms, about two seconds, stopping as soon as exactly 0, 1 and 2 are open.
    for (int look = 0; look < 50 && (held = open_descriptors(slot->pid())) != std::set<int>{0, 1, 2}; ++look)
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(held, (std::set<int>{0, 1, 2}));
    stop_plain_child(slot);
  }
  // While a child still runs, the lock is free for others once the program lets go.
  ChildSlot running(sh("sleep 30"));
  ::close(high);
  ::close(lock);
  // flock locks belong to the open file description, so a child holding an inherited copy would
  // keep the lock. The non-blocking lock through a fresh open succeeds only if no child holds one.
  int other = ::open(name, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  ::unlink(name);
  stop_plain_child(running);
}

TEST(PortHolders, NobodyTheGroupOrAnotherProcess) {
  // A child leading its own group listens on a port it reports.
  runtime::ChildCommand command;
  command.program = "/usr/bin/python3";
  // Binding port 0 lets the system choose a free port; flush makes the number reach the log at
  // once.
  command.args = {"-c", "import socket, time\n"
                        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                        "print(s.getsockname()[1], flush=True); time.sleep(30)"};
  command.new_process_group = true;
  auto spawned = runtime::ChildProcess::spawn(command);
  ASSERT_TRUE(spawned) << spawned.error();
  ChildSlot child(std::move(*spawned));
  auto log = capture_child_output(*child);
  std::uint16_t child_port = 0;
  // The log is polled up to 1000 times at 10 ms for the first line, the port.
  for (int i = 0; i < 1000 && !child_port; ++i) {
    std::this_thread::sleep_for(10ms);
    auto lines = lines_of(*log);
    if (!lines.empty()) child_port = static_cast<std::uint16_t>(std::stoi(lines.front()));
  }
  ASSERT_GT(child_port, 0);
  test_support::LoopbackListener ours;  // held by this process, outside the child's group
  ASSERT_TRUE(ours.ok());
  // The listener is closed right after its port is read, giving a port that nobody holds.
  test_support::LoopbackListener closed;
  std::uint16_t free_port = closed.port;
  closed.close();

  // The child leads its own group, so its pid is the group id.
  pid_t group = child->pid();
  EXPECT_EQ(port_holder(child_port, group), PortHolder::Group);
  // The same port seen from this process's group belongs to someone else.
  EXPECT_EQ(port_holder(child_port, ::getpgrp()), PortHolder::Other);
  EXPECT_EQ(port_holder(ours.port, group), PortHolder::Other);
  EXPECT_EQ(port_holder(free_port, group), PortHolder::None);
  // Only this process listens on ours.port.
  EXPECT_EQ(listening_processes(ours.port), (std::set<pid_t>{::getpid()}));
  stop_group_child(child);
}

TEST(ChildSlots, RunningExitedAndEmpty) {
  // An empty slot is not running.
  ChildSlot empty;
  EXPECT_FALSE(child_is_running(empty));

  ChildSlot running(sh("sleep 5"));
  EXPECT_TRUE(child_is_running(running));
  pid_t pid = running->pid();
  stop_plain_child(running);
  EXPECT_FALSE(running);
  // After the stop the pid is dead or a zombie, never still running.
  EXPECT_TRUE(process_gone(pid));

  ChildSlot exited(sh("exit 0"));
  // The child exits at once; up to two seconds are allowed for the check to notice, after which
  // the slot must be empty.
  for (int i = 0; i < 200 && child_is_running(exited); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(exited);
}

TEST(ChildSlots, GroupStopKillsAGrandchildThatIgnoresTerm) {
  // The inner shell ignores TERM and prints its own pid ($$), while the outer shell waits for it,
  // so the stop meets a grandchild that TERM does not end.
  auto child = sh("sh -c 'trap \"\" TERM; echo $$; while :; do sleep 0.05; done' & wait", true);
  auto log = capture_child_output(child);
  pid_t grandchild = 0;
  for (int i = 0; i < 300 && !grandchild; ++i) {
    std::this_thread::sleep_for(10ms);
    auto lines = lines_of(*log);
    if (!lines.empty()) grandchild = std::stoi(lines.front());
  }
  ASSERT_GT(grandchild, 0);
  // The grandchild stays in the child's group.
  EXPECT_EQ(::getpgid(grandchild), child.pid());
  ChildSlot slot(std::move(child));
  auto started = std::chrono::steady_clock::now();
  stop_group_child(slot);
  // At least 250 ms pass, since the grandchild ignores TERM and the stop must wait before the
  // group is gone.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_FALSE(slot);
  bool gone = false;
  // The grandchild is not this process's child, so it is polled up to a second; a zombie counts as
  // gone.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ChildSlots, SpawnFailureIsTheSystemText) {
  runtime::ChildCommand command;
  command.program = "/nonexistent/program";
  auto child = runtime::ChildProcess::spawn(command);
  ASSERT_FALSE(child);
  // The error is the system's text for the errno, followed by the number as "(os error N)".
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(ChildSlots, ChildrenGetTheDefaultSigpipeBack) {
  // The test process, like the application, ignores SIGPIPE.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // exec makes grep itself the process whose status is read.
  auto child = sh("exec grep SigIgn /proc/self/status");
  auto log = capture_child_output(child);
  drain(child, *log);
  std::signal(SIGPIPE, old);
  auto lines = lines_of(*log);
  ASSERT_EQ(lines.size(), 1u);
  // The line reads "SigIgn:" followed by a hex mask; the search starts after those seven
  // characters. Signal n is bit n − 1, and the SIGPIPE bit must be clear.
  unsigned long long mask = std::stoull(lines[0].substr(lines[0].find_first_of("0123456789abcdef", 7)), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(PortWait, FreePortAtOnceHeldPortAfterAboutTwoSeconds) {
  test_support::LoopbackListener holder;
  ASSERT_TRUE(holder.ok());
  std::uint16_t port = holder.port;

  auto started = std::chrono::steady_clock::now();
  // A held port makes the wait give up after about two seconds (at least 1900 ms); once it is
  // closed the wait succeeds.
  EXPECT_FALSE(wait_for_port_free(port));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1900ms);
  holder.close();
  EXPECT_TRUE(wait_for_port_free(port));
}

}  // namespace
}  // namespace quillmor::servers
