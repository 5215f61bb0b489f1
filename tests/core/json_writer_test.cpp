#include "core/json_writer.h"

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

TEST(ByteArrayJson, WritesEveryByteValue) {
  Bytes all(256);
  std::string expected = "[";
  for (int i = 0; i < 256; ++i) {
    all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    expected += std::to_string(i) + (i == 255 ? "]" : ",");
  }
  EXPECT_EQ(byte_array_json(all), expected);
  // The output is the same as a general JSON writer's and reads back.
  const auto parsed = parse_json(expected);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(to_compact_json(*parsed), expected);
  EXPECT_EQ(parse_byte_array_json(*parsed), all);
}

TEST(ByteArrayJson, SmallAndEmpty) {
  EXPECT_EQ(byte_array_json({}), "[]");
  const Bytes one{7};
  EXPECT_EQ(byte_array_json(one), "[7]");
  const Bytes three{1, 2, 255};
  EXPECT_EQ(byte_array_json(three), "[1,2,255]");
}

TEST(ByteArrayJson, AppendKeepsExistingText) {
  std::string out = R"({"data":)";
  const Bytes b{0, 100, 10};
  append_byte_array_json(out, b);
  out += '}';
  EXPECT_EQ(out, R"({"data":[0,100,10]})");
  append_byte_array_json(out, {});
  EXPECT_EQ(out, R"({"data":[0,100,10]}[])");
}

TEST(ParseByteArrayJson, AcceptsParsedAndBuiltIntegers) {
  EXPECT_EQ(parse_byte_array_json(*parse_json("[0,255,16]")), (Bytes{0, 255, 16}));
  EXPECT_EQ(parse_byte_array_json(Json::array({0, 255, 16})), (Bytes{0, 255, 16}));
  EXPECT_EQ(parse_byte_array_json(Json::array()), Bytes{});
}

TEST(ParseByteArrayJson, RejectsAnythingButBytes) {
  const char* cases[] = {"[256]", "[-1]", "[1.0]", "[1,\"2\"]", "[null]", "[[1]]",
                         "[true]", "{}", "\"AQI=\"", "12", "[18446744073709551615]"};
  for (const char* text : cases) {
    const auto json = parse_json(text);
    ASSERT_TRUE(json.has_value()) << text;
    const auto bytes = parse_byte_array_json(*json);
    EXPECT_FALSE(bytes.has_value()) << text;
  }
  const auto bad = parse_byte_array_json(*parse_json("[1,2,300]"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("element 2"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("300"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace quillmor::core
