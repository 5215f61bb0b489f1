/*
 * Answers dialogs from queues that tests fill. Each dialog call first records the request, then
 * takes the oldest queued answer of its kind, or the cancel answer when that queue is empty. One
 * mutex guards all six containers, so answers can be queued and records read from other threads.
 */
#include "shell/dialogs.h"

namespace quillmor::shell {

namespace {
// An unscripted dialog counts as cancelled, as a person closing it would.
template <class Answer>
Answer next(std::deque<Answer>& queue, Answer cancelled) {
  // With nothing queued, the caller gets the cancel value passed in.
  if (queue.empty()) return cancelled;
  Answer answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}
}  // namespace

void ScriptedDialogs::answer_pick(PickAnswer answer) {
  std::lock_guard lock(mutex_);
  picks_.push_back(std::move(answer));
}

void ScriptedDialogs::answer_save(SaveAnswer answer) {
  std::lock_guard lock(mutex_);
  saves_.push_back(std::move(answer));
}

void ScriptedDialogs::answer_message(std::expected<bool, std::string> answer) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(answer));
}

ScriptedDialogs::PickAnswer ScriptedDialogs::pick(const OpenDialog& dialog) {
  std::lock_guard lock(mutex_);
  // The dialog is recorded before it is answered, so cancelled dialogs also appear in shown_picks.
  shown_picks_.push_back(dialog);
  return next(picks_, PickAnswer(std::nullopt));
}

ScriptedDialogs::SaveAnswer ScriptedDialogs::save(const SaveDialog& dialog) {
  std::lock_guard lock(mutex_);
  shown_saves_.push_back(dialog);
  return next(saves_, SaveAnswer(std::nullopt));
}

std::expected<bool, std::string> ScriptedDialogs::message(const MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  shown_messages_.push_back(dialog);
  // A cancelled message box answers false, meaning not accepted.
  return next(messages_, std::expected<bool, std::string>(false));
}

std::vector<OpenDialog> ScriptedDialogs::shown_picks() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read the record without holding the lock.
  return shown_picks_;
}

std::vector<SaveDialog> ScriptedDialogs::shown_saves() const {
  std::lock_guard lock(mutex_);
  return shown_saves_;
}

std::vector<MessageDialog> ScriptedDialogs::shown_messages() const {
  std::lock_guard lock(mutex_);
  return shown_messages_;
}

}  // namespace quillmor::shell
