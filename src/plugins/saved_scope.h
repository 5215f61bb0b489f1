#pragma once
// The file format of saved file-access scopes (".persisted-scope",
// ".persisted-scope-asset"): the allowed list, then the forbidden list; each
// list an unsigned 64-bit little-endian count followed by that many entries,
// each entry its byte length (unsigned 64-bit little-endian) and that many
// bytes of UTF-8. Bytes after the forbidden list are ignored.
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace quillmor::plugins {

struct SavedScope {
  std::vector<std::string> allowed;
  std::vector<std::string> forbidden;
  friend bool operator==(const SavedScope&, const SavedScope&) = default;
};

// None when the bytes end inside a count, a length or an entry, or an entry
// is not valid UTF-8.
std::optional<SavedScope> decode_saved_scope(core::ByteView bytes);
core::Bytes encode_saved_scope(const SavedScope& scope);

inline constexpr std::string_view kFsScopeFile = ".persisted-scope";
inline constexpr std::string_view kAssetScopeFile = ".persisted-scope-asset";

}  // namespace quillmor::plugins
