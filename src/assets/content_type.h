#pragma once
// The media type an asset is served with: by the extension of its key
// (letter case ignored), else by the signature of a few binary formats,
// else "application/octet-stream".
#include <string_view>

#include "core/bytes.h"

namespace quillmor::assets {

std::string_view asset_content_type(std::string_view key, core::ByteView bytes) noexcept;

}  // namespace quillmor::assets
