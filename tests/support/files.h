#pragma once
// Small file helpers for tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmor::test_support {

// The whole file as text; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quillmor::test_support
