/*
 * Turns raw requests from the "ipc:" scheme and script messages into command calls, and encodes
 * command replies back for each transport. For the scheme, screen_request() decides whether to
 * drop, answer or read the body, and decode_request() repeats that check before parsing. Script
 * messages go through decode_script_message() in one step. Once a script message's callbacks are
 * known, its failures are answered through the error callback. Failures that come before that
 * point are dropped with no answer.
 */
#include "shell/ipc_protocol.h"

#include <optional>

#include "core/json.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace quillmor::shell::ipc {

namespace {

// Shared by every dropped case whose cause lies in the key or the envelope, so unparseable
// envelopes read the same as missing keys.
constexpr std::string_view kNoKey = "did not carry this launch's invoke key";

std::string depth_text() { return "nested deeper than " + std::to_string(kMaxArgumentDepth) + " levels"; }

// The argument failure for arguments nested too deep: it names the argument
// (the member of the arguments object) in which the limit was passed.
CommandReply too_deep(std::string_view command, const core::Json& arguments,
                      const std::vector<std::string>& path) {
  // path.front() is the top-level argument name, cut to 100 characters. An array or a scalar at
  // the top level gets the message that names no argument.
  if (arguments.is_object() && !path.empty())
    return CommandReply::of_error("invalid args `" + core::cut_text(path.front(), 100) + "` for command `" +
                                  std::string(command) + "`: " + depth_text());
  return CommandReply::of_error("invalid args for command `" + std::string(command) + "`: " + depth_text());
}

std::optional<CommandReply> oversize_headers(const Headers& headers) {
  std::size_t total = 0;
  for (const auto& [name, value] : headers) total += name.size() + value.size();
  // A total exactly equal to the limit is still allowed.
  if (total <= kMaxHeaderBytes) return std::nullopt;
  return CommandReply::of_error("IPC: the request headers take more than " + std::to_string(kMaxHeaderBytes) +
                                " bytes");
}

CommandReply not_json(const std::string& reason) {
  return CommandReply::of_error("IPC: the arguments are not valid JSON: " + reason);
}

// A CORS preflight is answered at once with 204, without a key check. It echoes the page's Origin
// and allows POST. It also echoes the requested headers, or lists the two it needs when none were
// asked for. Browsers may cache the result for 600 seconds.
HttpReply preflight(const Headers& headers) {
  auto header = [&](const char* name) -> std::string {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  auto asked = header("access-control-request-headers");
  return HttpReply{204,
                   "text/plain",
                   {{"Access-Control-Allow-Origin", header("origin")},
                    {"Access-Control-Allow-Methods", "POST"},
                    {"Access-Control-Allow-Headers", asked.empty() ? "Content-Type, Quillmor-Invoke-Key" : asked},
                    {"Access-Control-Max-Age", "600"}},
                   std::string()};
}

// The command name is the percent-decoded path without its leading slash. For example,
// "/plugin:fs|write_file" gives "plugin:fs|write_file".
std::string command_of(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return core::percent_decode(path);
}

}  // namespace

// The match is exact and case-sensitive. The six listed commands may send 1 GiB (1u << 30). Every
// other command is limited to 16 MiB (16u << 20).
std::size_t max_body_bytes(std::string_view command) {
  static constexpr std::string_view kFileBodies[] = {"write_file_to_folder",     "write_local_geojson_file",
                                                     "plugin:fs|write_file",     "plugin:fs|write_text_file",
                                                     "plugin_http_request",      "fetch_arcgis_response"};
  for (auto name : kFileBodies)
    if (command == name) return kMaxFileBodyBytes;
  return kMaxBodyBytes;
}

Screened screen_request(std::string_view method, std::string_view path, const Headers& headers,
                        const InvokeKey& key) {
  if (method == "OPTIONS") return preflight(headers);
  auto given = headers.find(std::string(kInvokeKeyHeader));
  // A missing key header and a wrong key are treated alike.
  if (given == headers.end() || !key.matches(given->second)) return Dropped{kNoKey};
  return ReadBody{max_body_bytes(command_of(path))};
}

HttpReply body_too_large(std::size_t limit, std::string_view origin) {
  return encode_reply(CommandReply::of_error("IPC: the request body is larger than " + std::to_string(limit) +
                                             " bytes"),
                      origin);
}

// Views the string or byte storage as bytes without copying, so the span is valid only while the
// body lives.
std::span<const std::uint8_t> body_bytes(const Body& body) {
  return std::visit(
      [](const auto& held) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(held.data()), held.size());
      },
      body);
}

// Screening runs again here, so this function enforces the key and the size limits on its own.
DecodedRequest decode_request(HttpRequest request, const InvokeKey& key) {
  auto& headers = request.headers;
  auto screened = screen_request(request.method, request.path, headers, key);
  if (auto* answer = std::get_if<HttpReply>(&screened)) return std::move(*answer);
  if (auto* dropped = std::get_if<Dropped>(&screened)) return *dropped;
  // The key has done its work; the command never sees it.
  headers.erase(std::string(kInvokeKeyHeader));

  std::string origin;
  if (auto it = headers.find("origin"); it != headers.end()) origin = it->second;
  // screened can only hold a ReadBody here, because the other two alternatives have already
  // returned.
  const std::size_t limit = std::get<ReadBody>(screened).limit;
  // Body size is checked before header size. Both checks come after the key header has been
  // erased, so the key never counts toward the header limit.
  if (request.body.size() > limit) return body_too_large(limit, origin);
  if (auto refused = oversize_headers(headers)) return encode_reply(std::move(*refused), origin);

  CommandCall call;
  call.command = command_of(request.path);
  call.webview.origin = origin;
  auto type = headers.find("content-type");
  // Only a JSON content type triggers parsing, with the depth limit applied as the text is read.
  // Any other body is handed to the command as raw bytes.
  if (type != headers.end() && type->second.starts_with("application/json")) {
    auto text = std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    auto parsed = core::parse_json_bounded(text, kMaxArgumentDepth);
    if (!parsed) return encode_reply(not_json(parsed.error()), origin);
    if (parsed->too_deep) return encode_reply(too_deep(call.command, parsed->value, *parsed->too_deep), origin);
    call.body = std::move(parsed->value);
  } else {
    call.body = std::move(request.body);
  }
  call.headers = std::move(headers);
  return call;
}

