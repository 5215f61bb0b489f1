#include "shell/local_file_response.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "assets/content_type.h"
#include "core/local_file_limit.h"
#include "core/open_checked.h"
#include "core/os_error.h"
#include "core/pseudo_file_system.h"

namespace quillmor::shell {

namespace {
LocalFileResponse plain(int status, std::string text) {
  return {status, "text/plain", {}, core::Bytes(text.begin(), text.end()), std::nullopt};
}

// An answer over the local-file ceiling, refused; the page may still read
// the file by smaller ranges, as a raster reader does.
LocalFileResponse too_large(std::string text) {
  auto refused = plain(413, std::move(text));
  refused.headers.emplace_back("Accept-Ranges", "bytes");
  return refused;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The byte range [first, last] a single-range header asks for within `size`
// bytes; none when it cannot be satisfied or is not a single byte range.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=") || size == 0) return std::nullopt;
  header.remove_prefix(6);
  auto dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return std::nullopt;
  auto first_text = header.substr(0, dash), last_text = header.substr(dash + 1);
  if (first_text.empty()) {  // the last n bytes
    auto n = number(last_text);
    if (!n || *n == 0) return std::nullopt;
    return std::pair{size - std::min(*n, size), size - 1};
  }
  auto first = number(first_text);
  if (!first || *first >= size) return std::nullopt;
  std::uint64_t last = size - 1;
  if (!last_text.empty()) {
    auto asked = number(last_text);
    if (!asked || *asked < *first) return std::nullopt;
    last = std::min(*asked, size - 1);
  }
  return std::pair{*first, last};
}
}  // namespace

LocalFileResponse serve_local_file(const AssetScope& scope, std::string_view path,
                                   const std::optional<std::string>& range) {
  // Resolved once: the scope judges the resolved path, and exactly that
  // file is opened, with no link followed on the way.
  auto resolved = AssetScope::resolve(path);
  if (!resolved || !scope.allows_resolved(*resolved)) return plain(403, "forbidden path");
  auto opened = core::open_checked(*resolved, O_RDONLY | O_NONBLOCK, core::identity_of(*resolved));
  if (!opened && opened.error() == ELOOP) return plain(403, "forbidden path");
  if (!opened) return plain(404, "could not open the file: " + core::os_error_text(opened.error()));
  core::FileDescriptor file(*opened);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return plain(404, "could not open the file: " + core::os_error_text(errno));
  // A FIFO or device would block the main thread or never end.
  if (!S_ISREG(info.st_mode)) return plain(404, "could not open the file: not a regular file");
  // A file of /proc or /sys holds the system's state, and one in no folder a
  // program's memory (a link to /proc/self/fd/N): neither is the user's data.
  auto refusal = core::system_file_refusal(file.get());
  if (!refusal) return plain(404, "could not open the file: " + core::os_error_text(refusal.error()));
  if (*refusal) return plain(403, **refusal);
  auto size = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t first = 0, count = size;
  LocalFileResponse response;
  response.content_type = std::string(assets::asset_content_type(path, {}));
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (range) {
    auto wanted = byte_range(*range, size);
    if (!wanted) {
      auto refused = plain(416, "range not satisfiable");
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return refused;
    }
    first = wanted->first;
    count = wanted->second - wanted->first + 1;
    if (count > core::kMaxLocalFileBytes)
      return too_large("the range is " + std::to_string(count) + " bytes, more than the " +
                       core::size_limit_text(core::kMaxLocalFileBytes) + " limit");
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(wanted->first) + "-" +
                                                       std::to_string(wanted->second) + "/" + std::to_string(size));
  }
  if (count > core::kMaxLocalFileBytes) return too_large(core::too_large_text(size));
  response.piece = FilePiece{std::move(file), first, count};
  return response;
}

}  // namespace quillmor::shell
