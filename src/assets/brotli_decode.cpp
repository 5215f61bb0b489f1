/*
 * Decodes a whole brotli stream held in memory. It feeds the stream to the library decoder in
 * pieces and collects output through a fixed window, failing on a decoder error, an early end or
 * trailing bytes.
 */
#include "assets/brotli_decode.h"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

namespace quillmor::assets {
namespace {

constexpr std::size_t kPiece = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::expected<core::Bytes, std::string> brotli_decode(core::ByteView stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::unexpected("the brotli decoder could not be created");

  core::Bytes out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kPiece> window;
  std::size_t consumed = 0;
  for (;;) {
    // For example, a 10000-byte stream is offered 4096, then 4096, then 1808 bytes, each counted
    // from whatever the decoder has not taken yet.
    const std::size_t piece = std::min(kPiece, stream.size() - consumed);
    const std::uint8_t* next_in = stream.data() + consumed;
    std::size_t available_in = piece;
    std::uint8_t* next_out = window.data();
    std::size_t available_out = window.size();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    // Only input the decoder took counts as consumed, so untaken bytes are offered again in the
    // next round.
    consumed += piece - available_in;
    // next_out marks how far the window was filled, so only the produced bytes are appended.
    out.insert(out.end(), window.data(), next_out);

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success with input left over means bytes follow the stream's end.
        if (consumed != stream.size()) return std::unexpected("bytes follow the end of the brotli stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == stream.size()) return std::unexpected("the brotli stream ends early");
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::unexpected(std::string("brotli: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

}  // namespace quillmor::assets
