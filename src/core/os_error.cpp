#include "core/os_error.h"

#include <array>
#include <cstring>

namespace quillmor::core {

std::string os_error_text(int errnum) {
  // GNU strerror_r: returns either a static string or one written into
  // `buffer` (for unknown numbers), never shared mutable storage.
  std::array<char, 256> buffer{};
  const char* description = strerror_r(errnum, buffer.data(), buffer.size());
  std::string text = description != nullptr ? description : "Unknown error";
  text += " (os error ";
  text += std::to_string(errnum);
  text += ')';
  return text;
}

std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error_text(code.value());
  }
  return code.message();
}

}  // namespace quillmor::core
