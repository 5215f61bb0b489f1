// PEM text as OpenSSL reads it: shared by the TLS settings of the HTTP
// client and of PostgreSQL connections.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace quillmor::core {

struct PemBlock {
  std::string type;  // the word after "BEGIN", e.g. "CERTIFICATE"
  Bytes der;
};

// Every PEM block of `text` in order; text outside blocks is skipped and a
// malformed block fails with OpenSSL's text.
std::expected<std::vector<PemBlock>, std::string> pem_blocks(std::string_view text);

}  // namespace quillmor::core
