// Which pages count as the application's own, from the URL the engine reports.
#include <gtest/gtest.h>

#include "shell/page_origin.h"

namespace quillmor::shell {
namespace {

TEST(PageOrigin, NamesTheOriginAsAnOriginHeaderWould) {
  struct Case {
    const char* url;
    const char* origin;
    bool app;
  };
  for (auto [url, origin, app] : {
           Case{"quillmor://localhost/index.html?x#y", "quillmor://localhost", true},
           Case{"quillmor://localhost", "quillmor://localhost", true},
           Case{"QUILLMOR://LocalHost/", "quillmor://localhost", true},
           // A blob document has the origin of its maker, but is not a page the app served.
           Case{"blob:quillmor://localhost/5f0c", "quillmor://localhost", false},
           Case{"quillmor://localhost.evil.example/", "quillmor://localhost.evil.example", false},
           Case{"quillmor://localhost:8080/", "quillmor://localhost:8080", false},
           Case{"http://127.0.0.1:8123/page.html", "http://127.0.0.1:8123", false},
           Case{"https://user@quillmor.example/a", "https://quillmor.example", false},
           Case{"about:blank", "null", false},
           Case{"data:text/html,<p>", "null", false},
           Case{"javascript:alert(1)", "null", false},
           Case{"file:///etc/passwd", "null", false},
           Case{"", "null", false},
       }) {
    EXPECT_EQ(page_origin(url), origin) << url;
    EXPECT_EQ(is_app_page(url), app) << url;
  }
}

}  // namespace
}  // namespace quillmor::shell
