/*
 * Implements ArgReader's reads. Each one goes through required or optional, which refuse a bytes
 * payload and look the key up in a JSON object body. The value is then converted with the shell
 * field readers. Any failure goes through fail_with, which keeps only the first message.
 */
#include "commands/command_args.h"

#include <charconv>

namespace quillmor::commands {

namespace fields = shell::fields;

void ArgReader::fail_with(std::string message) {
  if (!failure_) failure_ = std::move(message);
}

void ArgReader::fail(std::string_view key, const std::string& reason) {
  fail_with("invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + reason);
}

const core::Json* ArgReader::required(std::string_view key) {
  // After a failure no key is looked at, so later reads never replace the first message.
  if (failure_) return nullptr;
  if (std::holds_alternative<core::Bytes>(call_.body)) {
    fail(key, "command " + call_.command + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
    return nullptr;
  }
  const auto& body = std::get<core::Json>(call_.body);
  if (body.is_object()) {
    // A key holding JSON null counts as present here; a body that is not an object reports every
    // key missing.
    if (auto it = body.find(key); it != body.end()) return &*it;
  }
  fail(key, "command " + call_.command + " missing required key " + std::string(key));
  return nullptr;
}

const core::Json* ArgReader::optional(std::string_view key) {
  if (failure_) return nullptr;
  if (std::holds_alternative<core::Bytes>(call_.body)) {
    // Calling required records the bytes-payload message under this key.
    required(key);  // a bytes payload fails optional keys too
    return nullptr;
  }
  const auto& body = std::get<core::Json>(call_.body);
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string ArgReader::text(std::string_view key) {
  const core::Json* value = required(key);
  return value ? take(key, fields::text(*value), std::string()) : std::string();
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) {
  const core::Json* value = optional(key);
  if (!value) return std::nullopt;
  auto read = fields::text(*value);
  // A present value of the wrong kind fails, unlike an absent one.
  if (!read) return fail(key, read.error()), std::nullopt;
  return std::move(*read);
}

std::vector<std::string> ArgReader::text_list(std::string_view key) {
  const core::Json* value = required(key);
  return value ? take(key, fields::text_list(*value), std::vector<std::string>{}) : std::vector<std::string>{};
}

std::uint32_t ArgReader::u32(std::string_view key) {
  const core::Json* value = required(key);
  return value ? take(key, fields::u32(*value), std::uint32_t{0}) : 0;
}

std::optional<std::uint64_t> ArgReader::optional_u64(std::string_view key) {
  const core::Json* value = optional(key);
  if (!value) return std::nullopt;
  auto read = fields::u64(*value);
  if (!read) return fail(key, read.error()), std::nullopt;
  return *read;
}

shell::Channel ArgReader::channel(std::string_view key) {
  const core::Json* value = required(key);
  if (!value) return {};
  auto malformed = [&] {
    fail(key, "expected a channel identifier of the form \"" + std::string(shell::kChannelPrefix) +
                  "<number>\", got " + fields::describe(*value));
    return shell::Channel{};
  };
  if (!value->is_string()) return malformed();
  const auto& text = value->get_ref<const std::string&>();
  // It must be the prefix followed only by decimal digits: prefix plus "42" gives id 42, while no
  // digits, a trailing character or a number past 64 bits is malformed.
  if (!text.starts_with(shell::kChannelPrefix)) return malformed();
  std::string_view digits = std::string_view(text).substr(shell::kChannelPrefix.size());
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return malformed();
  // Without an application handle there is nothing to open the channel on, and the same message is
  // given.
  if (!call_.webview.app) return malformed();
  return shell::Channel(call_.webview.app->channel(call_.webview.label, id));
}

}  // namespace quillmor::commands
