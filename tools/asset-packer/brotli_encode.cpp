/*
 * Compresses the whole buffer in one call into an output sized for brotli's worst case, then trims
 * it to the length the encoder reports.
 */
#include "brotli_encode.h"

#include <brotli/encode.h>

namespace quillmor::asset_packer {

std::expected<core::Bytes, std::string> brotli_encode(core::ByteView data, int quality, int window_bits) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) return std::unexpected("the file is too large for one brotli stream");
  core::Bytes out(size);
  if (BrotliEncoderCompress(quality, window_bits, BROTLI_MODE_GENERIC, data.size(), data.data(), &size, out.data()) !=
      BROTLI_TRUE) {
    return std::unexpected("brotli compression failed");
  }
  // On success the encoder has rewritten size from the buffer's capacity to the stream's actual
  // length.
  out.resize(size);
  return out;
}

}  // namespace quillmor::asset_packer
