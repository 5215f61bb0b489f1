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

TEST(AppendJsonString, ReadsBackAsTheTextWithInvalidBytesReplaced) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"quote \" back \\ slash", "quote \" back \\ slash"},
      {"ctl \x01\x1f\n\r\t\b\f \x7f end", "ctl \x01\x1f\n\r\t\b\f \x7f end"},
      {"caf\xc3\xa9 \xe2\x80\x94", "caf\u00e9 \u2014"},
      {"bad \xe9 byte \xff", "bad \uFFFD byte \uFFFD"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& [text, read_back] : cases) {
    std::string out = "x";
    append_json_string(out, text);
    ASSERT_TRUE(out.starts_with("x\"")) << out;
    auto parsed = parse_json(std::string_view(out).substr(1));
    ASSERT_TRUE(parsed.has_value()) << out;
    EXPECT_EQ(parsed->get<std::string>(), read_back) << out;
  }
  std::string escaped;
  append_json_string(escaped, "\x01");
  EXPECT_EQ(escaped, "\"\\u0001\"");
}

}  // namespace
}  // namespace quillmor::core
