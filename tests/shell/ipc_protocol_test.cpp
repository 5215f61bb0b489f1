// The IPC wire protocol without a display: each transport's bad input (wrong
// or missing key, foreign or missing origin, malformed JSON, a byte payload
// that is not a byte array, oversize headers, arguments nested too deep) is
// refused the same way, and answers leave as they were produced.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "core/json.h"
#include "shell/framework.h"
#include "shell/ipc_protocol.h"

namespace quillmor::shell::ipc {
namespace {

using core::Json;

// Builds text for an array nested `depth` levels deep: depth 3 gives "[[[]]]". The cases below use
// it just inside and far beyond the 512-level limit.
std::string deep_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// Views a reply body's bytes as text so that a JSON answer can be parsed or compared as a string.
std::string text_of(const Body& body) {
  auto bytes = body_bytes(body);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Each depth refusal below ends in this text, after a prefix that names the argument and the
// command.
const std::string kDepthLimit = "nested deeper than 512 levels";
// 70 KiB, which is 71680 bytes, so one such header alone is over the 65536-byte header limit that
// the oversize case expects.
const std::string kBigHeader(70 * 1024, 'a');

// What one bad input must come to on either transport.
struct BadInput {
  const char* name;
  std::string command;
  std::string arguments;  // JSON text, or byte values for a bytes payload
  // Only the script transport reads this, as the envelope's "bytes" flag. The HTTP test sends
  // every payload as JSON whatever it holds.
  bool bytes = false;
  std::string key_given;  // "" for the right key, "-" for none
  Headers headers = {};
  std::string error;  // the answer's error; empty when dropped unanswered
};

// Both transports share this table. The two key cases expect the request to be dropped. The others
// expect a refusal whose message starts with `error`. The malformed JSON message is matched only
// by its prefix, because the parser's detail follows the colon.
std::vector<BadInput> bad_inputs() {
  return {
      {"wrong key", "read_local_file", R"({"path":"/etc/passwd"})", false, "0123", {}, ""},
      {"no key", "read_local_file", R"({"path":"/etc/passwd"})", false, "-", {}, ""},
      {"malformed JSON", "read_local_file", R"({"path":)", false, "", {}, "IPC: the arguments are not valid JSON: "},
      {"oversize header", "plugin:fs|write_file", R"({"path":"/tmp/x","data":[]})", false, "",
       {{"options", kBigHeader}}, "IPC: the request headers take more than 65536 bytes"},
      {"deep event payload", "plugin:event|emit", R"({"event":"e","payload":)" + deep_array(100000) + "}", false, "",
       {}, "invalid args `payload` for command `plugin:event|emit`: " + kDepthLimit},
      {"deep file data", "plugin:fs|write_file", R"({"path":"/tmp/x","data":[1,)" + deep_array(513) + "]}", false,
       "", {}, "invalid args `data` for command `plugin:fs|write_file`: " + kDepthLimit},
      {"deep root", "read_local_file", deep_array(100000), false, "", {},
       "invalid args for command `read_local_file`: " + kDepthLimit},
  };
}

TEST(IpcRequest, BadInputIsDroppedOrAnsweredWithAnError) {
  InvokeKey key;
  for (auto& input : bad_inputs()) {
    SCOPED_TRACE(input.name);
    // The case's own headers come first. The lines below then set content-type and origin and add
    // the key, overwriting any case header with the same name.
    HttpRequest request{"POST", "/" + input.command, input.headers,
                        core::Bytes(input.arguments.begin(), input.arguments.end())};
    request.headers["content-type"] = "application/json";
    request.headers["origin"] = "quillmor://localhost";
    // With "" the test sends the real key. Any other text except "-" is sent as a wrong key.
    if (input.key_given != "-") request.headers["quillmor-invoke-key"] = input.key_given.empty() ? key.text() : input.key_given;
    auto decoded = decode_request(std::move(request), key);
    if (input.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<Dropped>(decoded));
      continue;
    }
    // Every case that is not dropped must come back as an HTTP reply and never reach a command.
    ASSERT_TRUE(std::holds_alternative<HttpReply>(decoded));
    const auto& reply = std::get<HttpReply>(decoded);
    EXPECT_EQ(reply.status, 400);
    // The error body is a JSON string, so it is parsed before the prefix is compared.
    auto message = core::parse_json(text_of(reply.body));
    ASSERT_TRUE(message && message->is_string()) << text_of(reply.body);
    EXPECT_TRUE(message->get<std::string>().starts_with(input.error)) << message->get<std::string>();
    // The refusal must not echo its input: a 100000-level payload could otherwise come back in
    // full.
    EXPECT_LT(message->get<std::string>().size(), 500u);
  }
}

// A request is judged on its headers before a byte of its body is read:
// without the key it is dropped whatever it carries; with it, it may send as
// much as its command takes.
TEST(IpcRequest, IsScreenedOnItsHeadersFirst) {
  InvokeKey key;
  struct Screening {
    const char* name;
    std::string method, path, key_given;  // key: "" the right one, "-" none
    std::optional<std::size_t> limit;     // none: not read (dropped or answered)
  };
  // Requests without a key, or with a wrong one, and preflights get no body limit. Keyed commands
  // get kMaxBodyBytes by default, and those that carry file contents get kMaxFileBodyBytes.
  const std::vector<Screening> cases = {
      {"no key", "POST", "/take_pending_project_paths", "-", std::nullopt},
      {"wrong key", "POST", "/write_local_geojson_file", "0123", std::nullopt},
      {"preflight", "OPTIONS", "/read_local_file", "-", std::nullopt},
      {"a path argument", "POST", "/read_local_file", "", kMaxBodyBytes},
      {"an unknown command", "POST", "/no_such_command", "", kMaxBodyBytes},
      {"a file's contents", "POST", "/write_local_geojson_file", "", kMaxFileBodyBytes},
      {"a project saved by the file plugin", "POST", "/plugin%3Afs%7Cwrite_text_file", "", kMaxFileBodyBytes},
      {"a download saved to a folder", "POST", "/write_file_to_folder", "", kMaxFileBodyBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers{{"origin", "quillmor://localhost"}};
    if (c.key_given != "-") headers["quillmor-invoke-key"] = c.key_given.empty() ? key.text() : c.key_given;
    auto screened = screen_request(c.method, c.path, headers, key);
    // A limit means the body will be read, up to exactly that many bytes. Without one, the result
    // may be anything but ReadBody.
    if (c.limit) {
      ASSERT_TRUE(std::holds_alternative<ReadBody>(screened));
      EXPECT_EQ(std::get<ReadBody>(screened).limit, *c.limit);
    } else {
      EXPECT_FALSE(std::holds_alternative<ReadBody>(screened));
    }
  }
  // A request with no headers at all, so no origin and no key, is dropped before its body is read.
  EXPECT_TRUE(std::holds_alternative<Dropped>(screen_request("POST", "/read_local_file", {}, key)));
}

TEST(IpcRequest, ABodyOverItsCommandsLimitIsRefused) {
  InvokeKey key;
  // The first size is exactly at the limit and the second is one byte over it, so both sides of
  // the boundary are checked.
  for (std::size_t size : {kMaxBodyBytes, kMaxBodyBytes + 1}) {
    SCOPED_TRACE(size);
    // The wrapper {"path":""} takes 11 characters, so size − 11 filler bytes make the body exactly
    // `size` bytes long, as the next line asserts.
    std::string body = R"({"path":")" + std::string(size - 11, 'a') + R"("})";
    ASSERT_EQ(body.size(), size);
    HttpRequest request{"POST", "/read_local_file",
                        {{"content-type", "application/json"}, {"quillmor-invoke-key", key.text()},
                         {"origin", "quillmor://localhost"}},
                        core::Bytes(body.begin(), body.end())};
    auto decoded = decode_request(std::move(request), key);
    if (size == kMaxBodyBytes) {
      EXPECT_TRUE(std::holds_alternative<CommandCall>(decoded));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HttpReply>(decoded));
    EXPECT_EQ(std::get<HttpReply>(decoded).status, 400);
    // The expected text names 16777216 bytes, the value this test takes kMaxBodyBytes to have.
    EXPECT_EQ(text_of(std::get<HttpReply>(decoded).body), "\"IPC: the request body is larger than 16777216 bytes\"");
  }
}

TEST(IpcScriptMessage, BadInputIsDroppedOrAnsweredWithAnError) {
  InvokeKey key;
  auto cases = bad_inputs();
  // A bytes payload with an element that is not a byte value.
  cases.push_back({"malformed byte array", "write_file_to_folder", R"([1,256,3])", true, "", {},
                   "IPC: the bytes payload is not an array of byte values: byte array element 1 is 256"});
  // A string is refused even when its text could stand for bytes. Only an array of numbers is
  // accepted.
  cases.push_back({"byte array of text", "write_file_to_folder", R"("AQID")", true, "", {},
                   "IPC: the bytes payload is not an array of byte values: "});
  for (auto& input : cases) {
    SCOPED_TRACE(input.name);
    // The envelope is built by hand so that the payload text is spliced in raw. Callback 7 is for
    // success and callback 8 is for errors.
    std::string envelope = R"({"cmd":)" + Json(input.command).dump() + R"(,"callback":7,"error":8)";
    if (input.key_given != "-")
      envelope += R"(,"key":)" + Json(input.key_given.empty() ? key.text() : input.key_given).dump();
    Json headers = Json::object();
    for (const auto& [name, value] : input.headers) headers[name] = value;
    envelope += R"(,"headers":)" + headers.dump() + R"(,"bytes":)" + (input.bytes ? "true" : "false") +
                R"(,"payload":)" + input.arguments + "}";
    auto decoded = decode_script_message(envelope, key);
    // The envelope itself is JSON here; a malformed one cannot name its callbacks.
    if (input.error.empty() || input.arguments == R"({"path":)") {
      EXPECT_TRUE(std::holds_alternative<Dropped>(decoded));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ScriptAnswer>(decoded));
    const auto& script = std::get<ScriptAnswer>(decoded).script;
    // Refusals run the error callback, 8, with the message as their only argument.
    const std::string prefix = "window.__QUILLMOR_INTERNALS__.runCallback(8, ";
    ASSERT_TRUE(script.starts_with(prefix)) << script.substr(0, 200);
    // The JSON argument sits between the prefix and the trailing ");", which is two characters
    // long.
    auto message = core::parse_json(std::string_view(script).substr(prefix.size(), script.size() - prefix.size() - 2));
    ASSERT_TRUE(message && message->is_string()) << script.substr(0, 200);
    EXPECT_TRUE(message->get<std::string>().starts_with(input.error)) << message->get<std::string>();
  }
}

TEST(IpcRequest, ArgumentsJustWithinTheDepthLimitAreACall) {
  InvokeKey key;
  // The outer object plus 511 arrays makes 512 levels, the deepest nesting that is still accepted.
  std::string body = R"({"a":)" + deep_array(511) + "}";
  HttpRequest request{"POST", "/plugin%3Aevent%7Cemit",
                      {{"content-type", "application/json"}, {"quillmor-invoke-key", key.text()},
                       {"origin", "quillmor://localhost"}, {"x-extra", "1"}},
                      core::Bytes(body.begin(), body.end())};
  auto decoded = decode_request(std::move(request), key);
  ASSERT_TRUE(std::holds_alternative<CommandCall>(decoded));
  const auto& call = std::get<CommandCall>(decoded);
  EXPECT_EQ(call.command, "plugin:event|emit");
  EXPECT_EQ(call.webview.origin, "quillmor://localhost");
  // Headers other than the key reach the command.
  EXPECT_EQ(call.headers.at("x-extra"), "1");
  EXPECT_FALSE(call.headers.contains("quillmor-invoke-key")) << "the key goes no further than the check";
  ASSERT_TRUE(std::holds_alternative<Json>(call.body));
}

TEST(IpcRequest, OnlyTheAppsOwnOriginIsAdmittedAsTheApp) {
  // Origins as the engine sends them; a missing or "null" one (a sandboxed
  // frame, a data: page) is never taken for the application's page.
  struct Case {
    const char* origin;
    bool admitted;
  };
  InvokeKey key;
  for (auto [origin, admitted] : {Case{"quillmor://localhost", true}, Case{"http://127.0.0.1:8123", false},
                                  Case{"null", false}, Case{nullptr, false}, Case{"quillmor://localhost.evil", false}}) {
    SCOPED_TRACE(origin ? origin : "(none)");
    HttpRequest request{"POST", "/test_command",
                        {{"content-type", "application/json"}, {"quillmor-invoke-key", key.text()}},
                        core::Bytes{'{', '}'}};
    if (origin) request.headers["origin"] = origin;
    auto decoded = decode_request(std::move(request), key);
    // Decoding accepts every origin. The refusal comes only when the call is routed.
    ASSERT_TRUE(std::holds_alternative<CommandCall>(decoded));
    auto& call = std::get<CommandCall>(decoded);
    call.webview.label = "main";
    bool ran = false;
    std::string refusal;
    call.resolver = Resolver([&](CommandReply reply) { refusal = reply.error_message(); });
    // The first route stands in for the command: it records that it ran and resolves with null.
    // The other two routes stay empty.
    Routes routes{[&](CommandCall& routed) {
                    ran = true;
                    routed.resolver.resolve(CommandReply::of_json_text("null"));
                    return true;
                  },
                  {},
                  {}};
    route_call(routes, std::move(call));
    EXPECT_EQ(ran, admitted);
    if (!admitted) {
      // A refused call never runs. Its resolver gets this ACL error instead.
      EXPECT_EQ(refusal, "Command test_command not allowed by ACL");
    }
  }
}

TEST(IpcRequest, RawBodyAndPreflight) {
  InvokeKey key;
  // An octet-stream body is handed on as raw bytes, not parsed as JSON. No origin header is needed
  // for it to decode as a call.
  HttpRequest raw{"POST", "/write_file_to_folder",
                  {{"content-type", "application/octet-stream"}, {"quillmor-invoke-key", key.text()}},
                  core::Bytes{0, 255, 7}};
  auto decoded = decode_request(std::move(raw), key);
  ASSERT_TRUE(std::holds_alternative<CommandCall>(decoded));
  EXPECT_EQ(std::get<core::Bytes>(std::get<CommandCall>(decoded).body), (core::Bytes{0, 255, 7}));

  // A preflight carries no key; it is answered for the asking origin.
  HttpRequest preflight{"OPTIONS", "/x", {{"origin", "quillmor://localhost"}}, {}};
  auto answered = decode_request(std::move(preflight), key);
  ASSERT_TRUE(std::holds_alternative<HttpReply>(answered));
  const auto& reply = std::get<HttpReply>(answered);
  EXPECT_EQ(reply.status, 204);
  // The first header of the 204 reply echoes the asking origin.
  EXPECT_EQ(reply.headers.front(), (std::pair<std::string, std::string>{"Access-Control-Allow-Origin",
                                                                        "quillmor://localhost"}));
}

TEST(IpcReply, AnswersLeaveAsProducedAndRawBytesAreMovedNotCopied) {
  // 1 MiB filled with 42. The address of its buffer is kept to check that no copy was made.
  core::Bytes bytes(1 << 20, 42);
  const auto* held = bytes.data();
  auto raw = encode_reply(CommandReply::of_bytes(std::move(bytes)), "quillmor://localhost");
  EXPECT_EQ(raw.content_type, "application/octet-stream");
  // The same data pointer shows that the reply body took over the command's buffer.
  EXPECT_EQ(body_bytes(raw.body).data(), held) << "the command's buffer itself goes to the engine";
  EXPECT_EQ(body_bytes(raw.body).size(), 1u << 20);

  auto value = encode_reply(CommandReply::of_json_text(R"({"a":1})"), "quillmor://localhost");
  EXPECT_EQ(value.status, 200);
  EXPECT_EQ(value.content_type, "application/json");
  EXPECT_EQ(text_of(value.body), R"({"a":1})");

  // With an empty origin the error reply carries no headers at all.
  auto error = encode_reply(CommandReply::of_error("no"), "");
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(text_of(error.body), R"("no")");
  EXPECT_TRUE(error.headers.empty()) << "no origin, no CORS header";

  // On the script transport, bytes reach success callback 3 wrapped as {"__quillmorBytes":[...]}.
  // An error reaches callback 4 as a JSON string.
  EXPECT_EQ(encode_script_reply(CommandReply::of_bytes({1, 2}), 3, 4),
            R"(window.__QUILLMOR_INTERNALS__.runCallback(3, {"__quillmorBytes":[1,2]});)");
  EXPECT_EQ(encode_script_reply(CommandReply::of_error("no"), 3, 4),
            R"(window.__QUILLMOR_INTERNALS__.runCallback(4, "no");)");
}

TEST(IpcScriptMessage, AWellFormedMessageIsACall) {
  InvokeKey key;
  std::string envelope = R"({"cmd":"write_file_to_folder","callback":1,"error":2,"key":)" + Json(key.text()).dump() +
                         R"(,"headers":{"X-Folder-Id":"f"},"bytes":true,"payload":[1,2,255]})";
  auto decoded = decode_script_message(envelope, key);
  ASSERT_TRUE(std::holds_alternative<ScriptCall>(decoded));
  const auto& message = std::get<ScriptCall>(decoded);
  EXPECT_EQ(message.call.command, "write_file_to_folder");
  // The header was sent as X-Folder-Id and is looked up in lower case, so header names are
  // lowercased on this path.
  EXPECT_EQ(message.call.headers.at("x-folder-id"), "f");
  EXPECT_EQ(std::get<core::Bytes>(message.call.body), (core::Bytes{1, 2, 255}));
  EXPECT_EQ(message.ok_callback, 1u);
  EXPECT_EQ(message.error_callback, 2u);
}

}  // namespace
}  // namespace quillmor::shell::ipc
