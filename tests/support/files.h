#pragma once
// Small file helpers for tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmor::test_support {

// Removes `path` with all it holds when it ends: a test's temporary folder
// goes even when an assertion ends the test early.
struct RemovedAtEnd {
  std::filesystem::path path;
  explicit RemovedAtEnd(std::filesystem::path removed) : path(std::move(removed)) {}
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The whole file as text; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quillmor::test_support
