/*
 * Tests the Base64 encoders and decoders in both the standard alphabet with padding and the URL
 * alphabet without it. Known vectors and round trips check each direction, and a large
 * pseudo-random body is compared with what the coreutils tools produce. The decoders must refuse
 * any text that is not the one canonical encoding, and their messages must say where the input
 * went wrong.
 */
#include "core/base64.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

// Copies the bytes of a string view into an owned Bytes, so they can be compared with decoder
// results.
Bytes bytes_of(std::string_view s) {
  const ByteView v = as_bytes(s);
  return {v.begin(), v.end()};
}

// One known input with its padded standard encoding and its unpadded URL-alphabet encoding.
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
  // Lengths 0 to 299 cover each remainder modulo 3. Because 7 is odd, n * 7 + 3 taken modulo 256
  // hits every byte value within any 256 consecutive n, so every byte value is used.
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data) << n;
    // The byte is appended after the checks, so the first pass round-trips the empty input.
    data.push_back(static_cast<std::uint8_t>(n * 7 + 3));
  }
}

// What a coreutils encoder (`base64`, `basenc --base64url`) makes of `data`.
std::string coreutils_encoding(const std::string& program, const Bytes& data) {
  // The process id in the name keeps test processes running at once from sharing one input file.
  auto path = std::filesystem::path(testing::TempDir()) / ("base64_input_" + std::to_string(getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // -w0 turns off line wrapping, so the whole encoding comes back as one unbroken string.
  std::string command = program + " -w0 " + path.string();
  std::string text;
  // If the pipe cannot be opened, text stays empty and the size check in the caller fails.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[1 << 16];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    pclose(pipe);
  }
  std::filesystem::remove(path);
  return text;
}

TEST(Base64, LargeBodiesEncodeAsCoreutilsEncodesThem) {
  // Several mebibytes, not a multiple of 3: the encoder hands the bytes on in pieces.
  Bytes data(7 * 1024 * 1024 + 2);
  std::uint32_t state = 1;
  for (auto& byte : data) {
    // A fixed-seed linear congruential step gives the same data on every run. The top byte of the
    // state is taken because the low bits of such a generator repeat after short periods.
    state = state * 1664525 + 1013904223;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  const std::string standard = coreutils_encoding("base64", data);
  // Standard Base64 output is 4 characters for every started group of 3 bytes, padding included.
  ASSERT_EQ(standard.size(), (data.size() + 2) / 3 * 4);
  // EXPECT_TRUE on == is used instead of EXPECT_EQ so that a failure does not print megabytes of
  // text.
  EXPECT_TRUE(base64_encode(data) == standard);
  // basenc pads its URL-alphabet output with '=', which base64url_encode leaves out, so the
  // padding is stripped before comparing.
  std::string url = coreutils_encoding("basenc --base64url", data);
  while (!url.empty() && url.back() == '=') url.pop_back();
  ASSERT_FALSE(url.empty());
  EXPECT_TRUE(base64url_encode(data) == url);
}

TEST(Base64, AppendKeepsExistingText) {
  std::string out = "data:";
  // The encoding of "hi" is appended after the existing prefix, giving "data:aGk=".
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
    // Each entry must be refused: only the single canonical padded text is accepted for any byte
    // sequence.
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

TEST(Base64, UrlDecodeRejectsPaddingAndOtherAlphabet) {
  const char* cases[] = {"Zg==", "Zm8=", "Z", "Zm9vY", "Zm9+", "Zm9/", "Zh", "Zm9"};
  for (const char* text : cases) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
  // The NUL byte at offset 2 must be refused. A sized string_view is used because a C string would
  // end at the NUL and hide it.
  EXPECT_FALSE(base64url_decode(std::string_view("Zg\0A", 4)).has_value());
}

TEST(Base64, ErrorsSayWhatIsWrong) {
  const auto bad_char = base64_decode("Zm9v*AAA");
  ASSERT_FALSE(bad_char.has_value());
  // Offsets count from zero: "Zm9v" fills offsets 0 to 3, so '*' is at 4.
  EXPECT_NE(bad_char.error().find("'*' at offset 4"), std::string::npos) << bad_char.error();
  const auto bad_length = base64_decode("Zm9vY");
  ASSERT_FALSE(bad_length.has_value());
  EXPECT_NE(bad_length.error().find("length 5"), std::string::npos) << bad_length.error();
}

}  // namespace
}  // namespace quillmor::core
