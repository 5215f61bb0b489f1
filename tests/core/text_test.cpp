#include "core/text.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

std::string utf8_of(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

const char32_t white_space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                0x3000};

TEST(IsWhiteSpace, ExactlyTheWhiteSpaceProperty) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) ++count;
  }
  EXPECT_EQ(count, 25);
  for (const char32_t c : white_space) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Look-alikes that are not White_Space.
  for (const char32_t c : {0x00u, 0x1Cu, 0x1Fu, 0x180Eu, 0x200Bu, 0x2060u, 0xFEFFu}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(TrimWhiteSpace, RemovesEveryKindFromBothEnds) {
  for (const char32_t c : white_space) {
    const std::string ws = utf8_of(c);
    EXPECT_EQ(trim_white_space(ws + "a b" + ws + ws), "a b") << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(trim_white_space(ws), "") << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(TrimWhiteSpace, KeepsOtherCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"x", "x"},
      {" \xE2\x80\x8B", "\xE2\x80\x8B"},          // zero width space stays
      {"\xEF\xBB\xBF a", "\xEF\xBB\xBF a"},       // byte order mark stays
      {"\xC3\xA0 ", "\xC3\xA0"},                  // à shares its lead byte with nothing here
      {" \xE3\x80\x81", "\xE3\x80\x81"},          // U+3001 is close to U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"\xF0\x9F\x98\x80\xE3\x80\x80", "\xF0\x9F\x98\x80"},
      {"\x80 ", "\x80"},                          // stray byte is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out);
}

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;  // with U+FFFD written as "?"
};

const Utf8Case utf8_cases[] = {
    {"", true, ""},
    {"plain", true, "plain"},
    {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
    {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},          // U+D7FF
    {"\xEE\x80\x80", true, "\xEE\x80\x80"},          // U+E000
    {"\xF0\x9F\x98" "A", false, "?A"},               // truncated, then ASCII
    {"\xC0\x80", false, "??"},                       // overlong NUL
    {"\xC1\xBF", false, "??"},                       // overlong
    {"\xE0\x80\xAF", false, "???"},                  // overlong
    {"\xF0\x80\x80\xAF", false, "????"},             // overlong
    {"\xED\xA0\x80", false, "???"},                  // surrogate
    {"\xED\xBF\xBF", false, "???"},                  // surrogate
    {"\xF4\x90\x80\x80", false, "????"},             // above U+10FFFF
    {"\xF5\x80\x80\x80", false, "????"},
    {"\xFF", false, "?"},
    {"\x80\xBF", false, "??"},                       // lone continuation bytes
    {"\xE2\x82", false, "?"},                        // truncated at end
    {"\xE2\x82\xE2\x82\xAC", false, "?\xE2\x82\xAC"},
    {"a\xC3", false, "a?"},
    {"\xF1\x80\x80\xE1\x80\xC0" "b", false, "???b"},
    // Sample from the Unicode Standard, section 3.9 (U+FFFD substitution).
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false, "a???b?c??d"},
};

std::string shown(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "\xEF\xBF\xBD") == 0) {
      out += '?';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(SplitWhiteSpace, PiecesBetweenRunsOfAnyWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("GET /a HTTP/1.1\r\n"), (Pieces{"GET", "/a", "HTTP/1.1"}));
  EXPECT_EQ(split_white_space("  a\t\u3000b\u00a0 c "), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(split_white_space(" \n "), Pieces{});
  EXPECT_EQ(split_white_space("\u00e9t\u00e9"), Pieces{"\u00e9t\u00e9"});
}

TEST(Utf8, ValidityAndLossyDecoding) {
  for (const auto& c : utf8_cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    const std::string lossy = utf8_lossy(c.bytes);
    EXPECT_EQ(shown(lossy), c.lossy) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(lossy));
    if (c.valid) {
      EXPECT_EQ(lossy, c.bytes);
    }
  }
}

TEST(Utf8, EveryCodePointEncodingIsValid) {
  for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x20000 ? 1 : 97)) {
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    EXPECT_EQ(is_valid_utf8(utf8_of(c)), !surrogate) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("AbZ@[`az09 \xC3\x89\xC3\xA9"), "abz@[`az09 \xC3\x89\xC3\xA9");
  struct Case {
    const char* text;
    const char* suffix;
    bool expected;
  };
  const Case cases[] = {
      {"map.QUILLMOR", ".quillmor", true}, {"map.quillmor", ".QuillMor", true},
      {"x", "", true},                     {"", "", true},
      {"or", ".quillmor", false},          {"map.quillmorx", ".quillmor", false},
      {"map.\xC3\x89", ".\xC3\xA9", false}, {"map_quillmor", ".quillmor", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ends_with_ascii_ci(c.text, c.suffix), c.expected) << c.text << " / " << c.suffix;
  }
}

}  // namespace
}  // namespace quillmor::core

namespace quillmor::core {
namespace {

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"a%20b", "a b"}, {"%2f%2F", "//"}, {"%", "%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"100%", "100%"},
      {"%ff", "\xff"},  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(MessageText, ControlCharactersNeverReachAMessage) {
  const std::pair<std::string, std::string> one_line_cases[] = {
      {"Connection refused\n\tIs the server running?\n", "Connection refused Is the server running?"},
      {"  a \r\n b  ", "a b"},
      {"no  breaks", "no  breaks"},
      {"\n\t", ""},
  };
  for (const auto& [text, line] : one_line_cases) EXPECT_EQ(one_line(text), line) << text;
  EXPECT_EQ(escape_controls(std::string("a\r\n\t\0\x1b\x7f \xc3\xa9", 10)), "a\\r\\n\\t\\0\\x1b\\x7f \xc3\xa9");
}

}  // namespace
}  // namespace quillmor::core
