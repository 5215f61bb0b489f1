#pragma once
// Reads a command's arguments from its call by key and kind, in the order the
// command asks for them. The first failure wins: it is kept, every later read
// answers a default without looking at the call, and the command answers the
// failure instead of running its body.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/command.h"
#include "shell/json_fields.h"

namespace quillmor::commands {

// The raw request of `write_file_to_folder`: its body (bytes, or a JSON
// value) and its headers with lower-case names.
struct RawRequest {
  std::variant<core::Json, core::Bytes> body;
  shell::Headers headers;
};

class ArgReader {
 public:
  ArgReader(const shell::CommandCall& call) : call_(call) {}

  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  std::vector<std::string> text_list(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::optional<std::uint64_t> optional_u64(std::string_view key);
  shell::Channel channel(std::string_view key);

  template <class R>
  R record(std::string_view key) {
    const core::Json* value = required(key);
    if (!value) return R{};
    return take(key, R::from_json(*value), R{});
  }

  template <class R>
  std::optional<R> optional_record(std::string_view key) {
    const core::Json* value = optional(key);
    if (!value) return std::nullopt;
    auto read = R::from_json(*value);
    if (!read) return fail(key, read.error()), std::nullopt;
    return std::move(*read);
  }

  // A managed state, looked up by type; `key` names it in messages only.
  template <shell::ManagedState S>
  std::shared_ptr<S> state(std::string_view key) {
    if (failure_) return nullptr;
    auto found = call_.webview.app ? call_.webview.app->states().get<S>() : nullptr;
    if (!found)
      fail_with("invalid args `" + std::string(key) + "` for command `" + call_.command + "`: state `" +
                std::string(S::type_name) + "` is not managed");
    return found;
  }

  const std::string& command() const { return call_.command; }
  // The calling web view's label; never fails.
  std::string webview_label() const { return call_.webview.label; }
  // The application handle of the calling web view.
  const std::shared_ptr<shell::App>& app() const { return call_.webview.app; }
  RawRequest raw_request() const { return RawRequest{call_.body, call_.headers}; }

  bool failed() const { return failure_.has_value(); }
  const std::string& failure() const { return *failure_; }

 private:
  // The value under `key`, or null after recording the missing-key failure.
  const core::Json* required(std::string_view key);
  // The value under `key`, or null when it is absent or JSON null.
  const core::Json* optional(std::string_view key);

  template <class T, class E>
  T take(std::string_view key, std::expected<T, E> read, T fallback) {
    if (read) return std::move(*read);
    fail(key, read.error());
    return fallback;
  }

  void fail(std::string_view key, const std::string& reason);
  void fail_with(std::string message);

  const shell::CommandCall& call_;
  std::optional<std::string> failure_;
};

}  // namespace quillmor::commands