HttpReply encode_reply(CommandReply answer, std::string_view origin) {
  HttpReply reply;
  // When origin is empty there is no Access-Control-Allow-Origin header at all.
  if (!origin.empty()) reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  switch (answer.kind) {
    case CommandReply::Kind::Value:
      reply.content_type = "application/json";
      reply.body = std::move(answer.json_text);
      break;
    case CommandReply::Kind::Raw:
      reply.content_type = "application/octet-stream";
      reply.body = std::move(answer.bytes);
      break;
    case CommandReply::Kind::Error:
      // Errors are the only replies with a status other than the default 200.
      reply.status = 400;
      reply.content_type = "application/json";
      reply.body = core::to_compact_json(answer.error);
      break;
  }
  return reply;
}

DecodedMessage decode_script_message(std::string_view text, const InvokeKey& key) {
  // The envelope adds one level above the arguments.
  auto parsed = core::parse_json_bounded(text, kMaxArgumentDepth + 1);
  // Text that is not JSON, or not an object, is dropped with the same reason as a bad key.
  if (!parsed || !parsed->value.is_object()) return Dropped{kNoKey};
  const auto& message = parsed->value;
  auto member = [&](const char* name) -> const core::Json* {
    auto it = message.find(name);
    return it == message.end() ? nullptr : &*it;
  };
  const auto* given = member("key");
  if (!given || !given->is_string() || !key.matches(given->get_ref<const std::string&>())) return Dropped{kNoKey};
  const auto* ok = member("callback");
  const auto* error = member("error");
  // No answer can be sent without both callback ids, so the call is dropped rather than refused.
  if (!ok || !error || !ok->is_number_unsigned() || !error->is_number_unsigned())
    return Dropped{"named no callbacks to answer"};

  ScriptCall out;
  out.ok_callback = ok->get<std::uint64_t>();
  out.error_callback = error->get<std::uint64_t>();
  // From this point on, every failure is sent to the page's error callback as a script.
  auto refuse = [&](const CommandReply& failure) {
    return ScriptAnswer{encode_script_reply(failure, out.ok_callback, out.error_callback)};
  };
  auto& call = out.call;
  // A missing or non-string "cmd" leaves the command name empty.
  if (const auto* command = member("cmd"); command && command->is_string()) call.command = command->get<std::string>();

  // Header names are lower-cased to match the scheme transport. Values that are not strings are
  // skipped.
  if (const auto* headers = member("headers"); headers && headers->is_object()) {
    for (const auto& [name, value] : headers->items())
      if (value.is_string()) call.headers[core::ascii_lower(name)] = value.get<std::string>();
  }
  if (auto refused = oversize_headers(call.headers)) return refuse(*refused);

  const auto* payload = member("payload");
  if (parsed->too_deep) {
    const auto& where = *parsed->too_deep;
    // When the limit was passed inside "payload", that first step is stripped, so the error names
    // the argument within the payload. Any other over-deep part of the envelope gets the generic
    // message.
    if (!where.empty() && where.front() == "payload" && payload)
      return refuse(too_deep(call.command, *payload, std::vector<std::string>(where.begin() + 1, where.end())));
    return refuse(CommandReply::of_error("IPC: the call is " + depth_text()));
  }
  // A call without a payload gets an empty object as its arguments.
  if (!payload) {
    call.body = core::Json::object();
  } else if (const auto* bytes = member("bytes"); bytes && bytes->is_boolean() && bytes->get<bool>()) {
    auto read = core::parse_byte_array_json(*payload);
    if (!read) return refuse(CommandReply::of_error("IPC: the bytes payload is not an array of byte values: " + read.error()));
    call.body = std::move(*read);
  } else {
    // The payload is moved out of the parsed envelope rather than copied. The member pointers
    // taken earlier are not used after this.
    call.body = std::move(parsed->value["payload"]);
  }
  return out;
}

std::string encode_script_reply(const CommandReply& answer, std::uint64_t ok_callback, std::uint64_t error_callback) {
  std::string script = "window.__QUILLMOR_INTERNALS__.runCallback(";
  // The callback is chosen by the reply kind: Error goes to error_callback and every other kind
  // goes to ok_callback.
  script += std::to_string(answer.kind == CommandReply::Kind::Error ? error_callback : ok_callback);
  script += ", ";
  switch (answer.kind) {
    case CommandReply::Kind::Value: script += answer.json_text; break;
    case CommandReply::Kind::Raw:
      // The reservation assumes up to four characters per byte (three digits and a separator),
      // plus room for the wrapper object.
      script.reserve(script.size() + 24 + 4 * answer.bytes.size());
      script += "{\"__quillmorBytes\":";
      core::append_byte_array_json(script, answer.bytes);
      script += "}";
      break;
    case CommandReply::Kind::Error: script += core::to_compact_json(answer.error); break;
  }
  script += ");";
  return script;
}

}  // namespace quillmor::shell::ipc
