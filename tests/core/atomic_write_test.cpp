// Whole-file replacement through a temporary file in the same folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/atomic_write.h"

namespace quillmor::core {
namespace {

namespace fs = std::filesystem;

// A new folder made by mkdtemp under the system temporary folder, removed with its contents when
// the test ends. names() lists the entries sorted, so a test can prove that no temporary file is
// left behind.
struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "quillmor-atomic-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is held in a mutable string.
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(path)) out.push_back(entry.path().filename());
    std::ranges::sort(out);
    return out;
  }
  fs::path path;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits, so the result compares directly with octal modes.
  return info.st_mode & 07777;
}

TEST(AtomicWrite, ReplacesTheWholeFileAndKeepsItsPermissions) {
  Folder folder;
  const auto target = folder.path / "a.txt";
  // The old content is longer than the new, so a leftover tail would show if the file were
  // overwritten in place.
  std::ofstream(target) << "old content, longer than the new";
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(write_atomically(target, as_bytes("new")));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);

  ASSERT_TRUE(write_atomically(folder.path / "b.txt", as_bytes("fresh")));
  // A target that did not exist gets default_file_mode().
  EXPECT_EQ(mode_of(folder.path / "b.txt"), default_file_mode());
  // Only the two targets remain: each temporary file was renamed into place.
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(AtomicWrite, NoTemporaryFileOutlivesAFailureOrAnAbandonedWrite) {
  Folder folder;
  fs::create_directories(folder.path / "busy");
  {
    // The target is a folder, so creating and writing the temporary file succeed and only the
    // rename at commit fails.
    auto file = AtomicFile::create(folder.path / "busy");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->write(as_bytes("x")), 0);
    // A file cannot be renamed over a folder.
    auto committed = file->commit(0600);
    ASSERT_FALSE(committed);
    // The error is the errno value from the failed rename.
    EXPECT_EQ(committed.error(), EISDIR);
  }
  {
    // This file is written but never committed. Leaving the scope removes its temporary file,
    // which the names() check below confirms.
    auto file = AtomicFile::create(folder.path / "never.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->write(as_bytes("x")), 0);
  }
  EXPECT_EQ(folder.names(), std::vector<std::string>{"busy"});

  // A temporary name that is taken is left alone.
  std::ofstream(folder.path / ".taken") << "someone's";
  // The second argument names the temporary file. Because that file exists, create fails with
  // EEXIST instead of truncating it.
  auto taken = AtomicFile::create(folder.path / "c.txt", ".taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), EEXIST);
  EXPECT_EQ(read(folder.path / ".taken"), "someone's");
}

TEST(AtomicWrite, ACommitMayNameTheTargetLate) {
  Folder folder;
  auto file = AtomicFile::create(folder.path / "draft.zip");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->write(as_bytes("zip")), 0);
  // Before the commit, the data lives only at temporary_path, whose name ends in ".tmp".
  EXPECT_EQ(read(file->temporary_path()), "zip");
  EXPECT_TRUE(file->temporary_path().filename().string().ends_with(".tmp"));
  // commit_as renames the data to a new name in the same folder, in place of the name given to
  // create, and applies the given mode.
  ASSERT_TRUE(file->commit_as("named.zip", 0644));
  EXPECT_EQ(read(folder.path / "named.zip"), "zip");
  EXPECT_EQ(mode_of(folder.path / "named.zip"), 0644u);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"named.zip"});
}

}  // namespace
}  // namespace quillmor::core
