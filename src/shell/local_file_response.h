#pragma once
// Answers a request on the local-file scheme "asset:": the file when the
// scope allows its path, with HTTP Range support so that large rasters can be
// read piece by piece.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "shell/asset_scope.h"

namespace quillmor::shell {

struct LocalFileResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  core::Bytes body;
};

// `range` is the request's Range header, if any ("bytes=a-b", "bytes=a-", "bytes=-n").
LocalFileResponse serve_local_file(const AssetScope& scope, std::string_view path,
                                   const std::optional<std::string>& range);

}  // namespace quillmor::shell
