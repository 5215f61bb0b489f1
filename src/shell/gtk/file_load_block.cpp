#include "shell/gtk/file_load_block.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace quillmor::shell::gtk {

namespace {
// Every address whose scheme is file, however the rest is spelled: the
// engine matches the parsed address, whose scheme is lower case.
constexpr std::string_view kRules = R"([{"trigger":{"url-filter":"^file:"},"action":{"type":"block"}}])";
constexpr guint kCompileSeconds = 60;

struct Compile {
  WebKitUserContentFilter* filter = nullptr;
  std::string error;
  bool done = false;
  bool timed_out = false;
  ~Compile() {
    if (filter) webkit_user_content_filter_unref(filter);
  }
};
using Shared = std::shared_ptr<Compile>;

void on_saved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Shared> compile(static_cast<Shared*>(data));
  GError* error = nullptr;
  (*compile)->filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (error) {
    (*compile)->error = error->message;
    g_error_free(error);
  }
  (*compile)->done = true;
}
}  // namespace

std::expected<void, std::string> block_file_loads(WebKitUserContentManager* manager) {
  const std::string failed = "could not compile the rule that keeps pages from loading local files: ";
  GError* error = nullptr;
  // The engine compiles into files; a private folder holds them until the
  // rule is compiled (the engine keeps the compiled rule itself, for web
  // processes started later too).
  gchar* folder = g_dir_make_tmp("quillmor-rules-XXXXXX", &error);
  if (!folder) {
    std::string message = failed + (error ? error->message : "no temporary folder");
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
  GBytes* source = g_bytes_new_static(kRules.data(), kRules.size());
  auto compile = std::make_shared<Compile>();
  webkit_user_content_filter_store_save(store, "no-file-loads", source, nullptr, on_saved, new Shared(compile));
  g_bytes_unref(source);
  guint timer = g_timeout_add_seconds(
      kCompileSeconds,
      [](gpointer data) {
        static_cast<Compile*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      compile.get());
  while (!compile->done && !compile->timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!compile->timed_out) g_source_remove(timer);
  g_object_unref(store);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  g_free(folder);
  if (!compile->done) return std::unexpected(failed + "the engine did not answer");
  if (!compile->filter) return std::unexpected(failed + compile->error);
  webkit_user_content_manager_add_filter(manager, compile->filter);
  return {};
}

}  // namespace quillmor::shell::gtk
