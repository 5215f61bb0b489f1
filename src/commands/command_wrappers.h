#pragma once
// The two ways a recognised command runs. A synchronous command reads its
// arguments and runs its body on the calling (main) thread and has answered
// when its wrapper returns. An asynchronous command becomes a detached task of
// the async runtime that owns the call, reads the arguments, runs the body and
// answers exactly once.
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "commands/answer.h"
#include "commands/command_args.h"
#include "runtime/runtime.h"
#include "shell/command.h"

namespace quillmor::commands {

shell::CommandReply reply_of(Outcome outcome);

// The argument failure as the command's answer.
inline Outcome argument_failure(const ArgReader& args) { return std::unexpected(args.failure()); }

// The answer of a command whose body this build does not have yet.
Outcome unavailable(std::string_view command);

// What an asynchronous body may use besides its arguments.
class AsyncContext {
 public:
  AsyncContext(shell::CommandCall& call, std::string_view join_failure)
      : call_(call), join_failure_(join_failure) {}

  shell::CommandCall& call() { return call_; }

  // Runs a blocking step on the runtime's blocking pool and awaits it; a step
  // that cannot be joined becomes the command's join-failure text.
  template <class Fn>
  auto blocking(Fn fn) -> runtime::Task<std::expected<std::invoke_result_t<Fn&>, std::string>> {
    auto step = runtime::blocking(std::move(fn));  // named: see runtime::blocking
    auto joined = co_await std::move(step);
    if (!joined) co_return std::unexpected(join_failure_text(joined.error()));
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) co_return std::expected<void, std::string>();
    else co_return std::move(*joined);
  }

  // The join-failure text with the runtime's description in place of {}.
  std::string join_failure_text(const runtime::JoinError& error) const;

 private:
  shell::CommandCall& call_;
  std::string_view join_failure_;
};

namespace detail {
Outcome outcome_of_exception(std::exception_ptr error);

// The body ends, and with it all it holds (a place in a line of writes, a
// reference into the application), and the call lets go of the application
// before the answer goes out: whoever waits for the answer may then end the
// application, and it ends there, not later on a thread of the runtime.
template <class Body>
runtime::Task<void> command_task(shell::CommandCall call, std::string_view join_failure, Body body) {
  Outcome outcome;
  try {
    ArgReader args(call);
    AsyncContext context(call, join_failure);
    Body owned = std::move(body);
    outcome = co_await owned(args, context);
  } catch (...) {
    outcome = outcome_of_exception(std::current_exception());
  }
  call.webview.app.reset();
  call.resolver.resolve(reply_of(std::move(outcome)));
}
}  // namespace detail

// Body: Outcome(ArgReader&).
template <class Body>
void invoke_sync(shell::CommandCall& call, Body body) {
  Outcome outcome;
  try {
    ArgReader args(call);
    outcome = body(args);
  } catch (...) {
    outcome = detail::outcome_of_exception(std::current_exception());
  }
  call.resolver.resolve(reply_of(std::move(outcome)));
}

// Body: Task<Outcome>(ArgReader&, AsyncContext&). `join_failure` holds {}
// where the runtime's description of a failed join goes.
template <class Body>
void invoke_async(shell::CommandCall& call, std::string_view join_failure, Body body) {
  runtime::Runtime::get().spawn(detail::command_task(std::move(call), join_failure, std::move(body)));
}

}  // namespace quillmor::commands
