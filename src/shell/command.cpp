/*
 * Builds the three kinds of command reply, passes a call's reply to its resolver at most once, and
 * forwards channel messages to their sink as compact JSON text.
 */
#include "shell/command.h"

#include <cstdio>

namespace quillmor::shell {

CommandReply CommandReply::of_json_text(std::string text) {
  CommandReply reply;
  reply.kind = Kind::Value;
  reply.json_text = std::move(text);
  return reply;
}

CommandReply CommandReply::of_bytes(Bytes data) {
  CommandReply reply;
  reply.kind = Kind::Raw;
  reply.bytes = std::move(data);
  return reply;
}

CommandReply CommandReply::of_error(std::string message) {
  CommandReply reply;
  reply.kind = Kind::Error;
  // The message is stored as a JSON string, so error_message gives it back without quotes.
  reply.error = Json(std::move(message));
  return reply;
}

std::string CommandReply::error_message() const {
  if (kind != Kind::Error) return {};
  // An error that is not a string comes back as its JSON text, for example {"code":1}.
  return error.is_string() ? error.get<std::string>() : error.dump();
}

void Resolver::resolve(CommandReply reply) {
  if (!fn_) {
    std::fputs("IPC: a call was answered twice; the second answer is dropped\n", stderr);
    return;
  }
  // fn_ is moved out and explicitly cleared before it runs, so any later resolve, including one
  // made from inside fn, finds it empty and is dropped.
  auto fn = std::move(fn_);
  fn_ = nullptr;
  fn(std::move(reply));
}

std::expected<void, std::string> Channel::send(const Json& message) const {
  // A default-constructed Channel has no sink, so sending on it always fails.
  if (!sink_) return std::unexpected(std::string("channel is closed"));
  return sink_->send(core::to_compact_json(message));
}

}  // namespace quillmor::shell
