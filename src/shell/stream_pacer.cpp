/*
 * Decides, read by read, whether a local-file stream may take its next piece. It compares the
 * process's anonymous resident memory with a remembered low base. That memory is read from
 * /proc/self/statm.
 */
#include "shell/stream_pacer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace quillmor::shell {

void StreamPacer::forget() {
  base_.reset();
  waiting_since_.reset();
}

bool StreamPacer::may_read(std::size_t resident, Clock::time_point now) {
  // The base only falls. For example, with base 100 MiB and budget 32 MiB, 120 MiB reads on and
  // 140 MiB waits.
  base_ = base_ ? std::min(*base_, resident) : resident;
  if (resident <= *base_ + budget_) {
    waiting_since_.reset();
    return true;
  }
  if (!waiting_since_) waiting_since_ = now;
  if (now - *waiting_since_ < patience_) return false;
  // Held that long without falling: not the engine's queue, or not only.
  base_ = resident - budget_;
  waiting_since_.reset();
  return true;
}

std::optional<std::size_t> anonymous_resident_bytes() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  unsigned long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(text, "%llu %llu %llu", &size, &resident, &shared) != 3) return std::nullopt;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The statm fields count pages. Resident less shared leaves the anonymous pages, which are then
  // scaled to bytes.
  return static_cast<std::size_t>(resident > shared ? resident - shared : 0) * page;
}

}  // namespace quillmor::shell
