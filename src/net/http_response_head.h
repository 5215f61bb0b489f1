#pragma once
// What the head of an HTTP response states about its body. Internal to the
// HTTP client, whose face is net/http_client.h.
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http_client.h"

namespace quillmor::net::detail {

// Without the spaces and tabs around a header value.
std::string_view trim_ows(std::string_view text);

// The length a Content-Length value states: none unless it is all digits,
// and none for 2^63 or more, which the transfer engine cannot count (it would
// read such a body to the end of the connection and call a cut-off complete).
std::optional<std::uint64_t> stated_length(std::string_view value);

// A Content-Length of digits that states 2^63 or more.
bool length_out_of_range(const HeaderList& headers);

}  // namespace quillmor::net::detail
