#include "net/response_body.h"

#include <new>

namespace quillmor::net {

std::optional<std::string> visible_content_type(const HttpResponse& response) {
  auto value = response.header("content-type");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return std::string(*value);
}

runtime::Task<std::expected<core::Bytes, BodyFailure>> read_whole_body(HttpResponse& response, std::uint64_t limit,
                                                                        AbortSignal abort) {
  auto stated = response.content_length();
  if (stated && *stated > limit) co_return std::unexpected(BodyOverLimit{});
  core::Bytes body;
  // Growing the buffer is the largest allocation of the read: under a memory
  // limit it fails first, and says so instead of ending the task.
  try {
    if (stated) body.reserve(static_cast<std::size_t>(*stated));
    for (;;) {
      auto next = response.next_chunk_async(abort);
      auto chunk = co_await std::move(next);
      if (!chunk) co_return std::unexpected(std::move(chunk.error()));
      if (!*chunk) break;
      if ((*chunk)->size() > limit - body.size()) co_return std::unexpected(BodyOverLimit{});
      body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
    }
  } catch (const std::bad_alloc&) {
    co_return std::unexpected(BodyOutOfMemory{body.size()});
  }
  co_return body;
}

}  // namespace quillmor::net
