// Signature Version 4 against AWS's published signature test suite
// (credentials AKIDEXAMPLE, 2015-08-30T12:36:00Z, us-east-1, service
// "service"), and the encodings the STS requests use.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "cloud/aws_sigv4.h"

namespace quillmor::cloud {
namespace {

constexpr const char* kDate = "20150830T123600Z";
const SigV4Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
const NameValues kBase{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kDate}};

NameValues with(NameValues extra) {
  NameValues all = kBase;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

// Each expected signature holds only for the suite's credentials, region "us-east-1", service
// "service" and kDate, which the loop passes as the signing time as well as in the X-Amz-Date
// header.
TEST(SigV4, SignatureTestSuite) {
  // The suite's session token, split over three literals; it is only ever sent as a signed header,
  // so it must take part in the signature unchanged.
  const std::string token =
      "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwth"
      "Ax7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVX"
      "AkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";
  // Each case pairs a request with the hex signature expected for it; the name only labels a
  // failure.
  struct Case {
    const char* name;
    SigV4Request request;
    const char* signature;
  } cases[] = {
      {"get-vanilla", {"GET", "/", {}, kBase, ""}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, kBase, ""},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-relative-relative", {"GET", "/example1/example2/../..", {}, kBase, ""},
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-slash-dot-slash", {"GET", "/./", {}, kBase, ""},
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-slashes", {"GET", "//", {}, kBase, ""}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-space", {"GET", "/example space/", {}, kBase, ""},
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"get-utf8", {"GET", "/\xe1\x88\xb4", {}, kBase, ""},
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-header-value-trim",
       {"GET", "/", {}, with({{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}), ""},
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-vanilla", {"POST", "/", {}, kBase, ""}, "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded",
       {"POST", "/", {}, with({{"Content-Type", "application/x-www-form-urlencoded"}}), "Param1=value1"},
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-x-www-form-urlencoded-parameters",
       {"POST", "/", {}, with({{"Content-Type", "application/x-www-form-urlencoded; charset=utf8"}}), "Param1=value1"},
       "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"},
      {"post-sts-header-before", {"POST", "/", {}, with({{"X-Amz-Security-Token", token}}), ""},
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
  };
  // Four path cases ("/example1/example2/../..", "/./", "//" and plain "/") expect one and the
  // same signature, so the signer must reduce those paths to "/" before hashing; get-space and
  // get-utf8 instead check that the path is percent-encoded.
  for (const auto& c : cases) {
    auto sig = sigv4_sign(c.request, kSuite, "us-east-1", "service", kDate);
    // The canonical request is printed on a mismatch, because a wrong signature alone does not
    // show which step of the signing diverged.
    EXPECT_EQ(sig.signature, c.signature) << c.name << "\n" << sig.canonical_request;
  }
}

TEST(SigV4, AuthorizationHeaderOfGetVanilla) {
  auto sig = sigv4_sign({"GET", "/", {}, kBase, ""}, kSuite, "us-east-1", "service", kDate);
  // Method, path, an empty query line, the lowercased headers each ending in a newline, a blank
  // line, the signed-header list, then the hex SHA-256 of the empty body, the same digest
  // sha256_hex("") is checked against below.
  EXPECT_EQ(sig.canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The credential scope is the date part of kDate, the region, the service and "aws4_request",
  // joined by slashes.
  EXPECT_EQ(sig.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, StsHeadersSortWithTheTokenLast) {
  // The headers are already lowercase but unsorted, with the token second, so only the signer's
  // own sort can put it last.
  NameValues headers{{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"x-amz-security-token", "token"},
                     {"host", "sts.eu-west-1.amazonaws.com"},
                     {"x-amz-date", kDate}};
  auto sig = sigv4_sign({"POST", "/", {}, headers, "Action=AssumeRole"}, kSuite, "eu-west-1", "sts", kDate);
  // Byte order puts x-amz-security-token after x-amz-date, because 's' sorts after 'd'.
  EXPECT_EQ(sig.signed_headers, "content-type;host;x-amz-date;x-amz-security-token");
  // The scope takes the region and service arguments, not anything read from the host header.
  EXPECT_EQ(sig.scope, "20150830/eu-west-1/sts/aws4_request");
}

TEST(SigV4, Encodings) {
  // "+", "/", "=" and the space are escaped while "~", "-", "_" and "." stay; a space becomes %20,
  // never "+".
  EXPECT_EQ(uri_encode("a~b+c/d=e f-_."), "a~b%2Bc%2Fd%3De%20f-_.");
  // Multibyte UTF-8 is escaped one byte at a time, in upper-case hex.
  EXPECT_EQ(uri_encode("\xc3\xa9"), "%C3%A9");
  // The second argument turns on path mode, which leaves "/" as it is.
  EXPECT_EQ(uri_encode("a/b", true), "a/b");
  // No pairs give an empty string, with no stray separator.
  EXPECT_EQ(form_urlencode_pairs({}), "");
  // Pairs are joined by "&" in the order given, and values use the same escaping, so each ':' and
  // '/' of the ARN and the space are escaped.
  EXPECT_EQ(form_urlencode_pairs({{"Action", "AssumeRole"}, {"RoleArn", "arn:aws:iam::1:role/x y"}}),
            "Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fx%20y");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// libcurl escapes all but RFC 3986's unreserved bytes, in upper-case hex, as
// AWS's rules do; paths keep their "/" besides.
TEST(SigV4, EveryByteEncodesAsLibcurlEscapesIt) {
  // All 256 byte values are tried, the zero byte included.
  for (int value = 0; value < 256; ++value) {
    const std::string byte(1, static_cast<char>(value));
    // The explicit length of 1 makes libcurl escape the zero byte too, instead of reading it as
    // the end of the string.
    char* escaped = curl_easy_escape(nullptr, byte.data(), 1);
    ASSERT_NE(escaped, nullptr);
    // The text is copied out before curl_free releases libcurl's buffer.
    const std::string expected = escaped;
    curl_free(escaped);
    EXPECT_EQ(uri_encode(byte), expected) << value;
    // Path mode differs from the default only at '/'.
    EXPECT_EQ(uri_encode(byte, true), value == '/' ? "/" : expected) << value;
  }
}

}  // namespace
}  // namespace quillmor::cloud
