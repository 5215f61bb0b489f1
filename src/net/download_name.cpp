/*
 * Turns header values and page-supplied names into a file name that stays inside its folder and
 * cannot mislead when shown. each_character walks UTF-8 text loosely, and sanitized keeps the last
 * path component, mapping each character outside a small ASCII set to one "_".
 * response_download_name prefers the Content-Disposition name (filename* over filename), then
 * falls back to the asked name. It appends an extension from the content type when the name has
 * none.
 */
#include "net/download_name.h"

#include <array>
#include <utility>

#include "core/text.h"
#include "net/http_response_head.h"

namespace quillmor::net {

namespace {
constexpr std::size_t kNameCharacters = 120;

// Calls `visit` (code point, its bytes) for each character of UTF-8 `text`
// until it answers false; a stray byte counts as one character.
template <class Visit>
void each_character(std::string_view text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t point = lead;
    // A lead byte of 0xC0 or more keeps its payload bits, and each continuation byte that follows
    // adds six more. For example, 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9, which is "é". A stray
    // continuation byte is below 0xC0, so it stands alone.
    if (lead >= 0xc0) {
      point = lead >= 0xf0 ? lead & 0x07 : lead >= 0xe0 ? lead & 0x0f : lead & 0x1f;
      while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xc0) == 0x80)
        point = (point << 6) | (static_cast<unsigned char>(text[i + length++]) & 0x3f);
    }
    if (!visit(point, text.substr(i, length))) return;
    i += length;
  }
}

// The sanitised last component of `text`; empty when nothing is left.
std::string sanitized(std::string_view text) {
  // Only what follows the last "/" or "\\" is kept, so "..\\docs/report.csv" becomes "report.csv".
  auto separator = text.find_last_of("/\\");
  if (separator != std::string_view::npos) text.remove_prefix(separator + 1);
  std::string out;
  each_character(text, [&](char32_t c, std::string_view bytes) {
    bool kept = bytes.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '-' || c == '.' || c == '_');
    // One "_" for a whole character.
    out += kept ? static_cast<char>(c) : '_';
    // Stops at 120 bytes. Because every character adds exactly one byte, the name is also at most
    // 120 characters.
    return out.size() < kNameCharacters;
  });
  // Dots are stripped after truncation, so "...." ends empty and ".profile" becomes "profile". As
  // a result, a name is never "." or "..".
  auto first = out.find_first_not_of('.');
  out.erase(0, first == std::string::npos ? out.size() : first);
  return out;
}

// ISO-8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A byte of 0x80 or more becomes two UTF-8 bytes, for example 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// An RFC 5987 value "charset'language'percent-encoded"; none for a charset
// other than UTF-8 and ISO-8859-1 or a value without its two quotes.
std::optional<std::string> extended_value(std::string_view value) {
  auto first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The language between the quotes is ignored. "UTF-8'en'na%C3%AFve.csv" has charset "utf-8" and
  // decodes to "naïve.csv".
  auto charset = core::ascii_lower(value.substr(0, first));
  auto decoded = core::percent_decode(value.substr(second + 1));
  if (charset == "utf-8") return decoded;
  if (charset == "iso-8859-1") return latin1_to_utf8(decoded);
  return std::nullopt;
}
}  // namespace

std::string sanitize_download_name(std::string_view text) {
  auto name = sanitized(text);
  return name.empty() ? "download" : name;
}

bool is_bidi_control(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string replace_bidi_controls(std::string_view text) {
  std::string out;
  each_character(text, [&](char32_t c, std::string_view bytes) {
    out += is_bidi_control(c) ? std::string_view("_") : bytes;
    return true;
  });
  return out;
}

std::optional<std::string> content_disposition_file_name(std::string_view value) {
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  // The disposition type ("attachment", "inline") comes first; parameters follow, each after a ";".
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past the ";"
    // A parameter with no "=" before the next ";" is skipped. i moves to that ";", or to npos,
    // which ends the loop.
    auto equals = value.find_first_of("=;", i);
    if (equals == std::string_view::npos || value[equals] == ';') {
      i = equals;
      continue;
    }
    auto name = core::ascii_lower(detail::trim_ows(value.substr(i, equals - i)));
    i = equals + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string text;
    if (i < value.size() && value[i] == '"') {
      // A quoted string: a backslash takes the next character as it is.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
      }
      // After an unterminated quote, i is value.size(), so find returns npos and the loop ends.
      i = value.find(';', i);
    } else {
      auto end = value.find(';', i);
      text = detail::trim_ows(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end;
    }
    // Only the first usable instance of each parameter is taken. A filename* with an unhandled
    // charset stays unset, so a later filename* may still fill it.
    if (name == "filename*" && !extended) extended = extended_value(text);
    else if (name == "filename" && !plain) plain = std::move(text);
  }
  // An empty filename* result falls back to filename.
  if (extended && !extended->empty()) return extended;
  if (plain && !plain->empty()) return plain;
  return std::nullopt;
}

std::string_view extension_for_content_type(std::string_view content_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kExtensions = {{
      {"application/geo+json", "geojson"},
      {"application/vnd.geo+json", "geojson"},
      {"application/json", "json"},
      {"text/csv", "csv"},
      {"application/vnd.google-earth.kml+xml", "kml"},
      {"application/vnd.google-earth.kmz", "kmz"},
      {"application/gml+xml", "gml"},
      {"application/xml", "xml"},
      {"text/xml", "xml"},
      {"application/zip", "zip"},
      {"application/x-zip-compressed", "zip"},
      {"application/geopackage+sqlite3", "gpkg"},
      {"application/vnd.sqlite3", "sqlite"},
      {"application/x-sqlite3", "sqlite"},
      {"application/flatgeobuf", "fgb"},
      {"image/tiff", "tif"},
      {"image/png", "png"},
      {"image/jpeg", "jpg"},
      {"application/pdf", "pdf"},
      {"application/gzip", "gz"},
      {"text/html", "html"},
      {"text/plain", "txt"},
  }};
  // Parameters are cut off and case is folded, so "Text/CSV; charset=utf-8" is looked up as
  // "text/csv".
  auto type = core::ascii_lower(detail::trim_ows(content_type.substr(0, content_type.find(';'))));
  // Parameters such as "subtype=gml/3.1.1" are left out above.
  for (const auto& [media, extension] : kExtensions)
    if (type == media) return extension;
  return {};
}

std::string response_download_name(std::optional<std::string_view> content_disposition, std::string_view asked,
                                   std::optional<std::string_view> content_type) {
  std::string name;
  if (content_disposition)
    if (auto given = content_disposition_file_name(*content_disposition)) name = sanitized(*given);
  if (name.empty()) name = sanitize_download_name(asked);
  auto dot = name.rfind('.');
  // A trailing dot does not count as an extension. "report." gets "csv" to become "report.csv",
  // "report" gets ".csv", and "data.tar.gz" is left alone.
  bool has_extension = dot != std::string::npos && dot + 1 < name.size();
  if (!has_extension && content_type) {
    auto extension = extension_for_content_type(*content_type);
    // The longest extension, "geojson", added to a 120-byte name gives 128 bytes, which is within
    // kMaxFileNameBytes.
    if (!extension.empty()) name += (dot == std::string::npos ? "." : "") + std::string(extension);
  }
  return name;
}

}  // namespace quillmor::net
