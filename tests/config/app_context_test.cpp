// The compiled configuration: the values the window, the page and the
// framework rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_context.h"

namespace quillmor::config {
namespace {

TEST(AppContext, MainWindowIsTheOnlyOneAndNotCreatedByTheFramework) {
  auto context = build_app_context({});
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& window = context.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Quillmor Desktop");
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 800);
  EXPECT_FALSE(window.create);
}

TEST(AppContext, ContentSecurityPolicyHasItsTenDirectives) {
  auto context = build_app_context({});
  const auto& csp = context.security.csp;
  std::vector<std::string> names;
  // Splits the policy at each "; " and takes a directive's name as the text up to its first space.
  // at = end + 2 steps over the separator; at the last directive it moves past csp.size(), which
  // ends the loop. For example, "default-src 'self'; connect-src ..." yields "default-src" and
  // then continues at "connect-src".
  for (std::size_t at = 0; at < csp.size();) {
    auto end = csp.find("; ", at);
    if (end == std::string::npos) end = csp.size();
    names.push_back(csp.substr(at, csp.find(' ', at) - at));
    at = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "img-src", "media-src", "style-src",
                                             "font-src", "script-src", "child-src", "frame-src", "worker-src"}));
  EXPECT_TRUE(csp.starts_with("default-src 'self'; connect-src 'self' ipc: http://ipc.localhost asset: "));
  EXPECT_NE(csp.find("; style-src 'self' 'unsafe-inline'; font-src"), std::string::npos);
  EXPECT_TRUE(csp.ends_with("; worker-src blob: 'self'"));
  std::size_t separators = 0;
  // Nine separators for ten directives means none is empty and no "; " occurs inside a directive's
  // value.
  for (std::size_t at = csp.find("; "); at != std::string::npos; at = csp.find("; ", at + 2)) ++separators;
  EXPECT_EQ(separators, 9u);
  // style-src is the one directive listed here, the same one that allows 'unsafe-inline' above.
  EXPECT_EQ(context.security.dangerous_disable_asset_csp_modification, std::vector<std::string>{"style-src"});
}

TEST(AppContext, IdentityAndDeepLinkScheme) {
  auto context = build_app_context({});
  EXPECT_EQ(context.product_name, "Quillmor Desktop");
  EXPECT_EQ(context.version, "3.7.0");
  // The identifier and the description are checked by length only.
  EXPECT_EQ(context.identifier.size(), 20u);
  EXPECT_EQ(context.package.version, (SemVer{3, 7, 0}));
  EXPECT_EQ(context.package.description.size(), 57u);
  // The settings are compared as compact JSON text, so the order of their members matters.
  EXPECT_EQ(context.plugin_settings.at("deep-link").dump(), R"({"desktop":{"schemes":["org.quillmor.desktop"]}})");
}

TEST(AppContext, WindowIconIsTheDecodedImageInPlace) {
  auto context = build_app_context({});
  // The image holds four bytes per pixel, so 1048576 bytes is a square of 512 by 512 pixels.
  ASSERT_EQ(context.app_icon_image.size(), 1048576u);
  // Equal data pointers show that the context refers to the decoded image itself.
  EXPECT_EQ(context.app_icon_image.data(), app_icon_image().data());  // referenced, not copied
  auto pixel = [&](std::size_t x, std::size_t y) {
    // Rows are laid out one after another with four bytes per pixel. pixel(256, 60) starts at (60
    // * kAppIconSize + 256) * 4.
    auto at = (y * kAppIconSize + x) * 4;
    return std::vector<int>(context.app_icon_image.begin() + static_cast<std::ptrdiff_t>(at),
                            context.app_icon_image.begin() + static_cast<std::ptrdiff_t>(at + 4));
  };
  // Byte 3 of a pixel is its alpha channel.
  EXPECT_EQ(pixel(0, 0)[3], 0);                                // transparent corner
  EXPECT_EQ(pixel(256, 60), (std::vector<int>{0x2f, 0x8f, 0x85, 0xff}));  // the teal face
}

}  // namespace
}  // namespace quillmor::config
