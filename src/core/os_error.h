// Operating-system error numbers as text the user can read, in the form
// "No such file or directory (os error 2)". Safe to call from any thread.
#pragma once

#include <string>
#include <system_error>

namespace quillmor::core {

// The system's description of `errnum` followed by " (os error N)".
std::string os_error_text(int errnum);

// System and generic (errno) categories read as os_error_text(code.value());
// any other category gives its own message.
std::string os_error_text(const std::error_code& code);

}  // namespace quillmor::core
