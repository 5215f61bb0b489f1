#pragma once
// Shared pieces of the local-data tests: a temporary folder removed at the end,
// small file helpers, a watchdog for calls that could hang, the peak memory
// of the process, and the committed MBTiles fixtures.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "app/harness.h"
#include "core/json.h"

namespace quillmor::local::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() : path_(fs::weakly_canonical(app::Harness::temporary_root())) {}
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ends the program when a call has not answered within a generous time: a
// call blocked on a FIFO or running a view without end never would.
class Watchdog {
 public:
  explicit Watchdog(std::string what)
      : thread_([this, what = std::move(what)](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; }) && !stop.stop_requested()) {
            std::fprintf(stderr, "%s did not answer within 60 s\n", what.c_str());
            std::_Exit(1);
          }
        }) {}

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

// The peak memory of this process so far, in bytes.
inline std::uint64_t peak_memory() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// tests/fixtures/local-data/<name>, found from this file's own place.
inline std::string fixture(std::string_view name) {
  return (fs::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data" / name).string();
}

// The reply's JSON value (parsed), for replies that are not errors.
inline core::Json json_of(const shell::CommandReply& reply) { return core::Json::parse(reply.json_text); }

}  // namespace quillmor::local::testing
