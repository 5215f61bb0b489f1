#include "core/json.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

TEST(ParseJson, ReadsNestedValuesKeepingMemberOrder) {
  const auto v = parse_json(R"( {"z":1,"a":[true,null,-2,3.5,"é"],"m":{"k":{}}} )");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(to_compact_json(*v), R"({"z":1,"a":[true,null,-2,3.5,"é"],"m":{"k":{}}})");
}

struct RejectCase {
  const char* text;
  const char* message_part;
};

TEST(ParseJson, StrictModeRejects) {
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
  EXPECT_TRUE(parse_json(R"({"x":{"x":1},"y":[{"x":1},{"x":2}]})").has_value());
}

TEST(ParseJson, JsonWhiteSpaceAfterValueIsAllowed) {
  EXPECT_TRUE(parse_json("[1] \t\r\n").has_value());
  // U+00A0 is not JSON white space.
  EXPECT_FALSE(parse_json("[1]\xC2\xA0").has_value());
}

TEST(ParseJson, OptionsRelaxEachRule) {
  const auto dup = parse_json(R"({"x":1,"x":2})", {.reject_duplicate_members = false});
  ASSERT_TRUE(dup.has_value()) << dup.error();
  EXPECT_EQ(to_compact_json(*dup), R"({"x":2})");  // the last one wins

  const auto first = parse_json(R"({"a":[1]} trailing {)", {.reject_trailing_text = false});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(to_compact_json(*first), R"({"a":[1]})");

  // Relaxing trailing text does not relax duplicates, nor the value itself.
  EXPECT_FALSE(parse_json(R"({"x":1,"x":2} z)", {.reject_trailing_text = false}).has_value());
  EXPECT_FALSE(parse_json("[1,", {.reject_trailing_text = false}).has_value());
}

TEST(ParseJson, DeepNestingDoesNotExhaustTheStack) {
  const std::size_t depth = 100'000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  const auto v = parse_json(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_array());
}

TEST(ToCompactJson, KeepsUtf8AndReplacesInvalidBytes) {
  EXPECT_EQ(to_compact_json(Json{{"k", "日本 €"}}), "{\"k\":\"日本 €\"}");
  const std::string out = to_compact_json(Json("a\xFF" "b"));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace quillmor::core
