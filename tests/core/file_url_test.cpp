// Local paths of "file:" URLs from the command line and the system.
#include <gtest/gtest.h>

#include "core/file_url.h"

namespace quillmor::core {
namespace {

TEST(FileUrl, FileUrlArguments) {
  struct Case {
    std::string argument, expected;
  };
  // path_from_file_url turns only file URLs with an empty host or localhost into a path. It
  // matches the scheme without regard to case, percent-decodes (so %2F becomes a separator),
  // removes dot segments and drops the query and fragment. A bare drive letter gains a trailing
  // slash. Anything it cannot turn into a local path comes back as given, whether a plain relative
  // path or the single-slash form.
  const Case cases[] = {
      {"FILE:///Users/a/Plan.QUILLMOR", "/Users/a/Plan.QUILLMOR"},
      {"file://localhost/a/b.quillmor", "/a/b.quillmor"},
      {"file:///a%20b/c%2Fd.quillmor", "/a b/c/d.quillmor"},
      {"file:///a/./x/../b.quillmor", "/a/b.quillmor"},
      {"file:///C:", "/C:/"},
      {"file:///a/b.quillmor?x=1#frag", "/a/b.quillmor"},
      {"file://server/share/p.quillmor", "file://server/share/p.quillmor"},  // a host: unchanged
      {"maps/p.quillmor", "maps/p.quillmor"},
      {"file:/a/b.quillmor", "file:/a/b.quillmor"},
      {"file:///\xff.quillmor", "file:///\xff.quillmor"},  // not UTF-8: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(path_from_file_url(c.argument), c.expected) << c.argument;
}

TEST(FileUrl, OnlyHostlessHierarchicalUrlsHaveALocalPath) {
  // Any scheme is accepted, not only file, provided the URL has an empty host and a hierarchical
  // path. A host, as with oauth or example.com, or an opaque form such as geo: gives nullopt.
  EXPECT_EQ(local_path_of_file_url("file:///a/p.quillmor"), "/a/p.quillmor");
  EXPECT_EQ(local_path_of_file_url("org.quillmor.desktop:///a/p.quillmor"), "/a/p.quillmor");
  EXPECT_EQ(local_path_of_file_url("org.quillmor.desktop://oauth/callback"), std::nullopt);
  EXPECT_EQ(local_path_of_file_url("geo:52.1,4.3"), std::nullopt);
  EXPECT_EQ(local_path_of_file_url("https://example.com/p.quillmor"), std::nullopt);
}

}  // namespace
}  // namespace quillmor::core
