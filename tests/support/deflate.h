#pragma once
// Compresses bytes for test and benchmark fixtures: a gzip stream or a zlib
// stream, as tile sets store them.
#include <zlib.h>

#include "core/bytes.h"

namespace quillmor::test_support {

inline core::Bytes deflated(core::ByteView plain, bool gzip, int level = Z_BEST_COMPRESSION) {
  z_stream stream{};
  deflateInit2(&stream, level, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  core::Bytes out(deflateBound(&stream, plain.size()));
  stream.next_in = const_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace quillmor::test_support
