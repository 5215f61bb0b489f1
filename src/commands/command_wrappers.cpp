/*
 * Turns command results into shell replies and supplies the shared failure answers of the command
 * wrappers.
 */
#include "commands/command_wrappers.h"

#include "core/json_writer.h"

namespace quillmor::commands {

shell::CommandReply reply_of(Outcome outcome) {
  // Failures become error replies; bytes go out as bytes, JsonText as written, and a Json value
  // serialised compactly.
  if (!outcome) return shell::CommandReply::of_error(std::move(outcome.error()));
  return std::visit(
      [](auto&& answer) -> shell::CommandReply {
        using T = std::decay_t<decltype(answer)>;
        if constexpr (std::is_same_v<T, core::Bytes>) return shell::CommandReply::of_bytes(std::move(answer));
        else if constexpr (std::is_same_v<T, JsonText>) return shell::CommandReply::of_json_text(std::move(answer.text));
        else return shell::CommandReply::of_json_text(core::to_compact_json(answer));
      },
      std::move(*outcome));
}

Outcome unavailable(std::string_view command) {
  return std::unexpected(std::string(command) + " is not available in this build yet.");
}

std::string AsyncContext::join_failure_text(const runtime::JoinError& error) const {
  std::string text(join_failure_);
  // Only the first {} is replaced: "read failed: {}" with "panicked" gives "read failed:
  // panicked"; a text without {} comes back unchanged.
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, error.description);
  return text;
}

namespace detail {
Outcome outcome_of_exception(std::exception_ptr error) {
  // A body must answer with a message, never by throwing; keep the call
  // answered even when one does.
  return std::unexpected(runtime::detail::describe_exception(error));
}
}  // namespace detail

}  // namespace quillmor::commands
