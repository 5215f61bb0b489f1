#include "core/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

Bytes bytes_of(std::string_view s) {
  const ByteView v = as_bytes(s);
  return {v.begin(), v.end()};
}

struct Vector {
  const char* plain;
  const char* standard;
  const char* url;
};

// RFC 4648 section 10, plus bytes that differ between the alphabets.
const Vector vectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF\xBF", "+/+/", "-_-_"},
    {"\xFF\xFE", "//4=", "__4"},
};

TEST(Base64, KnownVectorsBothWays) {
  for (const auto& v : vectors) {
    const Bytes plain = bytes_of(v.plain);
    EXPECT_EQ(base64_encode(plain), v.standard);
    EXPECT_EQ(base64url_encode(plain), v.url);
    EXPECT_EQ(base64_decode(v.standard), plain) << v.standard;
    EXPECT_EQ(base64url_decode(v.url), plain) << v.url;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes data;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data) << n;
    data.push_back(static_cast<std::uint8_t>(n * 7 + 3));
  }
}

TEST(Base64, AppendKeepsExistingText) {
  std::string out = "data:";
  append_base64(out, as_bytes("hi"));
  EXPECT_EQ(out, "data:aGk=");
}

TEST(Base64, StandardDecodeRejectsNonCanonicalText) {
  const char* cases[] = {
      "Zg",        // padding missing
      "Zg=",       // wrong length
      "Zm9vY",     // wrong length
      "Zg===",     // too much padding
      "Z===",      // too much padding
      "====",      // only padding
      "Zg=a",      // padding in the middle
      "Zm=vYg==",  // padding in the middle
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zm9v\n",    // white space
      " Zm9v",     // white space
      "Zm9-",      // URL alphabet
      "Zm9_",      // URL alphabet
      "Zm9\xC3\xA9",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

TEST(Base64, UrlDecodeRejectsPaddingAndOtherAlphabet) {
  const char* cases[] = {"Zg==", "Zm8=", "Z", "Zm9vY", "Zm9+", "Zm9/", "Zh", "Zm9"};
  for (const char* text : cases) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
  EXPECT_FALSE(base64url_decode(std::string_view("Zg\0A", 4)).has_value());
}

TEST(Base64, ErrorsSayWhatIsWrong) {
  const auto bad_char = base64_decode("Zm9v*AAA");
  ASSERT_FALSE(bad_char.has_value());
  EXPECT_NE(bad_char.error().find("'*' at offset 4"), std::string::npos) << bad_char.error();
  const auto bad_length = base64_decode("Zm9vY");
  ASSERT_FALSE(bad_length.has_value());
  EXPECT_NE(bad_length.error().find("length 5"), std::string::npos) << bad_length.error();
}

}  // namespace
}  // namespace quillmor::core
