#include "shell/stream_gate.h"

namespace quillmor::shell {

void StreamGate::enter(Start start) {
  waiting_.push_back(std::move(start));
  start_waiting();
}

void StreamGate::leave() {
  if (open_ > 0) --open_;
  start_waiting();
}

void StreamGate::start_waiting() {
  // A start that closes its stream at once calls leave from inside: the
  // loop below goes on with the next instead of nesting.
  if (starting_) return;
  starting_ = true;
  while (open_ < limit_ && !waiting_.empty()) {
    Start next = std::move(waiting_.front());
    waiting_.pop_front();
    ++open_;
    if (!next()) --open_;
  }
  starting_ = false;
}

}  // namespace quillmor::shell
