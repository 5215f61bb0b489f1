#include "local/mbtiles_tile_data.h"

#include <algorithm>
#include <climits>
#include <zlib.h>

namespace quillmor::local {
namespace {
std::string describe_size(std::size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}
// A gzip stream ends with its inflated size (modulo 2^32), which is the
// right first buffer for a tile; otherwise tiles usually inflate to a few
// times their size, and the buffer grows from there.
std::size_t first_buffer_size(core::ByteView data, Wrapping wrapping) {
  if (wrapping == Wrapping::Gzip && data.size() >= 18) {
    const auto* end = data.data() + data.size();
    std::size_t size = std::size_t{end[-4]} | std::size_t{end[-3]} << 8 | std::size_t{end[-2]} << 16 |
                       std::size_t{end[-1]} << 24;
    // Deflate shrinks data at most about 1032 to 1, so a larger claim is false.
    if (size > 0 && size / 1032 <= data.size()) return size;
  }
  return std::max<std::size_t>(data.size() * 4, 4096);
}
}  // namespace

std::expected<core::Bytes, std::string> inflate_capped(core::ByteView data, Wrapping wrapping, std::size_t limit) {
  z_stream stream{};
  const int window_bits = wrapping == Wrapping::Gzip ? 16 + MAX_WBITS : MAX_WBITS;
  if (inflateInit2(&stream, window_bits) != Z_OK) return std::unexpected(std::string("could not start the decoder"));

  core::Bytes out;
  out.resize(std::min(limit, first_buffer_size(data, wrapping)));
  stream.next_in = const_cast<Bytef*>(data.data());
  std::size_t input_left = data.size();
  std::size_t produced = 0;
  std::string failure;
  // A gzip file may hold several members one after the other; each is
  // inflated in turn, as gzip itself does, and bytes after the last are left.
  const auto another_member = [&] {
    return wrapping == Wrapping::Gzip && input_left >= 2 && stream.next_in[0] == 0x1F && stream.next_in[1] == 0x8B;
  };
  for (;;) {
    const auto in_chunk = static_cast<uInt>(std::min<std::size_t>(input_left, UINT_MAX));
    stream.avail_in = in_chunk;
    if (produced == out.size()) {
      if (out.size() >= limit) {
        // Full at the cap: the stream may still end without another byte.
        std::uint8_t probe = 0;
        stream.next_out = &probe;
        stream.avail_out = 1;
        int status = inflate(&stream, Z_NO_FLUSH);
        input_left -= in_chunk - stream.avail_in;
        if (status == Z_STREAM_END && stream.avail_out == 1) {
          if (!another_member()) break;
          inflateReset(&stream);
          continue;
        }
        failure = "the inflated tile is larger than " + describe_size(limit);
        break;
      }
      out.resize(std::min(limit, out.size() * 2));
    }
    stream.next_out = out.data() + produced;
    const auto out_chunk = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
    stream.avail_out = out_chunk;
    int status = inflate(&stream, Z_NO_FLUSH);
    produced += out_chunk - stream.avail_out;
    input_left -= in_chunk - stream.avail_in;
    if (status == Z_STREAM_END) {
      if (!another_member()) break;
      inflateReset(&stream);
      continue;
    }
    if (status == Z_OK) continue;
    if (status == Z_BUF_ERROR && stream.avail_out != 0) {
      failure = "unexpected end of stream";
      break;
    }
    if (status == Z_BUF_ERROR) continue;  // only more room is needed
    failure = stream.msg ? stream.msg : "invalid compressed data";
    break;
  }
  inflateEnd(&stream);
  if (!failure.empty()) return std::unexpected(std::move(failure));
  out.resize(produced);
  return out;
}

std::expected<std::optional<core::Bytes>, std::string> inflate_tile(core::ByteView stored, std::size_t limit) {
  if (stored.size() >= 2 && stored[0] == 0x1F && stored[1] == 0x8B) {
    auto inflated = inflate_capped(stored, Wrapping::Gzip, limit);
    if (!inflated) return std::unexpected("Could not decompress gzip tile: " + inflated.error());
    return std::move(*inflated);
  }
  if (stored.size() > 2 && stored[0] == 0x78) {
    if (auto inflated = inflate_capped(stored, Wrapping::Zlib, limit)) return std::move(*inflated);
  }
  return std::nullopt;
}

}  // namespace quillmor::local
