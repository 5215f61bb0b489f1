#include "core/paths.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

struct PathCase {
  std::string text;
  bool safe;
};

TEST(IsSafeAbsoluteLocalPath, Cases) {
  const PathCase cases[] = {
      {"", false},
      {"/", true},
      {"\\", false},
      {"a", false},
      {"C", false},
      {"//", false},
      {"/x", true},
      {"//server/share/a.csv", false},
      {"\\\\x", false},
      {"\\/x", false},
      {"/\\x", false},
      {"\\x", false},
      {"\\data\\a.csv", false},
      {"C:", false},
      {"C:a.csv", false},
      {"C:\\", true},
      {"C:/", true},
      {"C:\\data\\a.csv", true},
      {"c:/data/a.csv", true},
      {"1:/data", false},
      {":/data", false},
      {"\xC3\xA9:/data", false},
      {"data/a.csv", false},
      {"./a.csv", false},
      {"/data/./a.csv", true},
      {"/data//a.csv", true},
      {"/data/../etc/a.csv", false},
      {"/..", false},
      {"/data/..", false},
      {"/data/..\\x", false},
      {"C:\\data\\..\\x", false},
      {"C:/..", false},
      {"/data/...", true},
      {"/data/..a", true},
      {"/data/a..", true},
      {"/d\xC3\xA9j\xC3\xA0/a.csv", true},
      {std::string("/etc/passwd\0.json", 17), false},
      {std::string("/data/a.csv\0", 12), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_absolute_local_path(c.text), c.safe) << c.text;
  }
}

TEST(HasProjectExtension, Cases) {
  const PathCase cases[] = {
      {"/a/b.quillmor", true},
      {"/a/b.quillmor.json", true},
      {"p.QuillMor.JSON", true},
      {"P.QUILLMOR", true},
      {".quillmor", true},
      {"\xFF\xFE.quillmor", true},  // invalid UTF-8 before the extension
      {"b\xC3.quillmor", true},
      {"p.quillmor.json.bak", false},
      {"p.quillmor.bak", false},
      {"p.json", false},
      {"pquillmor", false},
      {"p.quillmor\xC3", false},
      {"p.quillmor ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_project_extension(c.text), c.safe) << c.text;
  }
}

TEST(IsSafeProjectPath, Cases) {
  const PathCase cases[] = {
      {"/a/b.quillmor", true},
      {"c:/b.quillmor.json", true},
      {"/a/./b.quillmor", true},
      {"/a//b.quillmor", true},
      {"C:\\b.quillmor", true},
      {"/a/p.QuillMor.JSON", true},
      {"//a/b.quillmor", false},
      {"\\\\a\\b.quillmor", false},
      {"a/b.quillmor", false},
      {"C:b.quillmor", false},
      {"/a/../b.quillmor", false},
      {"C:\\a\\..\\b.quillmor", false},
      {"\\a\\..\\b.quillmor", false},
      {"/a/b.txt", false},
      {"/a/p.quillmor.json.bak", false},
      {"/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_project_path(c.text), c.safe) << c.text;
  }
}

}  // namespace
}  // namespace quillmor::core
