/*
 * Undoes a response's content codings in memory, using zlib for gzip and deflate and the Brotli
 * library for br. content_codings collects the names from the Content-Encoding headers, and
 * can_decode checks each one. decode_content_codings then removes the layers from last to first,
 * feeding each stage's output to the next. Each decoder writes through a fixed window and keeps
 * output only while the total stays within the limit.
 */
#include "net/content_coding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/text.h"
#include "net/http_response_head.h"

namespace quillmor::net {

namespace {
// Output is taken through a window of this size, so a body that decodes to
// more than the limit is stopped before it is held.
constexpr std::size_t kWindow = 64 * 1024;

using Decoded = std::expected<core::Bytes, DecodeFailure>;

DecodeFailure failure(std::string text) { return {false, std::move(text)}; }

// Appends a window's output, unless it would pass the limit.
bool take(core::Bytes& out, const std::uint8_t* data, std::size_t size, std::size_t limit) {
  // Written as a subtraction so it cannot overflow, because out never holds more than limit. With
  // a limit of 100 and 90 bytes held, a 16-byte window is refused.
  if (size > limit - out.size()) return false;
  out.insert(out.end(), data, data + size);
  return true;
}

// A zlib stream (window bits as inflateInit2 takes them); gzip members that
// follow one another are decoded in turn, as gzip itself does.
Decoded inflate_body(core::ByteView in, int window_bits, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return std::unexpected(failure("the decoder could not start"));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  core::Bytes out;
  std::array<std::uint8_t, kWindow> window;
  std::optional<DecodeFailure> failed;
  for (;;) {
    z.next_out = window.data();
    z.avail_out = static_cast<uInt>(window.size());
    int status = inflate(&z, Z_NO_FLUSH);
    std::size_t got = window.size() - z.avail_out;
    if (!take(out, window.data(), got, limit)) {
      failed = DecodeFailure{true, {}};
      break;
    }
    if (status == Z_STREAM_END) {
      // Gzip mode means window bits above MAX_WBITS, which the caller sets as 16 + MAX_WBITS.
      // Another member is decoded only when the remaining input starts with the gzip magic bytes
      // 0x1F 0x8B. Any other trailing bytes are left undecoded.
      bool gzip_follows = window_bits > MAX_WBITS && z.avail_in >= 2 && z.next_in[0] == 0x1F && z.next_in[1] == 0x8B;
      if (!gzip_follows) break;
      inflateReset(&z);
      continue;
    }
    // Z_BUF_ERROR with some output only means the window filled. With nothing produced and the
    // input used up, the body stopped before its stream ended.
    if (status == Z_OK || (status == Z_BUF_ERROR && got > 0)) continue;
    failed = failure(status == Z_BUF_ERROR ? "the compressed body ends early" : z.msg ? z.msg : "invalid compressed data");
    break;
  }
  inflateEnd(&z);
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// "deflate" is meant as a zlib stream, but some servers send raw deflate,
// which browsers accept too.
Decoded deflate_body(core::ByteView in, std::size_t limit) {
  // This is the RFC 1950 header check: the first byte's low nibble is method 8, and the first two
  // bytes read big-endian are a multiple of 31. For example, 0x78 0x9C gives 30876, which is 31 ×
  // 996. Anything else is read as raw deflate through negative window bits.
  bool zlib_header = in.size() >= 2 && (in[0] & 0x0F) == 8 && ((in[0] << 8) | in[1]) % 31 == 0;
  return inflate_body(in, zlib_header ? MAX_WBITS : -MAX_WBITS, limit);
}

Decoded brotli_body(core::ByteView in, std::size_t limit) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected(failure("the decoder could not start"));
  const std::uint8_t* next_in = in.data();
  std::size_t avail_in = in.size();
  core::Bytes out;
  std::array<std::uint8_t, kWindow> window;
  std::optional<DecodeFailure> failed;
  for (;;) {
    std::uint8_t* next_out = window.data();
    std::size_t avail_out = window.size();
    auto result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    if (!take(out, window.data(), window.size() - avail_out, limit)) {
      failed = DecodeFailure{true, {}};
      break;
    }
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was offered at once, so a decoder still asking for more means the body is cut
    // short.
    failed = failure(result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                         ? "the compressed body ends early"
                         : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)));
    break;
  }
  BrotliDecoderDestroyInstance(state);
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}
}  // namespace

std::vector<std::string> content_codings(const HeaderList& headers) {
  std::vector<std::string> codings;
  for (const auto& [name, value] : headers) {
    if (name != "content-encoding") continue;
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      auto coding = core::ascii_lower(detail::trim_ows(rest.substr(0, comma)));
      // Empty pieces, as in "gzip,,br", are skipped. Several headers append in order, so "gzip"
      // followed by "br, identity" yields gzip, br.
      if (!coding.empty() && coding != "identity") codings.push_back(std::move(coding));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings;
}

bool can_decode(const std::vector<std::string>& codings) {
  return std::all_of(codings.begin(), codings.end(), [](const std::string& coding) {
    return coding == "gzip" || coding == "x-gzip" || coding == "deflate" || coding == "br";
  });
}

std::expected<core::Bytes, DecodeFailure> decode_content_codings(core::Bytes body, const std::vector<std::string>& codings,
                                                                 std::size_t limit) {
  // Any coding other than br and deflate is decoded as gzip. That covers both "gzip" and "x-gzip",
  // the remaining names can_decode accepts.
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    Decoded decoded = *coding == "br"        ? brotli_body(body, limit)
                      : *coding == "deflate" ? deflate_body(body, limit)
                                             : inflate_body(body, 16 + MAX_WBITS, limit);
    if (!decoded) {
      // An over-limit failure carries no text, so the coding's name is put only in front of a real
      // decoding error.
      if (!decoded.error().over_limit) decoded.error().text = "could not decode the " + *coding + " body: " + decoded.error().text;
      return decoded;
    }
    body = std::move(*decoded);
  }
  return body;
}

}  // namespace quillmor::net
