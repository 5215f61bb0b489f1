#pragma once
// Answers a request on the local-file scheme "asset:": the file when the
// scope allows its path, with HTTP Range support so that large rasters can be
// read piece by piece. The file itself is not read here: the answer names the
// opened file and the piece of it to send, which the engine reads as a
// stream, a little at a time and off the window's thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/file_descriptor.h"
#include "shell/asset_scope.h"

namespace quillmor::shell {

// `length` bytes of the opened regular file `fd` from `offset` on.
struct FilePiece {
  core::FileDescriptor fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct LocalFileResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  core::Bytes body;                // a refusal's text
  std::optional<FilePiece> piece;  // what a 200 or 206 answer sends
};

// `range` is the request's Range header, if any ("bytes=a-b", "bytes=a-", "bytes=-n").
// An answer of more than core::kMaxLocalFileBytes is refused (413): the whole
// of a larger file, or a range beyond the ceiling; a range within it is served.
LocalFileResponse serve_local_file(const AssetScope& scope, std::string_view path,
                                   const std::optional<std::string>& range);

}  // namespace quillmor::shell
