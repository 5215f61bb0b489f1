#include "assets/embedded_asset_table.h"

namespace quillmor::assets {

EmbeddedAssetTable embedded_asset_table() { return {}; }

}  // namespace quillmor::assets
