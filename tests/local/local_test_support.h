#pragma once
// Shared pieces of the local-data tests: a temporary folder removed at the end,
// small file helpers, and the committed MBTiles fixtures.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

// tests/fixtures/local-data/<name>, found from this file's own place.
inline std::string fixture(std::string_view name) {
  return (fs::path(QUILLMOR_SOURCE_DIR) / "tests" / "fixtures" / "local-data" / name).string();
}

// The reply's JSON value (parsed), for replies that are not errors.
inline core::Json json_of(const shell::CommandReply& reply) { return core::Json::parse(reply.json_text); }

}  // namespace quillmor::local::testing
