#pragma once
// Reading a response for the page: its content type when it is plain text,
// and its whole body under a size limit, chunk by chunk, as a task that an
// abort stops.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/bytes.h"
#include "net/abort_signal.h"
#include "net/http_client.h"
#include "runtime/runtime.h"

namespace quillmor::net {

// The Content-Type value when every byte is visible ASCII or a tab; else none.
std::optional<std::string> visible_content_type(const HttpResponse& response);

// The body was, or stated that it would be, longer than the limit.
struct BodyOverLimit {};
// The body, within the limit so far, did not fit in memory; `read` bytes had come.
struct BodyOutOfMemory {
  std::uint64_t read = 0;
};
using BodyFailure = std::variant<BodyOverLimit, HttpError, BodyOutOfMemory>;

// The whole body when it is at most `limit` bytes: a stated length above the
// limit fails before anything is read, and a body that grows past it fails
// as soon as the chunk that would cross it arrives. `response` must outlive
// the task.
runtime::Task<std::expected<core::Bytes, BodyFailure>> read_whole_body(HttpResponse& response, std::uint64_t limit,
                                                                        AbortSignal abort);

}  // namespace quillmor::net
