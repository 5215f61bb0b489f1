#pragma once
// Native dialogs: picking files or folders, choosing where to save, and
// message boxes. Each call blocks until the user answers, so commands run it
// as a blocking step. A cancelled pick answers none.
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmor::shell {

struct FileFilter {
  std::string name;                     // "Images"
  std::vector<std::string> extensions;  // without dots: "png", "jpg"
};

struct OpenDialog {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
};

struct SaveDialog {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;  // folder, or folder + suggested name
};

struct MessageDialog {
  std::string title;
  std::string message;
  enum class Kind { Info, Warning, Error } kind = Kind::Info;
  enum class Buttons { Ok, OkCancel, YesNo } buttons = Buttons::Ok;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen paths, or none when the user cancelled.
  virtual std::expected<std::optional<std::vector<std::string>>, std::string> pick(const OpenDialog& dialog) = 0;
  virtual std::expected<std::optional<std::string>, std::string> save(const SaveDialog& dialog) = 0;
  // True when the user accepted (Ok or Yes).
  virtual std::expected<bool, std::string> message(const MessageDialog& dialog) = 0;
};

// Dialogs that answer from a script instead of a person: tests queue the
// answers, and every dialog shown is recorded.
class ScriptedDialogs : public Dialogs {
 public:
  using PickAnswer = std::expected<std::optional<std::vector<std::string>>, std::string>;
  using SaveAnswer = std::expected<std::optional<std::string>, std::string>;

  void answer_pick(PickAnswer answer);
  void answer_save(SaveAnswer answer);
  void answer_message(std::expected<bool, std::string> answer);

  PickAnswer pick(const OpenDialog& dialog) override;
  SaveAnswer save(const SaveDialog& dialog) override;
  std::expected<bool, std::string> message(const MessageDialog& dialog) override;

  std::vector<OpenDialog> shown_picks() const;
  std::vector<SaveDialog> shown_saves() const;
  std::vector<MessageDialog> shown_messages() const;

 private:
  mutable std::mutex mutex_;
  std::deque<PickAnswer> picks_;
  std::deque<SaveAnswer> saves_;
  std::deque<std::expected<bool, std::string>> messages_;
  std::vector<OpenDialog> shown_picks_;
  std::vector<SaveDialog> shown_saves_;
  std::vector<MessageDialog> shown_messages_;
};

}  // namespace quillmor::shell
