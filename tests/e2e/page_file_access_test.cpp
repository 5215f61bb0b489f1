// What page script in the real shell may do to files: it cannot widen its
// own file access by writing the saved scopes, cannot remove the data folder
// with all it holds, and a path text holding NUL reaches no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/interface_actions.h"
#include "e2e/started_shell.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using test_support::PageJson;
using test_support::run_js;

// Invokes `command` from the page; the answer, or the refusal as {"refused": text}.
PageJson page_invoke(WebKitWebView* view, const std::string& command, const PageJson& args) {
  return run_js(view, "try { return await window.__QUILLMOR_INTERNALS__.invoke(" + PageJson(command).dump() + ", " +
                          args.dump() +
                          "); } catch (e) { return {refused: typeof e === 'string' ? e : String(e?.message ?? e)}; }");
}

TEST(PageFileAccess, SavedScopesDataFolderAndNulPathsAreOutOfThePagesReach) {
  auto shell = e2e::started_shell();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  auto data = (*shell)->app()->dir(shell::AppDir::Data);
  ASSERT_TRUE(data) << data.error();
  fs::create_directories(*data);
  const auto saved = (*data / ".persisted-scope").string();
  std::ofstream(*data / "page-notes.txt") << "kept";

  const std::string forged = R"({"allowedPaths":["/**"],"forbiddenPaths":[]})";
  EXPECT_EQ(page_invoke(view, "plugin:fs|write_text_file", {{"path", saved}, {"data", forged}}),
            PageJson({{"refused", "forbidden path: " + saved}}));
  EXPECT_EQ(page_invoke(view, "plugin:fs|remove", {{"path", data->string()}, {"options", {{"recursive", true}}}}),
            PageJson({{"refused", "forbidden path: " + data->string()}}));
  EXPECT_TRUE(fs::exists(*data / "page-notes.txt"));
  if (fs::exists(saved)) {
    std::ifstream in(saved);
    std::ostringstream read;
    read << in.rdbuf();
    std::string text = std::move(read).str();
    EXPECT_EQ(text.find("/**"), std::string::npos) << text;
  }

  // A file in the scope is still the page's to read and write.
  const auto notes = (*data / "page-notes.txt").string();
  EXPECT_EQ(page_invoke(view, "plugin:fs|write_text_file", {{"path", notes}, {"data", "new"}}), nullptr);
  EXPECT_EQ(page_invoke(view, "plugin:fs|read_text_file", {{"path", notes}}), "new");

  // "/etc/passwd" NUL ".json" passes no extension check as a shorter path.
  const std::string passwd = std::string("/etc/passwd") + '\0' + ".json";
  EXPECT_EQ(page_invoke(view, "read_local_file", {{"path", passwd}}),
            PageJson({{"refused", "Refusing to read \"" + passwd + "\": not an absolute local vector file path"}}));
  fs::remove(*data / "page-notes.txt");
}

}  // namespace
}  // namespace quillmor
