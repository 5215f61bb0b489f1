#pragma once
// The URL fetch commands: `fetch_url_bytes` (the body of a successful GET),
// `fetch_url_response` (status, content type and body of a GET, whatever the
// status) and `resolve_url_redirect` (the tile-URL template a URL leads to).
// Each checks the URL up front and makes its exchange through the shared
// guarded client. The two fetches run as tasks that hold no thread while they
// wait (a host name is looked up on the blocking pool); resolving runs on the
// blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_wrappers.h"
#include "core/bytes.h"
#include "net/http_client.h"

namespace quillmor::net {

// A body read without `maxBytes` still stops here, so that no server can make
// one call hold unbounded memory.
inline constexpr std::uint64_t kDefaultBodyLimit = 512ull * 1024 * 1024;

// 8 seconds when absent, else clamped to 8..600.
std::chrono::seconds effective_fetch_timeout(std::optional<std::uint64_t> timeout_secs);

// Contains {z}, {x} and {y}, braces written plainly or percent-encoded.
bool is_tile_template(std::string_view url);
// The text when it begins "https://" or "http://", else none.
std::optional<std::string> http_url_or_none(std::string_view text);

// The body, or "Response exceeds the {}-byte download limit" as soon as the
// stated length or the bytes read exceed `max_bytes`.
std::expected<core::Bytes, std::string> read_body_capped(HttpResponse& response, std::uint64_t max_bytes);

// The three command bodies.
runtime::Task<commands::Outcome> fetch_url_bytes(commands::AsyncContext& context, std::string url,
                                            std::optional<std::uint64_t> timeout_secs,
                                            std::optional<std::uint64_t> max_bytes);
runtime::Task<commands::Outcome> fetch_url_response(commands::AsyncContext& context, std::string url,
                                               std::optional<std::uint64_t> timeout_secs,
                                               std::optional<std::uint64_t> max_bytes);
runtime::Task<commands::Outcome> resolve_url_redirect(commands::AsyncContext& context, std::string url);

}  // namespace quillmor::net
