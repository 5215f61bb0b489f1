// Small text utilities over UTF-8 held in std::string / std::string_view.
//
// White space is the full Unicode White_Space property. Validation follows
// the UTF-8 definition strictly (no overlong forms, no surrogates, nothing
// above U+10FFFF). Lossy decoding replaces each maximal invalid subpart with
// one U+FFFD, as the WHATWG Encoding Standard and Unicode recommend.
// Case folding here is ASCII only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmor::core {

bool is_white_space(char32_t c) noexcept;

// `utf8` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view utf8) noexcept;

bool is_valid_utf8(std::string_view bytes) noexcept;

// The pieces of valid UTF-8 text between runs of White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view utf8);

std::string utf8_lossy(std::string_view bytes);

// Copy with A-Z turned to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The C locale's white space: space, tab, line feed, carriage return, form
// feed and vertical tab.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "%XX" sequences (either case of hex digit) turned into their bytes; a "%"
// not followed by two hex digits is kept as it is. The result may not be UTF-8.
std::string percent_decode(std::string_view text);

// `text` cut to at most `max_bytes` bytes, not inside a UTF-8 sequence, with
// "…" after it when something was cut: for quoting outside text in messages.
std::string cut_text(std::string_view text, std::size_t max_bytes);

// How much of a value taken from the input a message repeats.
inline constexpr std::size_t kRepeatedValueBytes = 300;

// A value from the input (a path, a name, an address) as an error message
// repeats it: cut to kRepeatedValueBytes with "…", so a huge argument never
// comes back whole inside its own error.
std::string repeated_value(std::string_view text);

// `text` on one line, for quoting in a message: each run of ASCII control
// characters (line breaks, tabs, NUL …) and the blanks around it becomes one
// space, and blanks at both ends are removed.
std::string one_line(std::string_view text);

// Outside text quoted in a message as it was sent, but with each ASCII
// control character written out: "\r", "\n", "\t", "\0", else "\xNN", so a
// message never carries a line break or a NUL it was sent.
std::string escape_controls(std::string_view text);

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) noexcept;

// The name=value pieces of a query or form text split at '&' and the first
// '=', still encoded; empty pieces are skipped and a piece without '=' has an
// empty value. Callers decode with the rules of their own peer.
std::vector<std::pair<std::string_view, std::string_view>> split_query_pairs(std::string_view query);

}  // namespace quillmor::core
