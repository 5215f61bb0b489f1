#include "core/base64.h"

#include <openssl/evp.h>

#include <algorithm>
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

// Bytes encoded per call to the library: a multiple of 3, so that only the
// last piece pads, and within the library's int lengths.
constexpr std::size_t kEncodedPiece = 3 * 1024 * 1024;

void append_standard(std::string& out, ByteView bytes) {
  const std::size_t start = out.size();
  const std::size_t size = start + (bytes.size() + 2) / 3 * 4;
  // One byte more than the text: the library ends each piece with a NUL.
  out.resize_and_overwrite(size + 1, [&](char* buf, std::size_t) {
    auto* p = reinterpret_cast<unsigned char*>(buf + start);
    for (std::size_t at = 0; at < bytes.size(); at += kEncodedPiece) {
      const std::size_t piece = std::min(kEncodedPiece, bytes.size() - at);
      p += EVP_EncodeBlock(p, bytes.data() + at, static_cast<int>(piece));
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

// Decodes unpadded symbols; the caller has dealt with "=". Written here
// because OpenSSL's and glib's decoders let white space and non-canonical
// text through and name no offset.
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

void append_base64(std::string& out, ByteView bytes) { append_standard(out, bytes); }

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
  append_standard(out, bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  return decode_symbols(text, url_table);
}

}  // namespace quillmor::core
