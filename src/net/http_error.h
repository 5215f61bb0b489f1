#pragma once
// The errors the HTTP client builds. Internal to the client, whose face is
// net/http_client.h.
#include <string>
#include <vector>

#include "net/http_client.h"

namespace quillmor::net::detail {

struct Transfer;

HttpError error_at(HttpError::Kind kind, const std::string& url, std::string detail, std::vector<std::string> causes = {});

// How `transfer` ended, as an error of `kind` (or a cancellation): timed out,
// cut short, a failed write, or the address the filter refused.
HttpError transfer_error(HttpError::Kind kind, const std::string& url, const Transfer& transfer);

}  // namespace quillmor::net::detail
