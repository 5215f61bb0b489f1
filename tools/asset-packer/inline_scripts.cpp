/*
 * Finds inline script contents in HTML text with a small hand-written scanner. The outer loop
 * skips comments and any tag other than a script start tag. read_open_tag walks a script's
 * attributes to find where its start tag ends and whether it has src. The content then runs to the
 * next "</script" in any letter case. The returned views point into the input, so the page text
 * must outlive them.
 */
#include "inline_scripts.h"

#include <algorithm>

#include "core/text.h"

namespace quillmor::asset_packer {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\f";

// `prefix` is lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only A-Z are folded, so a prefix holding an upper-case letter can never match.
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (starts_with_ci(text.substr(at), needle)) return at;
  }
  return std::string_view::npos;
}

struct OpenTag {
  bool has_src = false;
  std::size_t end = std::string_view::npos;  // just after the closing ">"
};

// Reads the attributes of a start tag from `at` (just after its name).
OpenTag read_open_tag(std::string_view html, std::size_t at) {
  OpenTag tag;
  while (at < html.size()) {
    at = html.find_first_not_of(kBlanks, at);
    if (at == std::string_view::npos) break;
    if (html[at] == '>') {
      tag.end = at + 1;
      return tag;
    }
    if (html[at] == '/') {
      ++at;
      continue;
    }
    const std::size_t name_end = std::min(html.find_first_of(" \t\n\r\f/>=", at), html.size());
    if (core::ascii_lower(html.substr(at, name_end - at)) == "src") tag.has_src = true;
    at = html.find_first_not_of(kBlanks, name_end);
    // An attribute without "=" has no value, so the loop reads the next name from this position.
    if (at == std::string_view::npos || html[at] != '=') continue;
    at = html.find_first_not_of(kBlanks, at + 1);
    if (at == std::string_view::npos) break;
    if (html[at] == '"' || html[at] == '\'') {
      const std::size_t close = html.find(html[at], at + 1);
      // An unclosed quote consumes the rest of the page, so end stays npos.
      at = close == std::string_view::npos ? html.size() : close + 1;
    } else {
      at = std::min(html.find_first_of(" \t\n\r\f>", at), html.size());
    }
  }
  return tag;
}

}  // namespace

std::vector<std::string_view> inline_script_texts(std::string_view html) {
  std::vector<std::string_view> texts;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.substr(at).starts_with("<!--")) {
      const std::size_t close = html.find("-->", at + 4);
      if (close == std::string_view::npos) break;
      at = close + 3;
      continue;
    }
    // name_end is the index just after "<script". The character there must end the name, so
    // "<scripts" is not matched.
    const std::size_t name_end = at + 7;
    if (!starts_with_ci(html.substr(at), "<script") || name_end >= html.size() ||
        std::string_view(" \t\n\r\f/>").find(html[name_end]) == std::string_view::npos) {
      ++at;
      continue;
    }
    const OpenTag tag = read_open_tag(html, name_end);
    // A start tag with no closing ">" ends the whole scan.
    if (tag.end == std::string_view::npos) break;
    const std::size_t close = find_ci(html, "</script", tag.end);
    const std::size_t content_end = close == std::string_view::npos ? html.size() : close;
    if (!tag.has_src) texts.push_back(html.substr(tag.end, content_end - tag.end));
    // Resuming at the close tag is harmless: "</script" fails the "<script" check and is stepped
    // over one character at a time.
    at = content_end;
  }
  return texts;
}

}  // namespace quillmor::asset_packer
