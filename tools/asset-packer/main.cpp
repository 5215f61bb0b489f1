// asset-packer DIST_DIR OUT_DIR: packs the front-end's files into the
// embedded asset table's sources (see packed_table.h).
#include <cstdio>
#include <string>

#include "dist_files.h"
#include "packed_table.h"

int main(int argc, char** argv) {
  using namespace quillmor::asset_packer;
  if (argc != 3) {
    std::fputs("usage: asset-packer DIST_DIR OUT_DIR\n", stderr);
    return 2;
  }
  auto files = list_dist_files(argv[1]);
  if (!files) {
    std::fprintf(stderr, "asset-packer: %s\n", files.error().c_str());
    return 1;
  }
  if (auto packed = pack_asset_table(*files, argv[2]); !packed) {
    std::fprintf(stderr, "asset-packer: %s\n", packed.error().c_str());
    return 1;
  }
  return 0;
}
