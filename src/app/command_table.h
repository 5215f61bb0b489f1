#pragma once
// The command table: the 53 own IPC commands by name, each with its argument
// reader, its way of running (synchronous or asynchronous) and its answer.
// Each subsystem's entries live in a file of their own (`*_commands.cpp`);
// this table joins them.
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <string_view>

#include "commands/command_wrappers.h"
#include "shell/command.h"

namespace quillmor::app {

enum class Run { Sync, Async };

struct CommandEntry {
  std::string_view name;
  Run run;
  void (*invoke)(shell::CommandCall& call);
};

// All commands, sorted by name.
std::span<const CommandEntry> command_entries();

// Takes the call and answers true when its name is a command (exact bytes:
// no trimming, no case folding); false leaves the call untouched.
bool invoke_handler(shell::CommandCall& call);

// Each subsystem's entries, in no particular order.
std::span<const CommandEntry> shell_commands();
std::span<const CommandEntry> net_commands();
std::span<const CommandEntry> local_commands();
std::span<const CommandEntry> server_commands();
std::span<const CommandEntry> cloud_commands();

// What the subsystems' entry files use to write their entries.
using commands::ArgReader;
using commands::AsyncContext;
using commands::Outcome;
using commands::argument_failure;
using commands::invoke_async;
using commands::invoke_sync;
using runtime::Task;
using shell::CommandCall;

// The answer of a domain result: its failure message, or its value made an
// answer by `to_answer` (by default the value itself; no value answers null).
template <class T, class ToAnswer>
commands::Outcome answer_of(std::expected<T, std::string> result, ToAnswer to_answer) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) return to_answer();
  else return to_answer(std::move(*result));
}

template <class T>
commands::Outcome answer_of(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) return core::Json(nullptr);
  else return commands::Answer(std::move(*result));
}

// The answer of a body that ran with its arguments read but is still to come.
inline commands::Outcome later(const commands::ArgReader& args) {
  if (args.failed()) return commands::argument_failure(args);
  return commands::unavailable(args.command());
}

// A synchronous command whose work may block for long (a download, a wait
// for a child, reading a large file): its arguments are read on the calling
// thread, the work runs on the blocking pool and answers from there, so the
// window is never held.
template <class Work>
void answer_off_main_thread(shell::CommandCall& call, Work work) {
  // The application is taken from the call, so that no reference of this
  // command to it outlives its answer.
  runtime::Runtime::get().blocking_pool().submit(
      [resolver = std::move(call.resolver), app = std::move(call.webview.app), work = std::move(work)]() mutable {
        commands::Outcome outcome;
        {
          // As for an asynchronous body: the work and this hold on the
          // application end before the answer goes out, not after it.
          auto owned_app = std::move(app);
          auto owned = std::move(work);
          try {
            outcome = owned(*owned_app);
          } catch (...) {
            outcome = commands::detail::outcome_of_exception(std::current_exception());
          }
        }
        resolver.resolve(commands::reply_of(std::move(outcome)));
      });
}

}  // namespace quillmor::app
