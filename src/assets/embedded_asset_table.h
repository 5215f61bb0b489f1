#pragma once
// The table of the web interface's files compiled into the program. Start-up
// prepares its descriptor and hands it to the application context; until the
// interface is packed into the program the table is empty.
#include <cstddef>
#include <span>
#include <string_view>

namespace quillmor::assets {

struct EmbeddedAssetTable {
  // Digests ('sha256-…') of the application's scripts, added to "script-src".
  std::span<const std::string_view> script_digests;
  std::size_t asset_count = 0;
};

// The descriptor of the table built into this program.
EmbeddedAssetTable embedded_asset_table();

}  // namespace quillmor::assets
