#pragma once
// Native dialogs on GTK: file pickers and save choosers (GtkFileChooserNative,
// which uses the desktop portal where there is one) and message boxes
// (GtkMessageDialog). Each runs modally on the main thread over the window
// the parent function names; callers on other threads wait for the answer.
#include <functional>

#include <gtk/gtk.h>

#include "shell/dialogs.h"

namespace quillmor::shell::gtk {

class GtkDialogs : public Dialogs {
 public:
  // `parent` answers the window the dialogs belong to (may answer null).
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  std::expected<std::optional<std::vector<std::string>>, std::string> pick(const OpenDialog& dialog) override;
  std::expected<std::optional<std::string>, std::string> save(const SaveDialog& dialog) override;
  std::expected<bool, std::string> message(const MessageDialog& dialog) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace quillmor::shell::gtk
