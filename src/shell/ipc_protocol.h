#pragma once
// The IPC wire protocol, free of any platform. The page calls a command in
// one of two ways: a POST on the "ipc:" URL scheme (the command name in the
// path, the invoke key and the argument kind in headers, the arguments as the
// body), or, when that fails, a script message holding the same in a JSON
// envelope. The transports only move bytes: what they receive is decoded here
// into a call or refused, and each answer is encoded here for its transport.
//
// Both transports refuse the same bad input with the same answers: a wrong or
// missing invoke key is dropped unanswered; headers over kMaxHeaderBytes,
// arguments that are not JSON, arguments nested deeper than
// kMaxArgumentDepth and a byte payload that is not an array of byte values
// are answered with an error and never reach a command. Deep arguments are
// refused while they are read, before any copy of them is made.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/json.h"
#include "shell/bridge_script.h"
#include "shell/command.h"
#include "shell/invoke_key.h"

namespace quillmor::shell::ipc {

// Arrays and objects in a call's arguments may nest this deep, no deeper:
// the limit of all JSON read from outside.
inline constexpr std::size_t kMaxArgumentDepth = core::kMaxJsonDepth;
// The request headers of one call, names and values together.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// A call's body may hold this much: ample for the paths, addresses and
// records of every command. The commands that carry a file's contents (a
// project, a GeoJSON file, a download saved to a folder, a plugin's upload)
// may send up to kMaxFileBodyBytes.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;
inline constexpr std::size_t kMaxFileBodyBytes = 1u << 30;
std::size_t max_body_bytes(std::string_view command);

// An answer's body as the command produced it, JSON text or raw bytes: the
// transport hands it to the engine as it is, without a copy.
using Body = std::variant<std::string, core::Bytes>;
std::span<const std::uint8_t> body_bytes(const Body& body);

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;
};

// One request on the "ipc:" scheme.
struct HttpRequest {
  std::string method;
  std::string path;  // the URL's path, still percent-encoded: "/" + command name
  Headers headers;   // lower-case names; "origin" as the engine set it
  core::Bytes body;
};

// A call that is left unanswered, with why (for the diagnostic line).
struct Dropped {
  std::string_view why;
};

// What a transport does with a request on the "ipc:" scheme before it reads
// a byte of its body: drop it (it lacks this launch's key), answer it at once
// (a CORS preflight), or read at most `limit` bytes of its body. `path` is
// the URL's path, as in HttpRequest.
struct ReadBody {
  std::size_t limit;
};
using Screened = std::variant<ReadBody, HttpReply, Dropped>;
Screened screen_request(std::string_view method, std::string_view path, const Headers& headers,
                        const InvokeKey& key);
// The answer to a call whose body went past `limit`; `origin` as in encode_reply.
HttpReply body_too_large(std::size_t limit, std::string_view origin);

// A request becomes a call to dispatch (its web view is the transport's to
// fill in; `webview.origin` is the request's Origin header, possibly "null"
// or empty, which no grant admits as the application's own), an answer to
// send at once (bad input, a CORS preflight), or nothing.
using DecodedRequest = std::variant<CommandCall, HttpReply, Dropped>;
DecodedRequest decode_request(HttpRequest request, const InvokeKey& key);

// The HTTP answer to a call; `origin` is the calling page's Origin header.
HttpReply encode_reply(CommandReply answer, std::string_view origin);

// A script message's call, with the page's callbacks for success and failure.
struct ScriptCall {
  CommandCall call;
  std::uint64_t ok_callback = 0;
  std::uint64_t error_callback = 0;
};
// A script to run in the page that posted the message.
struct ScriptAnswer {
  std::string script;
};
// The message's web view and origin are the transport's to fill in.
using DecodedMessage = std::variant<ScriptCall, ScriptAnswer, Dropped>;
DecodedMessage decode_script_message(std::string_view text, const InvokeKey& key);

// The script that hands `answer` to the page's callback: the parsed JSON
// value, {"__quillmorBytes": [...]} for raw bytes, or the failure value.
std::string encode_script_reply(const CommandReply& answer, std::uint64_t ok_callback, std::uint64_t error_callback);

}  // namespace quillmor::shell::ipc
