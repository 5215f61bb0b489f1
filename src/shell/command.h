#pragma once
// What the web-view framework hands the command table for one IPC call
// (`CommandCall`) and what a command gives back (`CommandReply`).
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/json.h"

namespace quillmor::shell {

using core::Bytes;
using core::Json;

// The answer to one call: JSON text, raw bytes, or a failure value (for every
// own command a JSON string holding one English message).
struct CommandReply {
  enum class Kind { Value, Raw, Error };
  Kind kind = Kind::Value;
  std::string json_text = "null";  // Kind::Value
  Bytes bytes;                     // Kind::Raw
  Json error;                      // Kind::Error

  static CommandReply of_json_text(std::string text);
  static CommandReply of_bytes(Bytes data);
  static CommandReply of_error(std::string message);

  bool ok() const { return kind != Kind::Error; }
  // The failure's message text (empty unless kind is Error).
  std::string error_message() const;
};

// Sends the answer of one call to the page. Used at most once; a second use is
// a programming error and is ignored.
class Resolver {
 public:
  using Fn = std::move_only_function<void(CommandReply)>;
  Resolver() = default;
  explicit Resolver(Fn fn) : fn_(std::move(fn)) {}
  Resolver(Resolver&&) = default;
  Resolver& operator=(Resolver&&) = default;

  void resolve(CommandReply reply);
  bool used() const { return !fn_; }

 private:
  Fn fn_;
};

// Where channel messages go: the page side of one per-call channel.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Delivers one message (JSON text); fails when the page side is gone.
  virtual std::expected<void, std::string> send(std::string json_text) = 0;
};

// A per-call channel created by the page and passed as a command argument.
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::shared_ptr<ChannelSink> sink) : sink_(std::move(sink)) {}
  std::expected<void, std::string> send(const Json& message) const;
  explicit operator bool() const { return sink_ != nullptr; }

 private:
  std::shared_ptr<ChannelSink> sink_;
};

// The text form in which the page names a channel in its arguments.
inline constexpr std::string_view kChannelPrefix = "__QUILLMOR_CHANNEL__:";

class App;

// The web view that made a call, as the engine reports it (never as the page says).
struct CallingWebview {
  std::string label;
  std::string origin;
  std::shared_ptr<App> app;
};

using Headers = std::map<std::string, std::string>;  // lower-case names

struct CommandCall {
  std::string command;
  std::variant<Json, Bytes> body = Json::object();
  Headers headers;
  CallingWebview webview;
  Resolver resolver;
  // The command scopes of the grants that admitted a plugin call.
  std::vector<std::uint64_t> scope_ids;
};

}  // namespace quillmor::shell
