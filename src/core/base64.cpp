#include "core/base64.h"

#include <array>
#include <cstdint>

namespace quillmor::core {
namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t not_in_alphabet = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(not_in_alphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable standard_table = make_decode_table(standard_alphabet);
constexpr DecodeTable url_table = make_decode_table(url_alphabet);

void append_encoded(std::string& out, ByteView bytes, std::string_view alphabet, bool pad) {
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  const std::size_t start = out.size();
  const std::size_t size = start + full * 4 + tail;
  // The callback's own size argument is not trusted: libstdc++ 12 may pass
  // the grown capacity instead of the size asked for.
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    char* p = buf + start;
    const std::uint8_t* in = bytes.data();
    for (std::size_t i = 0; i < full; ++i, in += 3) {
      const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
      *p++ = alphabet[v >> 18];
      *p++ = alphabet[v >> 12 & 63];
      *p++ = alphabet[v >> 6 & 63];
      *p++ = alphabet[v & 63];
    }
    if (rest != 0) {
      const std::uint32_t v = std::uint32_t{in[0]} << 16 | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
      *p++ = alphabet[v >> 18];
      *p++ = alphabet[v >> 12 & 63];
      if (rest == 2) *p++ = alphabet[v >> 6 & 63];
      if (pad) {
        *p++ = '=';
        if (rest == 1) *p++ = '=';
      }
    }
    return size;
  });
}

std::string describe_char(char c, std::size_t offset) {
  const auto u = static_cast<unsigned char>(c);
  std::string shown;
  if (u >= 0x21 && u < 0x7F) {
    shown = std::string("'") + c + "'";
  } else {
    constexpr std::string_view hex = "0123456789ABCDEF";
    shown = std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
  }
  return "invalid base64 character " + shown + " at offset " + std::to_string(offset);
}

// Decodes unpadded symbols; the caller has dealt with "=".
std::expected<Bytes, std::string> decode_symbols(std::string_view text, const DecodeTable& table) {
  if (text.size() % 4 == 1) {
    return std::unexpected("invalid base64 length " + std::to_string(text.size()));
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == not_in_alphabet) return std::unexpected(describe_char(text[i], i));
    acc = acc << 6 | v;
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // A final group of 2 or 3 symbols carries 1 or 2 bytes; the bits left over
  // must be zero, or the text is not the canonical encoding of any bytes.
  switch (text.size() % 4) {
    case 2:
      if ((acc & 0xF) != 0) return std::unexpected(std::string("invalid base64: nonzero trailing bits"));
      out.push_back(static_cast<std::uint8_t>(acc >> 4));
      break;
    case 3:
      if ((acc & 0x3) != 0) return std::unexpected(std::string("invalid base64: nonzero trailing bits"));
      out.push_back(static_cast<std::uint8_t>(acc >> 10));
      out.push_back(static_cast<std::uint8_t>(acc >> 2));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

void append_base64(std::string& out, ByteView bytes) {
  append_encoded(out, bytes, standard_alphabet, true);
}

std::string base64_encode(ByteView bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected("invalid base64 length " + std::to_string(text.size()) +
                           " (not a multiple of 4)");
  }
  // Up to two "=" may end the text; any other "=" is then an invalid character.
  std::size_t symbols = text.size();
  for (int i = 0; i < 2 && symbols > 0 && text[symbols - 1] == '='; ++i) --symbols;
  return decode_symbols(text.substr(0, symbols), standard_table);
}

std::string base64url_encode(ByteView bytes) {
  std::string out;
  append_encoded(out, bytes, url_alphabet, false);
  return out;
}

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  return decode_symbols(text, url_table);
}

}  // namespace quillmor::core
