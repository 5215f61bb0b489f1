/*
 * Reads from the generated asset table: it decodes one stored file by key, and it gathers a page's
 * CSP digests as the shared script digests followed by that page's own.
 */
#include "assets/embedded_asset_table.h"

#include "assets/brotli_decode.h"

namespace quillmor::assets {

std::optional<core::Bytes> EmbeddedAssetTable::get_embedded_asset(std::string_view key) const {
  const StoredAsset* entry = assets.find(key);
  if (entry == nullptr) return std::nullopt;
  auto decoded = brotli_decode(entry->value);
  // A corrupt stream returns nullopt just like a missing key, with no message.
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::vector<AssetCspDigest> EmbeddedAssetTable::embedded_asset_csp_digests(std::string_view page_key) const {
  std::vector<AssetCspDigest> digests(script_digests.begin(), script_digests.end());
  if (const PageDigests* page = pages.find(page_key)) digests.insert(digests.end(), page->value.begin(), page->value.end());
  return digests;
}

}  // namespace quillmor::assets
