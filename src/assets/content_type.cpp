/*
 * Picks an asset's media type. It first matches the key's ending against a fixed extension list,
 * ignoring letter case, then compares the first bytes with a few file signatures, and falls back
 * to the generic binary type.
 */
#include "assets/content_type.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"

namespace quillmor::assets {
namespace {

// The first matching entry wins; for example, "logo.PNG" matches ".png" and gets image/png.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kByExtension{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".pbf", "application/x-protobuf"},
    {".txt", "text/plain"},
    {".md", "text/plain"},
    {".xml", "application/xml"},
}};

// The wasm entry is given an explicit length because it begins with a zero byte, which would cut a
// plain literal short.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kBySignature{{
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {std::string_view("\0asm", 4), "application/wasm"},
    {"GIF8", "image/gif"},
}};

}  // namespace

std::string_view asset_content_type(std::string_view key, core::ByteView bytes) noexcept {
  for (const auto& [extension, type] : kByExtension) {
    if (core::ends_with_ascii_ci(key, extension)) return type;
  }
  // At most 8 bytes are read, the length of the longest signature, the PNG one.
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 8));
  for (const auto& [signature, type] : kBySignature) {
    if (head.starts_with(signature)) return type;
  }
  return "application/octet-stream";
}

}  // namespace quillmor::assets
