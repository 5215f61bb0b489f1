#include "core/text.h"

#include <algorithm>
#include <cstdint>

namespace quillmor::core {
namespace {

struct Decoded {
  char32_t code_point;  // meaningful only when valid
  std::size_t length;   // bytes used; for an invalid sequence, its maximal subpart
  bool valid;
};

// Decodes the sequence starting at `s[0]` (s must not be empty). The range a
// continuation byte may take depends on the lead byte, which is what rules
// out overlong forms, surrogates and values above U+10FFFF.
Decoded decode_one(std::string_view s) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t needed = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    needed = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    needed = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    return {0, 1, false};
  }

  for (std::size_t i = 1; i <= needed; ++i) {
    if (i >= s.size()) return {0, i, false};
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < lower || b > upper) return {0, i, false};
    cp = cp << 6 | (b & 0x3Fu);
    lower = 0x80;
    upper = 0xBF;
  }
  return {cp, needed + 1, true};
}

bool is_continuation(char c) noexcept { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

bool is_ascii_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }

char to_ascii_lower(char c) noexcept { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view utf8) noexcept {
  while (!utf8.empty()) {
    const Decoded d = decode_one(utf8);
    if (!d.valid || !is_white_space(d.code_point)) break;
    utf8.remove_prefix(d.length);
  }
  while (!utf8.empty()) {
    // Step back to the lead byte of the last character (at most three
    // continuation bytes), then decode it forwards.
    std::size_t start = utf8.size() - 1;
    while (start > 0 && utf8.size() - start < 4 && is_continuation(utf8[start])) --start;
    const Decoded d = decode_one(utf8.substr(start));
    if (!d.valid || start + d.length != utf8.size() || !is_white_space(d.code_point)) break;
    utf8.remove_suffix(d.length);
  }
  return utf8;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (!d.valid) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

std::vector<std::string_view> split_white_space(std::string_view utf8) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, at = 0;
  bool in_piece = false;
  while (at < utf8.size()) {
    const Decoded d = decode_one(utf8.substr(at));
    const std::size_t length = d.length == 0 ? 1 : d.length;
    const bool space = d.valid && is_white_space(d.code_point);
    if (space && in_piece) pieces.push_back(utf8.substr(start, at - start));
    if (!space && !in_piece) start = at;
    in_piece = !space;
    at += length;
  }
  if (in_piece) pieces.push_back(utf8.substr(start));
  return pieces;
}

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Copy the longest valid run in one go; stop at the first bad sequence.
    std::size_t valid = 0;
    Decoded d{};
    while (valid < bytes.size()) {
      d = decode_one(bytes.substr(valid));
      if (!d.valid) break;
      valid += d.length;
    }
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (!bytes.empty()) {
      out.append(replacement);
      bytes.remove_prefix(d.length);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), to_ascii_lower);
  return out;
}

std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Back up over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

std::string repeated_value(std::string_view text) { return cut_text(text, kRepeatedValueBytes); }

std::string one_line(std::string_view text) {
  auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!control(text[i])) {
      out += text[i++];
      continue;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (i < text.size() && (control(text[i]) || text[i] == ' ')) ++i;
    out += ' ';
  }
  auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) noexcept {
  if (suffix.size() > text.size()) return false;
  return std::ranges::equal(text.substr(text.size() - suffix.size()), suffix,
                            [](char a, char b) { return to_ascii_lower(a) == to_ascii_lower(b); });
}

namespace {
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

std::vector<std::pair<std::string_view, std::string_view>> split_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    pairs.emplace_back(piece.substr(0, eq), eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
  }
  return pairs;
}

}  // namespace quillmor::core
