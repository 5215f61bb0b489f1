#pragma once
// URL fetches: the body of a successful GET, the status, content type and
// body of a GET whatever its status, and the tile-URL template a URL leads
// to. Each checks the URL up front and makes its exchange through the shared
// guarded client. The two fetches run as tasks that hold no thread while they
// wait (a host name is looked up on the blocking pool); resolving blocks, so
// its caller runs it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "net/http_client.h"
#include "runtime/runtime.h"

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

// Why a fetch failed: a message for the page, or the URL check that could
// not be joined (its wording is the caller's).
using FetchFailure = std::variant<std::string, runtime::JoinError>;

// A GET's response, whatever its status: the content type as the page may
// see it (none when absent or hidden) and the whole body.
struct FetchedResponse {
  int status = 0;
  std::optional<std::string> content_type;
  core::Bytes body;
};

// The body of a 2xx GET; any other status is "Request failed with status …".
// Bodies stop at `max_bytes`, or at kDefaultBodyLimit when absent.
runtime::Task<std::expected<core::Bytes, FetchFailure>> fetch_url_bytes(std::string url,
                                                                        std::optional<std::uint64_t> timeout_secs,
                                                                        std::optional<std::uint64_t> max_bytes);
runtime::Task<std::expected<FetchedResponse, FetchFailure>> fetch_url_response(
    std::string url, std::optional<std::uint64_t> timeout_secs, std::optional<std::uint64_t> max_bytes);

// The tile-URL template `url` leads to: the final URL of a HEAD or GET when it
// is one, else a URL the GET's body names (bare or in JSON; a body over 1 MiB
// names none). Blocks.
std::expected<std::string, std::string> resolve_url_redirect(const std::string& url);

}  // namespace quillmor::net
