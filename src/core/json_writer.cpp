#include "core/json_writer.h"

#include <array>
#include <cstring>

#include "core/text.h"

namespace quillmor::core {
namespace {

// Each byte value as its decimal digits followed by a comma, padded to four
// characters so that every entry can be copied with one fixed-size memcpy.
struct DigitsComma {
  std::array<char, 4> text;
  std::size_t size;
};

constexpr std::array<DigitsComma, 256> make_digit_table() {
  std::array<DigitsComma, 256> table{};
  for (std::size_t v = 0; v < 256; ++v) {
    auto& entry = table[v];
    std::size_t n = 0;
    if (v >= 100) entry.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) entry.text[n++] = static_cast<char>('0' + v / 10 % 10);
    entry.text[n++] = static_cast<char>('0' + v % 10);
    entry.text[n++] = ',';
    entry.size = n;
  }
  return table;
}

constexpr auto digit_table = make_digit_table();

// An element as a message names it: numbers and literals as written, other
// values by their kind alone (an element may be a string or array of any size).
std::string kind_of(const Json& element) {
  if (element.is_number() || element.is_boolean() || element.is_null()) return to_compact_json(element);
  if (element.is_string()) return "a string";
  if (element.is_array()) return "an array";
  if (element.is_object()) return "an object";
  return "a binary value";
}

}  // namespace

void append_byte_array_json(std::string& out, ByteView bytes) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  const std::size_t start = out.size();
  // "[" + at most four characters per byte; the last comma becomes "]".
  out.resize_and_overwrite(start + 1 + 4 * bytes.size(), [&](char* buf, std::size_t) {
    char* p = buf + start;
    *p++ = '[';
    for (const std::uint8_t b : bytes) {
      const auto& entry = digit_table[b];
      std::memcpy(p, entry.text.data(), 4);
      p += entry.size;
    }
    p[-1] = ']';
    return static_cast<std::size_t>(p - buf);
  });
}

std::string byte_array_json(ByteView bytes) {
  std::string out;
  append_byte_array_json(out, bytes);
  return out;
}

std::expected<Bytes, std::string> parse_byte_array_json(const Json& value) {
  if (!value.is_array()) {
    return std::unexpected("expected an array of bytes, got " + std::string(value.type_name()));
  }
  Bytes bytes;
  bytes.reserve(value.size());
  for (const Json& element : value) {
    // Built values may hold small integers as signed; parsed ones are unsigned.
    if (element.is_number_integer()) {
      const bool in_range = element.is_number_unsigned()
                                ? element.get<Json::number_unsigned_t>() <= 255
                                : element.get<Json::number_integer_t>() >= 0 &&
                                      element.get<Json::number_integer_t>() <= 255;
      if (in_range) {
        bytes.push_back(element.get<std::uint8_t>());
        continue;
      }
    }
    return std::unexpected("byte array element " + std::to_string(bytes.size()) + " is " + kind_of(element) +
                           ", not an integer from 0 to 255");
  }
  return bytes;
}

void append_json_string(std::string& out, std::string_view text) {
  std::string replaced;
  if (!is_valid_utf8(text)) {
    replaced = utf8_lossy(text);
    text = replaced;
  }
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

}  // namespace quillmor::core
