#pragma once
// The standard reason phrases of HTTP status codes.
#include <optional>
#include <string>
#include <string_view>

namespace quillmor::net {

// "Not Found" for 404; none for a code without a standard phrase.
std::optional<std::string_view> canonical_reason(int status);

// "404 Not Found", or "599 <unknown status code>".
std::string status_with_reason(int status);

}  // namespace quillmor::net
