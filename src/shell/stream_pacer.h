#pragma once
// Keeps the engine from piling up what the local-file streams hand it. The
// engine reads a streamed answer as fast as the stream gives it and queues
// each piece for its web process, whatever the page consumes; when its
// sender falls behind, the queue grows in this process without bound (three
// stopped readers of a large file took hundreds of MiB). The engine tells
// nothing of that queue, but it is this process's own memory: a read goes on
// while the process's anonymous resident memory stays within `budget` of the
// lowest seen since the streams began, and waits otherwise. So that memory
// the process holds for other reasons cannot stop the streams for good, a
// wait that lasts `patience` without the memory falling takes the level then
// as the new base. The base is forgotten when no stream is open. One thread
// only: the window's, where the engine starts its reads.
#include <chrono>
#include <cstddef>
#include <optional>

namespace quillmor::shell {

class StreamPacer {
 public:
  using Clock = std::chrono::steady_clock;

  StreamPacer(std::size_t budget, Clock::duration patience) : budget_(budget), patience_(patience) {}

  // Whether a stream may read its next piece now, given the process's
  // anonymous resident bytes `resident` at `now`.
  bool may_read(std::size_t resident, Clock::time_point now);

  // No stream is open: the next to begin starts from the level then.
  void forget();

 private:
  std::size_t budget_;
  Clock::duration patience_;
  std::optional<std::size_t> base_;
  std::optional<Clock::time_point> waiting_since_;
};

// The anonymous resident bytes of this process (resident less what is
// shared with files), from /proc/self/statm; none when it cannot be read.
std::optional<std::size_t> anonymous_resident_bytes();

}  // namespace quillmor::shell
