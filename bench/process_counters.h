#pragma once
// What the whole process spent over a stretch of a benchmark: CPU time and
// context switches of every thread (getrusage), and futex calls of every
// thread (a perf tracepoint counter). The futex counter follows threads
// started after it was opened, so open it before the first thread; where the
// kernel offers no tracepoint (or refuses it) the count is absent.
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>

namespace quillmor::bench {

struct ProcessCounts {
  double cpu_seconds = 0;
  double switches = 0;
  std::optional<double> futex_calls;

  ProcessCounts operator-(const ProcessCounts& before) const {
    ProcessCounts out{cpu_seconds - before.cpu_seconds, switches - before.switches, std::nullopt};
    if (futex_calls && before.futex_calls) out.futex_calls = *futex_calls - *before.futex_calls;
    return out;
  }
};

class ProcessCounters {
 public:
  ProcessCounters() {
    for (const char* path : {"/sys/kernel/tracing/events/syscalls/sys_enter_futex/id",
                             "/sys/kernel/debug/tracing/events/syscalls/sys_enter_futex/id"}) {
      std::ifstream file(path);
      std::uint64_t id = 0;
      if (!(file >> id)) continue;
      perf_event_attr attr{};
      attr.size = sizeof attr;
      attr.type = PERF_TYPE_TRACEPOINT;
      attr.config = id;
      attr.inherit = 1;
      attr.exclude_kernel = 0;
      fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
      if (fd_ >= 0) break;
    }
  }
  ~ProcessCounters() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessCounters(const ProcessCounters&) = delete;
  ProcessCounters& operator=(const ProcessCounters&) = delete;

  bool counts_futex() const { return fd_ >= 0; }

  ProcessCounts now() const {
    ProcessCounts counts;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    counts.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    counts.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
    std::uint64_t value = 0;
    if (fd_ >= 0 && ::read(fd_, &value, sizeof value) == sizeof value) counts.futex_calls = static_cast<double>(value);
    return counts;
  }

 private:
  int fd_ = -1;
};

}  // namespace quillmor::bench
