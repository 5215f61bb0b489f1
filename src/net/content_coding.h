#pragma once
// Content codings of a response body (gzip, deflate, br) undone in memory,
// for the proxies that read a body raw and decode it only when they can undo
// every coding it names; otherwise the body travels as the server sent it.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "net/http_client.h"

namespace quillmor::net {

// The codings offered to servers: exactly those `decode_content_codings` undoes.
inline constexpr std::string_view kDecodableCodings = "gzip, deflate, br";

// The codings of every Content-Encoding header in the order they were
// applied (values split at commas, lower-cased), without "identity", which
// changes nothing.
std::vector<std::string> content_codings(const HeaderList& headers);

// Whether every one of `codings` is one this program undoes.
bool can_decode(const std::vector<std::string>& codings);

struct DecodeFailure {
  bool over_limit = false;  // the decoded body would pass the limit
  std::string text;         // otherwise: why the body cannot be decoded
};

// `body` with `codings` undone, last applied first; never more than `limit`
// bytes are produced.
std::expected<core::Bytes, DecodeFailure> decode_content_codings(core::Bytes body, const std::vector<std::string>& codings,
                                                                 std::size_t limit);

}  // namespace quillmor::net
