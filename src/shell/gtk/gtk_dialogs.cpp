/*
 * Shows GTK open, save and message dialogs for the Dialogs interface, running each inside
 * call_on_main so that every GTK call happens on the main thread while a caller on another thread
 * waits. pick and save build a GtkFileChooserNative, give it extension filters through
 * add_filters, position it with start_at, run it modally over the window parent_ returns, and copy
 * out the accepted paths before releasing it. message maps the dialog's kind and buttons onto a
 * GtkMessageDialog. A cancelled chooser yields an empty optional rather than the error side.
 */
#include "shell/gtk/gtk_dialogs.h"

#include <cctype>
#include <filesystem>

#include "shell/gtk/main_thread.h"

namespace quillmor::shell::gtk {

namespace {
// "*.png" matching any letter case, as extensions are written either way.
std::string any_case_pattern(const std::string& extension) {
  // Each letter becomes a bracket pair, so "png" gives "*.[pP][nN][gG]" and "tar.gz" gives
  // "*.[tT][aA][rR].[gG][zZ]".
  std::string pattern = "*.";
  for (char c : extension) {
    // The cast to unsigned char keeps bytes above 127 from reaching isalpha as negative values,
    // which the C library does not accept.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      // "*" is passed through as is, because any_case_pattern would turn it into "*.*", which
      // misses files without a dot.
      if (extension == "*") gtk_file_filter_add_pattern(gtk_filter, "*");
      else gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// Opens the chooser at `path`: a folder opens in it; a file path opens its
// folder with the file's name proposed (saving) or selected (opening).
void start_at(GtkFileChooser* chooser, const std::optional<std::string>& path, bool saving) {
  if (!path || path->empty()) return;
  std::error_code error;
  std::filesystem::path start(*path);
  // The error_code overloads make a path that does not exist report false instead of throwing.
  if (std::filesystem::is_directory(start, error)) {
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
    return;
  }
  // For "/home/a/doc.txt" the chooser opens in "/home/a"; a bare "doc.txt" has no parent, so only
  // the name is set.
  if (start.has_parent_path() && std::filesystem::is_directory(start.parent_path(), error))
    gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
  // A save proposes the name even when no such file exists, while an open selects only a file that
  // exists.
  if (saving) gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
  else if (std::filesystem::exists(start, error)) gtk_file_chooser_set_filename(chooser, start.c_str());
}

std::vector<std::string> chosen(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item; item = item->next) {
    // Each string is copied into the vector before it is freed, since the list and its strings
    // belong to the caller.
    paths.emplace_back(static_cast<char*>(item->data));
    g_free(item->data);
  }
  g_slist_free(files);
  return paths;
}

// An empty title falls back to the given default.
std::string title_or(const std::string& title, const char* fallback) { return title.empty() ? fallback : title; }
}  // namespace

std::expected<std::optional<std::vector<std::string>>, std::string> GtkDialogs::pick(const OpenDialog& dialog) {
  // Capturing by reference works because call_on_main returns only after the lambda has run.
  return call_on_main([&]() -> std::expected<std::optional<std::vector<std::string>>, std::string> {
    auto title = title_or(dialog.title, dialog.directory ? "Choose a folder" : "Open");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), parent_(),
        dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, dialog.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Folder selection gets no file filters.
    if (!dialog.directory) add_filters(chooser, dialog.filters);
    start_at(chooser, dialog.default_path, false);
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
    std::optional<std::vector<std::string>> answer;
    // Any response other than accept, such as cancel or closing the window, leaves the answer
    // empty.
    if (response == GTK_RESPONSE_ACCEPT) answer = chosen(chooser);
    g_object_unref(native);
    // An accepted choice with no paths is reported like a cancel.
    if (answer && answer->empty()) answer.reset();
    return answer;
  });
}

std::expected<std::optional<std::string>, std::string> GtkDialogs::save(const SaveDialog& dialog) {
  return call_on_main([&]() -> std::expected<std::optional<std::string>, std::string> {
    auto title = title_or(dialog.title, "Save");
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), parent_(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(native);
    // GTK asks the user before an existing file is overwritten.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, dialog.filters);
    start_at(chooser, dialog.default_path, true);
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
    std::optional<std::string> answer;
    if (response == GTK_RESPONSE_ACCEPT) {
      // A null file name leaves the answer empty, as a cancel would.
      if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
        answer = file;
        g_free(file);
      }
    }
    g_object_unref(native);
    return answer;
  });
}

std::expected<bool, std::string> GtkDialogs::message(const MessageDialog& dialog) {
  return call_on_main([&]() -> std::expected<bool, std::string> {
    // Any kind other than Warning or Error is shown as information.
    GtkMessageType type = dialog.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                          : dialog.kind == MessageDialog::Kind::Error ? GTK_MESSAGE_ERROR
                                                                      : GTK_MESSAGE_INFO;
    // Any other button setting shows a single OK button.
    GtkButtonsType buttons = dialog.buttons == MessageDialog::Buttons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                             : dialog.buttons == MessageDialog::Buttons::YesNo  ? GTK_BUTTONS_YES_NO
                                                                                : GTK_BUTTONS_OK;
    GtkWidget* box =
        gtk_message_dialog_new(parent_(), GTK_DIALOG_MODAL, type, buttons, "%s", dialog.message.c_str());
    if (!dialog.title.empty()) gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    gint response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Only OK or Yes count as true; Cancel, No and closing the box give false.
    return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  });
}

}  // namespace quillmor::shell::gtk
