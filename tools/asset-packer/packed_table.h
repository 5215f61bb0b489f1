#pragma once
// Packs a dist folder's files into the embedded asset table and writes it as
// three files in the output folder:
//   assets.bin         the stored (brotli) streams, concatenated in table order;
//   assets_blob.S      assembles assets.bin into read-only data under one
//                      global symbol (".incbin", found through the assembler's
//                      include path, so the output does not name its folder);
//   assets_table.cpp   the hash arrays, keys with offsets into the blob, the
//                      CSP digests and the definition of embedded_asset_table().
// The same files give byte-identical output.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "dist_files.h"

namespace quillmor::asset_packer {

inline constexpr std::string_view kBlobSymbol = "quillmor_embedded_assets_blob";

std::expected<void, std::string> pack_asset_table(const std::vector<DistFile>& files,
                                                  const std::filesystem::path& out_dir);

}  // namespace quillmor::asset_packer
