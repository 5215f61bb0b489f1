/*
 * Implements the framework's event commands. Each one reads named arguments from the call's JSON
 * body, reports a missing or ill-typed argument in one fixed message form, and then acts on the
 * App's event registry. core_plugin_commands wraps each command so that its reply goes straight to
 * the call's resolver.
 */
#include "shell/core_plugins.h"

#include "shell/app.h"
#include "shell/framework.h"
#include "shell/json_fields.h"

namespace quillmor::shell {

namespace {
// The argument `key` of a plugin call, or the reason it cannot be read.
std::expected<const Json*, std::string> argument(const CommandCall& call, std::string_view key) {
  // A byte body, or a body that is not an object, is treated as missing the key. For example:
  // "invalid args `event` for command `plugin:event|listen`: missing required key event".
  const auto* body = std::get_if<Json>(&call.body);
  if (body && body->is_object())
    if (auto it = body->find(key); it != body->end()) return &*it;
  return std::unexpected("invalid args `" + std::string(key) + "` for command `" + call.command +
                         "`: missing required key " + std::string(key));
}

template <class T>
std::expected<T, std::string> read(const CommandCall& call, std::string_view key,
                                   fields::Read<T> (*convert)(const Json&)) {
  auto value = argument(call, key);
  if (!value) return std::unexpected(value.error());
  // A conversion failure keeps the same prefix and appends the converter's own reason.
  auto converted = convert(**value);
  if (!converted)
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + call.command +
                           "`: " + converted.error());
  return converted;
}

CommandReply listen(const CommandCall& call) {
  auto event = read<std::string>(call, "event", fields::text);
  if (!event) return CommandReply::of_error(event.error());
  auto handler = read<std::uint64_t>(call, "handler", fields::u64);
  if (!handler) return CommandReply::of_error(handler.error());
  // The listener is bound to the calling web view's label as the engine reports it. The reply is
  // the new listener id written as JSON number text.
  auto id = call.webview.app->listen(call.webview.label, std::move(*event), *handler);
  return CommandReply::of_json_text(std::to_string(id));
}

CommandReply unlisten(const CommandCall& call) {
  auto event = read<std::string>(call, "event", fields::text);
  if (!event) return CommandReply::of_error(event.error());
  // eventId is read as 32 bits, the width of listener ids.
  auto id = read<std::uint32_t>(call, "eventId", fields::u32);
  if (!id) return CommandReply::of_error(id.error());
  call.webview.app->unlisten(*event, *id);
  return CommandReply::of_json_text("null");
}

// The page sends an event to every listener (emit_to: the target is not
// narrowed further, since each window holds a single web view).
CommandReply emit(const CommandCall& call) {
  auto event = read<std::string>(call, "event", fields::text);
  if (!event) return CommandReply::of_error(event.error());
  const auto* body = std::get_if<Json>(&call.body);
  // A body without "payload" sends null as the event's payload.
  Json payload = body && body->contains("payload") ? (*body)["payload"] : Json(nullptr);
  if (auto sent = call.webview.app->emit(*event, payload); !sent) return CommandReply::of_error(sent.error());
  return CommandReply::of_json_text("null");
}
}  // namespace

const PluginCommands& core_plugin_commands() {
  // Adapts a function that returns a reply into a PluginCommands entry that resolves the call
  // itself.
  auto answer = [](CommandReply (*command)(const CommandCall&)) {
    return [command](CommandCall& call) { call.resolver.resolve(command(call)); };
  };
  // Built once on first use. emit_to shares emit's code, so both forward to every listener.
  static const PluginCommands commands = {
      {"plugin:event|listen", answer(listen)},
      {"plugin:event|unlisten", answer(unlisten)},
      {"plugin:event|emit", answer(emit)},
      {"plugin:event|emit_to", answer(emit)},
  };
  return commands;
}

}  // namespace quillmor::shell
