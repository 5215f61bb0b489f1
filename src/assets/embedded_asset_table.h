#pragma once
// The table of the web interface's files compiled into the program.
//
// Each file is stored as one brotli stream under its key: "/" + its path
// below the front-end's dist folder with "/" separators, letter case kept,
// not percent-encoded. Keys are found through a perfect hash (perfect_hash.h).
// Alongside the files the table holds the content-security-policy sources
// that pages need: one 'sha256-…' source for every ".js" asset (sorted by
// byte order) and, for each HTML page, the sources of its inline scripts.
//
// The descriptor only names static arrays; it is cheap to copy and valid for
// the life of the program. The asset packer (tools/asset-packer) generates the
// arrays and the definition of `embedded_asset_table()`, so every program
// links the table it was built with, and one that links none fails to link.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assets/perfect_hash.h"
#include "core/bytes.h"

namespace quillmor::assets {

enum class CspDigestKind : std::uint8_t { Script, Style };

struct AssetCspDigest {
  CspDigestKind kind = CspDigestKind::Script;
  std::string_view source;  // e.g. 'sha256-…=' with its quotes
};

// A key and its stored (compressed) bytes.
using StoredAsset = KeyedEntry<core::ByteView>;
// An HTML page's key and the sources of its inline content.
using PageDigests = KeyedEntry<std::span<const AssetCspDigest>>;

struct EmbeddedAssetTable {
  PerfectHashMap<core::ByteView> assets;
  std::span<const AssetCspDigest> script_digests;  // of every ".js" asset, ascending
  PerfectHashMap<std::span<const AssetCspDigest>> pages;

  // The uncompressed bytes stored under exactly `key`; nothing when there is
  // no such key or its stream does not decode.
  std::optional<core::Bytes> get_embedded_asset(std::string_view key) const;

  // The table's script digests in stored order, then those of the page
  // `page_key` when it is one of the table's pages.
  std::vector<AssetCspDigest> embedded_asset_csp_digests(std::string_view page_key) const;

  // Every key with its stored bytes, in table order.
  std::span<const StoredAsset> stored_assets() const noexcept { return assets.entries; }
};

// The descriptor of the table built into this program (defined in generated code).
EmbeddedAssetTable embedded_asset_table();

}  // namespace quillmor::assets
