/*
 * Tests the strict JSON reader and the compact writer. parse_json keeps member order and rejects
 * duplicate members, trailing text, malformed UTF-8 and nesting beyond its limit, with options
 * that relax each rule on its own. parse_json_bounded instead reads past parts that are too deep,
 * leaving null in their place and reporting a path. Error messages stay short, and to_compact_json
 * writes UTF-8 as is while replacing invalid bytes with U+FFFD.
 */
#include "core/json.h"
#include "core/json_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

TEST(ParseJson, ReadsNestedValuesKeepingMemberOrder) {
  // "z" comes before "a" in the input, so an exact round trip shows that members are not sorted.
  // The surrounding spaces show that JSON white space is allowed at both ends.
  const auto v = parse_json(R"( {"z":1,"a":[true,null,-2,3.5,"é"],"m":{"k":{}}} )");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(to_compact_json(*v), R"({"z":1,"a":[true,null,-2,3.5,"é"],"m":{"k":{}}})");
}

// An input that must be refused, with a fragment its error message must contain.
struct RejectCase {
  const char* text;
  const char* message_part;
};

TEST(ParseJson, StrictModeRejects) {
  // The duplicate-member message quotes the name in escaped JSON form, as the q\" case shows. The
  // rule applies at any depth and to the empty name.
  const RejectCase cases[] = {
      {R"({"x":1,"x":2})", R"(duplicate member "x")"},
      {R"({"a":{"b":[{"y":1,"y":1}]}})", R"(duplicate member "y")"},
      {R"({"":1,"":1})", R"(duplicate member "")"},
      {R"({"q\"":1,"q\"":2})", R"(duplicate member "q\"")"},
      {"1 2", "end of input"},
      {"{} x", "end of input"},
      {"[1,]", "parse error"},
      {"", "parse error"},
      {"{\"a\":1", "parse error"},
      {"\"\xC3\x28\"", "parse error"},
  };
  for (const auto& c : cases) {
    const auto v = parse_json(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_NE(v.error().find(c.message_part), std::string::npos) << c.text << " -> " << v.error();
  }
}

TEST(ParseJson, SameNameInDifferentObjectsIsNotADuplicate) {
  // Duplicates are tracked per object, so the same name at another level or in sibling array
  // elements is allowed.
  EXPECT_TRUE(parse_json(R"({"x":{"x":1},"y":[{"x":1},{"x":2}]})").has_value());
}

TEST(ParseJson, JsonWhiteSpaceAfterValueIsAllowed) {
  EXPECT_TRUE(parse_json("[1] \t\r\n").has_value());
  // U+00A0 is not JSON white space.
  EXPECT_FALSE(parse_json("[1]\xC2\xA0").has_value());
}

TEST(ParseJson, OptionsRelaxEachRule) {
  // Each designated option turns off exactly one rule and leaves the others at their strict
  // defaults.
  const auto dup = parse_json(R"({"x":1,"x":2})", {.reject_duplicate_members = false});
  ASSERT_TRUE(dup.has_value()) << dup.error();
  EXPECT_EQ(to_compact_json(*dup), R"({"x":2})");  // the last one wins

  const auto first = parse_json(R"({"a":[1]} trailing {)", {.reject_trailing_text = false});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(to_compact_json(*first), R"({"a":[1]})");

  // Relaxing trailing text does not relax duplicates, nor the value itself.
  EXPECT_FALSE(parse_json(R"({"x":1,"x":2} z)", {.reject_trailing_text = false}).has_value());
  // A value that is itself unfinished is still an error when trailing text is allowed.
  EXPECT_FALSE(parse_json("[1,", {.reject_trailing_text = false}).has_value());
}

TEST(ParseJson, DeepNestingDoesNotExhaustTheStack) {
  const std::size_t depth = 100'000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  // max_depth is raised to the full depth here, because the default limit of 512 would refuse this
  // input.
  const auto v = parse_json(text, {.max_depth = depth});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_array());
}

TEST(ParseJson, DepthLimitSkipsWhatIsTooDeepAndSaysWhere) {
  // Four levels allowed: the fifth is not built, the rest is read.
  const auto bounded = parse_json_bounded(R"({"a":1,"b":[{"c":[[1]],"d":2}],"e":3})", 4);
  // Counting the outer object as level 1, the inner [1] under "c" is at level 5. It becomes null,
  // while "d" and "e", read after it, are still kept.
  ASSERT_TRUE(bounded.has_value()) << bounded.error();
  ASSERT_TRUE(bounded->too_deep.has_value());
  EXPECT_EQ(*bounded->too_deep, (std::vector<std::string>{"b", "0"}));
  EXPECT_EQ(to_compact_json(bounded->value), R"({"a":1,"b":[{"c":[null],"d":2}],"e":3})");
  // A skipped container is still checked as JSON.
  EXPECT_FALSE(parse_json_bounded(R"({"a":[[[1,]]]})", 2).has_value());
  // [[1]] has exactly two levels, so a limit of 2 cuts nothing.
  EXPECT_FALSE(parse_json_bounded("[[1]]", 2)->too_deep.has_value());

  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The limit holds by default.
  const auto refused = parse_json(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the value is nested deeper than 512 levels");
  // Exactly 512 levels is still accepted, so the limit is inclusive.
  EXPECT_TRUE(parse_json(std::string(512, '[') + std::string(512, ']')).has_value());
  // With its default limit, parse_json_bounded does not refuse the deep input; it reads it and
  // marks where it was cut.
  EXPECT_TRUE(parse_json_bounded(deep)->too_deep.has_value());
}

TEST(ParseJson, MessagesNeverQuoteAWholeValue) {
  // A parse error quotes the token read last; a byte-array error names the
  // element's kind; neither repeats a megabyte of the input.
  const std::string long_string = "\"" + std::string(1 << 20, 'x');
  // An unterminated string of one mebibyte must give an error under 400 bytes long.
  const auto unterminated = parse_json("[" + long_string);
  ASSERT_FALSE(unterminated.has_value());
  EXPECT_LT(unterminated.error().size(), 400u) << unterminated.error().substr(0, 400);

  const auto elements = parse_json("[1," + long_string + "\"]");
  ASSERT_TRUE(elements.has_value());
  // Element indexes count from zero, so element 1 is the long string.
  const auto bytes = parse_byte_array_json(*elements);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "byte array element 1 is a string, not an integer from 0 to 255");
}

TEST(ToCompactJson, KeepsUtf8AndReplacesInvalidBytes) {
  EXPECT_EQ(to_compact_json(Json{{"k", "日本 €"}}), "{\"k\":\"日本 €\"}");
  // The literal is split so that the hex escape \xFF does not take the following 'b' as another
  // hex digit. The invalid byte comes out as EF BF BD, the UTF-8 form of U+FFFD.
  const std::string out = to_compact_json(Json("a\xFF" "b"));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace quillmor::core
