// close_oauth_popups: sign-in windows close, the main window never does.
#include <gtest/gtest.h>

#include "app/harness.h"

namespace quillmor::app {
namespace {

TEST(CloseOauthPopups, ClosesSignInWindowsOnly) {
  Harness harness;
  auto main = std::dynamic_pointer_cast<shell::HeadlessWindow>(harness.app().window("main"));
  // Even with a sign-in-like title, the main window must stay open, so its label protects it and
  // its title does not close it.
  main->set_title("Google Earth Engine sign-in");  // a page may name its document anything
  struct Row {
    const char* label;
    const char* title;
    bool closed;
  };
  // Every label starting with oauthPopup closes, whatever its title. Other windows close only for
  // sign-in titles, and the "google" row shows that the title match is case-sensitive.
  const Row rows[] = {
      {"oauthPopup0", "Quillmor Desktop", true},
      {"oauthPopup12", "", true},
      {"helper", "Sign in - Google Accounts", true},
      {"helper2", "Earth Engine sign-in", true},
      {"helper3", "https://accounts.google.com/o/oauth2", true},
      {"helper4", "google", false},  // case counts
      {"helper5", "Quillmor Desktop", false},
  };
  std::vector<std::shared_ptr<shell::HeadlessWindow>> windows;
  for (const auto& row : rows) windows.push_back(harness.app().add_window(row.label, row.title));
  EXPECT_EQ(harness.call("close_oauth_popups").json_text, "null");
  // The label is streamed into each expectation so that a failure names the window that went
  // wrong.
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(windows[i]->closed(), rows[i].closed) << rows[i].label;
  EXPECT_FALSE(main->closed());
}

}  // namespace
}  // namespace quillmor::app
