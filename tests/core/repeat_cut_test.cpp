#include "core/repeat_cut.h"

#include <string>

#include <gtest/gtest.h>

#include "core/text.h"

namespace quillmor::core {
namespace {

// A value that does not repeat itself every few bytes: each block differs.
std::string varied(std::size_t bytes, char first = 'a') {
  std::string out;
  const char base = first >= 'a' ? 'a' : 'A';
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += static_cast<char>(base + (first - base + i) % 26) + std::to_string(i);
  out.resize(bytes);
  return out;
}

struct CutCase {
  const char* name;
  std::vector<std::string> input;
  std::string message;
  std::string starts, ends;  // what the cut message keeps of the message
  std::size_t at_most;       // bytes of the cut message
  bool changed;
};

TEST(RepeatCut, CutsWhatTheMessageRepeatsOfTheInputOnly) {
  const std::string path = "/" + varied(1 << 20);
  const std::string host = varied(200 << 10, 'A');
  const std::string other = varied(5000, 'k');
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += i % 3 ? "é" : "x";
    return s;
  }();
  const std::vector<CutCase> cases = {
      {"a path in the middle", {path}, "Refusing to read \"" + path + "\": not selected", "Refusing to read \"/a0b1",
       "\": not selected", 600, true},
      {"a host lower-cased, after the scheme", {"https://" + host + "/x"},
       "Could not resolve " + ascii_lower(host) + ": no such host", "Could not resolve ", ": no such host", 600, true},
      {"two values", {path, "s3://" + host},
       "copy " + path + " to " + "s3://" + host + " failed", "copy /a0", " failed", 1000, true},
      {"a value cut before, as the local-file commands do", {path}, "Refusing \"" + cut_text(path, 300) + "\"",
       "Refusing \"", "…\"", 400, false},
      {"a long message of its own", {path}, "The server said: " + other, "The server said: ", other.substr(4000),
       other.size() + 17, false},
      {"a short value", {varied(250)}, "Refusing \"" + varied(250) + "\"", "Refusing \"", "\"", 300, false},
      {"multibyte text", {accents}, "Bad name " + accents + " here", "Bad name x", " here", 700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepeatCut repeats;
    for (const auto& text : c.input) repeats.add(text);
    auto cut = repeats.cut(c.message);
    EXPECT_TRUE(cut.starts_with(c.starts)) << cut.substr(0, 100);
    EXPECT_TRUE(cut.ends_with(c.ends)) << cut.substr(cut.size() - std::min<std::size_t>(cut.size(), 100));
    EXPECT_LE(cut.size(), c.at_most);
    EXPECT_EQ(cut != c.message, c.changed);
    EXPECT_EQ(cut.find("…") != std::string::npos, c.changed || c.message.find("…") != std::string::npos);
    EXPECT_TRUE(is_valid_utf8(cut));
  }
}

TEST(RepeatCut, RemembersShortTextsNotAtAll) {
  RepeatCut repeats;
  repeats.add(std::string(kRepeatedValueBytes, 'a'));
  EXPECT_TRUE(repeats.empty());
  repeats.add(std::string(kRepeatedValueBytes + 1, 'a'));
  EXPECT_FALSE(repeats.empty());
}

}  // namespace
}  // namespace quillmor::core
