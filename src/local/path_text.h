#pragma once
// Path texts from the page are handed to the operating system as C strings,
// which end at the first NUL byte: "/allowed\0/../secret" would reach the
// system as "/allowed". Every path text that the policy and plugin commands
// take is refused here, before any check or file call looks at it.
#include <string_view>

namespace quillmor::local {

inline bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace quillmor::local
