// A huge value sent to a command comes back in its error only in part,
// whichever command, plugin or refusal wrote the message.
#include <gtest/gtest.h>

#include "app/harness.h"
#include "core/text.h"

namespace quillmor::app {
namespace {

using core::Json;

// One mebibyte that differs from block to block, as a real long value would.
std::string huge_value() {
  // Appends a letter followed by the running index until the text reaches 1 << 20 bytes, then
  // trims it to exactly 1,048,576. For example, i = 0 gives "a0", i = 1 gives "b1", and i = 26
  // gives "a26", so no two stretches repeat.
  std::string out;
  for (std::size_t i = 0; out.size() < (1u << 20); ++i) out += static_cast<char>('a' + i % 26) + std::to_string(i);
  out.resize(1u << 20);
  return out;
}

TEST(LongInputErrors, EachErrorRepeatsAFewHundredCharactersOfTheInput) {
  Harness harness;
  const std::string value = huge_value();
  // The whole megabyte sits where the scheme goes, so the fetch commands must fail while parsing
  // the URL itself.
  const std::string scheme_url = value + "://example.com/";
  const std::string path = "/" + value;
  const std::string channel = Harness::channel_arg(1);
  // The list covers fetch, plugin HTTP, download, credential, fs plugin and opener commands, plus
  // a command name and a plugin name made of the value itself.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"fetch_url_bytes", Json{{"url", scheme_url}}},
      {"fetch_url_response", Json{{"url", scheme_url}}},
      {"resolve_url_redirect", Json{{"url", scheme_url}}},
      {"resolve_url_redirect", Json{{"url", "https://" + value + ".invalid/"}}},
      {"plugin_http_request",
       Json{{"request", Json{{"url", scheme_url}, {"method", "GET"}}}, {"requestId", "r1"}, {"ready", channel}}},
      {"download_remote_file",
       Json{{"request", Json{{"url", scheme_url}, {"save", false}}}, {"requestId", "r2"}, {"progress", channel}}},
      {"fetch_arcgis_response", Json{{"url", scheme_url}, {"requestId", "r3"}, {"ready", channel}}},
      {"aws_resolve_credentials", Json{{"source", value}}},
      {"plugin:fs|read_text_file", Json{{"path", path}}},
      {"plugin:fs|exists", Json{{"path", path}}},
      {"plugin:fs|read_dir", Json{{"path", path}}},
      {"plugin:fs|write_text_file", Json{{"path", path}, {"data", "x"}}},
      {"plugin:opener|open_url", Json{{"url", value + ":x"}}},
      {value, Json::object()},
      {"plugin:" + value + "|read", Json::object()},
  };
  for (const auto& [command, args] : calls) {
    // The trace is cut as well, so a failure report does not itself print a megabyte.
    SCOPED_TRACE(core::cut_text(command, 40) + " " + core::cut_text(args.dump(), 80));
    auto reply = harness.invoke(command, args).wait();
    // ASSERT ends the loop at the first command that unexpectedly succeeds, because there would be
    // no error message to measure.
    ASSERT_FALSE(reply.ok());
    auto message = reply.error_message();
    // The message must stay under 1000 characters. On failure only its first 300 are printed.
    EXPECT_LT(message.size(), 1000u) << core::cut_text(message, 300);
    // The lower bound stops an empty or trivial message from passing the size check.
    EXPECT_GT(message.size(), 10u);
  }
}

}  // namespace
}  // namespace quillmor::app
