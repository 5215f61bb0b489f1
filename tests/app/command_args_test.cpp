// Argument reading as the page meets it: by key, typed, first failure wins.
#include <gtest/gtest.h>

#include "app/harness.h"

namespace quillmor::app {
namespace {

using core::Json;

// One table row: the gtest case name, the command called, its argument body and the error text it
// must answer.
struct ArgCase {
  const char* name;
  const char* command;
  Json args;
  std::string expected_error;  // empty: the arguments are read and the body runs
};

// gtest finds this PrintTo by argument lookup when it reports a parameter, so logs show the row
// name instead of the struct's bytes.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

// The body of these commands is still to come, so a call that reads its
// arguments answers the "not available" text instead of an argument error.
std::string not_available(const std::string& command) { return command + " is not available in this build yet."; }

class ArgumentReading : public ::testing::TestWithParam<ArgCase> {};

// Every row ends in an error. That error is either an argument failure or, once the arguments are
// read, the body's own refusal or its not-available text.
TEST_P(ArgumentReading, AnswersTheFirstFailureOrRunsTheBody) {
  const auto& c = GetParam();
  Harness harness;
  auto reply = harness.call(c.command, c.args);
  ASSERT_FALSE(reply.ok());
  // An empty expected_error stands for the not-available text built from the command, e.g.
  // "read_local_file is not available in this build yet."
  EXPECT_EQ(reply.error_message(), c.expected_error.empty() ? not_available(c.command) : c.expected_error);
}

const std::string kMbtilesTile = "read_mbtiles_tile";

// The rows pin the reader's rules. A null optional reads as absent, but a null required string is
// refused. An unsigned 32-bit value takes 0 through 4294967295 and refuses -1, 1.5 and 4294967296.
// Keys are read in order, so a missing path is reported before a wrongly typed z. An array body
// has no keys, and each test is named after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentReading,
    ::testing::Values(
        ArgCase{"missing_key", "read_local_file", Json::object(),
                "invalid args `path` for command `read_local_file`: command read_local_file missing required key path"},
        ArgCase{"wrong_type", "read_local_file", Json{{"path", 5}},
                "invalid args `path` for command `read_local_file`: expected a string, got number 5"},
        ArgCase{"null_for_required_text", "allow_raster_asset", Json{{"path", nullptr}},
                "invalid args `path` for command `allow_raster_asset`: expected a string, got null"},
        // The body ran: its own refusal, not an argument error.
        ArgCase{"optional_null_is_none", "allow_raster_asset", Json{{"path", "/a.tif"}, {"importProjectPath", nullptr}},
                "Refusing to expose \"/a.tif\": neither the file nor its imported project was selected by the user"},
        // The fetch body runs and answers its own check of the URL.
        ArgCase{"optional_missing_is_none", "fetch_url_bytes", Json{{"url", "ftp://example.com"}},
                "Unsupported URL scheme: ftp"},
        ArgCase{"optional_u64_null", "fetch_url_bytes", Json{{"url", "u"}, {"timeoutSecs", nullptr}},
                "Invalid URL: Bad scheme"},
        ArgCase{"optional_u64_string_refused", "fetch_url_bytes", Json{{"url", "u"}, {"timeoutSecs", "8"}},
                "invalid args `timeoutSecs` for command `fetch_url_bytes`: expected an unsigned 64-bit integer, got "
                "string \"8\""},
        ArgCase{"u32_negative", "read_mbtiles_tile", Json{{"path", "p"}, {"z", -1}, {"x", 0}, {"y", 0}},
                "invalid args `z` for command `read_mbtiles_tile`: expected an unsigned 32-bit integer, got number -1"},
        ArgCase{"u32_fraction", "read_mbtiles_tile", Json{{"path", "p"}, {"z", 1.5}, {"x", 0}, {"y", 0}},
                "invalid args `z` for command `read_mbtiles_tile`: expected an unsigned 32-bit integer, got number 1.5"},
        ArgCase{"u32_too_large", "read_mbtiles_tile", Json{{"path", "p"}, {"z", 4294967296ULL}, {"x", 0}, {"y", 0}},
                "invalid args `z` for command `read_mbtiles_tile`: expected an unsigned 32-bit integer, got number "
                "4294967296"},
        ArgCase{"u32_largest_read", "read_mbtiles_tile", Json{{"path", "p"}, {"z", 4294967295ULL}, {"x", 0}, {"y", 0}},
                "The selected MBTiles file does not exist"},
        ArgCase{"first_failure_wins", "read_mbtiles_tile", Json{{"z", "1"}},
                "invalid args `path` for command `read_mbtiles_tile`: command read_mbtiles_tile missing required key "
                "path"},
        ArgCase{"array_body_is_missing_keys", "read_env_vars", Json::array({"A"}),
                "invalid args `names` for command `read_env_vars`: command read_env_vars missing required key names"},
        ArgCase{"list_of_text_items_checked", "read_env_vars", Json{{"names", Json::array({"A", 1})}},
                "invalid args `names` for command `read_env_vars`: expected a string in the array, got number 1"},
        ArgCase{"record_missing_field", "postgis_tiles_source_info",
                Json{{"source", Json{{"connection", "c"}, {"schema", "s"}, {"table", "t"}}}},
                "invalid args `source` for command `postgis_tiles_source_info`: missing field `geometryColumn`"},
        ArgCase{"optional_record_wrong_member_type", "aws_resolve_credentials",
                Json{{"source", "keys"}, {"keys", Json{{"accessKeyId", "a"}, {"secretAccessKey", 1}}}},
                "invalid args `keys` for command `aws_resolve_credentials`: expected a string, got number 1 at field "
                "`secretAccessKey`"},
        ArgCase{"channel_of_wrong_form", "plugin_http_request",
                Json{{"request", Json{{"url", "u"}, {"method", "GET"}}}, {"requestId", "r"}, {"ready", "7"}},
                "invalid args `ready` for command `plugin_http_request`: expected a channel identifier of the form "
                "\"__QUILLMOR_CHANNEL__:<number>\", got string \"7\""}),
    [](const auto& test) { return std::string(test.param.name); });

// A bytes payload carries no keys, so the first keyed argument fails with a message that blames
// the bytes payload rather than a missing key.
TEST(ArgumentReading, BytesPayloadFailsEveryKeyedArgument) {
  Harness harness;
  // invoke_bytes sends raw bytes as the body instead of a JSON object, and wait blocks until the
  // reply arrives.
  auto reply = harness.invoke_bytes("read_local_file", {1, 2, 3}).wait();
  EXPECT_EQ(reply.error_message(),
            "invalid args `path` for command `read_local_file`: command read_local_file expected a value for key path "
            "but the IPC call used a bytes payload");
  // Optional keys fail the same way.
  reply = harness.invoke_bytes("postgis_tiles_disconnect", {1}).wait();
  // An optional key is refused here too, although a JSON body that merely lacked it would read it
  // as none.
  EXPECT_EQ(reply.error_message(),
            "invalid args `connection` for command `postgis_tiles_disconnect`: command postgis_tiles_disconnect "
            "expected a value for key connection but the IPC call used a bytes payload");
}

// An argument made by channel_arg reaches the command as the page's channel, and the command
// reports readiness there before it checks the request.
TEST(ArgumentReading, ChannelArgumentReachesThePageChannel) {
  Harness harness;
  auto reply = harness.call("plugin_http_request", Json{{"request", Json{{"url", "u"}, {"method", "GET"}}},
                                                        {"requestId", "r"},
                                                        {"ready", Harness::channel_arg(3)}});
  // The readiness message arrived on the page's channel before the request
  // itself was refused.
  EXPECT_EQ(reply.error_message(), "Invalid request URL.");
  // Exactly one message, a JSON null, arrived on channel 3.
  EXPECT_EQ(harness.channel_messages(3), std::vector<Json>{nullptr});
}

}  // namespace
}  // namespace quillmor::app
