/*
 * Wraps a call's resolver so that error text repeating a long input value comes back shortened.
 * long_texts gathers every text over kRepeatedValueBytes from the command name, the header names
 * and values, and the JSON body's strings and member names. cut_repeated_input adds them, shortest
 * first, to one RepeatCut that the new resolver shares, and each error string passes through it
 * before the original resolver gets the answer.
 */
#include "shell/repeated_input.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/repeat_cut.h"
#include "core/text.h"

namespace quillmor::shell {

namespace {

// The call's texts long enough to be cut, shortest first: a huge content
// argument must not use up what is remembered before the path beside it.
std::vector<std::string_view> long_texts(const CommandCall& call) {
  std::vector<std::string_view> texts;
  auto consider = [&](std::string_view text) {
    if (text.size() > core::kRepeatedValueBytes) texts.push_back(text);
  };
  consider(call.command);
  for (const auto& [name, value] : call.headers) {
    consider(name);
    consider(value);
  }
  // Only a JSON body is searched, with an explicit stack rather than recursion so deep nesting
  // cannot exhaust the call stack; a body of another kind adds no texts.
  if (const auto* body = std::get_if<Json>(&call.body)) {
    std::vector<const Json*> pending{body};
    while (!pending.empty()) {
      const Json* value = pending.back();
      pending.pop_back();
      if (value->is_string()) {
        consider(value->get_ref<const std::string&>());
      } else if (value->is_object()) {
        for (const auto& [name, member] : value->items()) {
          consider(name);
          pending.push_back(&member);
        }
      } else if (value->is_array()) {
        for (const auto& item : *value) pending.push_back(&item);
      }
    }
  }
  std::ranges::sort(texts, {}, &std::string_view::size);
  return texts;
}

}  // namespace

void cut_repeated_input(CommandCall& call) {
  auto texts = long_texts(call);
  // With nothing long enough, the resolver stays as it was and no RepeatCut is made.
  if (texts.empty()) return;
  auto repeats = std::make_shared<core::RepeatCut>();
  for (auto text : texts) repeats->add(text);
  call.resolver = Resolver([inner = std::move(call.resolver), repeats](CommandReply answer) mutable {
    // Only an error whose value is a string is cut; other errors and every successful answer pass
    // through unchanged.
    if (answer.kind == CommandReply::Kind::Error && answer.error.is_string())
      answer.error = Json(repeats->cut(std::move(answer.error.get_ref<std::string&>())));
    inner.resolve(std::move(answer));
  });
}

}  // namespace quillmor::shell
