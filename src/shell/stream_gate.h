#pragma once
// Bounds how many answers streamed from files are open at once. The engine
// reads each such answer as fast as it can, whatever the page does with it,
// and each holds a descriptor: a page that starts hundreds of fetches would
// otherwise hold hundreds of files open. A request over the bound waits (as
// a browser queues requests beyond its connections) and starts when an open
// stream closes, in the order the requests came. One thread only: the
// window's, where the requests arrive and closings are posted.
#include <cstddef>
#include <deque>
#include <functional>

namespace quillmor::shell {

class StreamGate {
 public:
  // What a waiting request does when its turn comes: true when it opened a
  // stream (which then holds its place until `leave`), false when it answered
  // without one (a refusal), which frees the place at once.
  using Start = std::move_only_function<bool()>;

  explicit StreamGate(std::size_t limit) : limit_(limit) {}

  // Runs `start` now when fewer than the limit of streams are open, or later.
  void enter(Start start);
  // A stream that `enter` started has closed.
  void leave();

  std::size_t open() const { return open_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  void start_waiting();

  std::size_t limit_;
  std::size_t open_ = 0;
  std::deque<Start> waiting_;
  bool starting_ = false;
};

}  // namespace quillmor::shell
