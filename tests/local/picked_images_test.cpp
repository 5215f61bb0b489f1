// Picking images in the native dialog and reading each pick once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "local/picked_images.h"
#include "local_test_support.h"

namespace quillmor::local {
namespace {

using core::Json;
using testing::TempDir;
using testing::write_file;

// Each test gets its own harness and temporary folder, so reads granted by a pick in one test
// cannot carry over to another.
class PickedImages : public ::testing::Test {
 protected:
  // Answers given to answer_pick are used by the following pick calls in order. The two-pick test
  // relies on this.
  shell::ScriptedDialogs& dialogs() { return harness_.app().scripted_dialogs(); }
  shell::CommandReply pick() { return harness_.invoke("pick_image_paths").wait(); }
  // A successful read answers Raw bytes rather than JSON, which is why tests check kind and bytes
  // instead of ok alone.
  shell::CommandReply read(const std::string& path) { return harness_.call("read_selected_image", Json{{"path", path}}); }
  app::Harness harness_;
  TempDir dir_;
};

TEST_F(PickedImages, KeepsImagesOnlyAndReadsEachPickOnce) {
  write_file(dir_ / "a.JPG", "jpeg bytes");
  write_file(dir_ / "b.png", "png bytes");
  write_file(dir_ / "notes.txt", "text");
  // The dialog returns three paths, and notes.txt is dropped by its extension before anything is
  // granted.
  dialogs().answer_pick(std::vector<std::string>{dir_ / "a.JPG", dir_ / "b.png", dir_ / "notes.txt"});

  auto picked = pick();
  ASSERT_TRUE(picked.ok()) << picked.error_message();
  // The reply keeps the dialog's order, with the non-image removed.
  EXPECT_EQ(testing::json_of(picked), Json::array({dir_ / "a.JPG", dir_ / "b.png"}));
  auto shown = dialogs().shown_picks();
  ASSERT_EQ(shown.size(), 1u);
  // The picker is opened for several files, with a single filter named Images that lists eight
  // lowercase extensions.
  EXPECT_TRUE(shown[0].multiple);
  ASSERT_EQ(shown[0].filters.size(), 1u);
  EXPECT_EQ(shown[0].filters[0].name, "Images");
  EXPECT_EQ(shown[0].filters[0].extensions,
            (std::vector<std::string>{"jpg", "jpeg", "png", "webp", "heic", "heif", "tif", "tiff"}));

  // "/./" and doubled separators name the same member; the pick is used up by the first read.
  auto first = read(dir_.path().string() + "/.//a.JPG");
  ASSERT_EQ(first.kind, shell::CommandReply::Kind::Raw) << first.error_message();
  EXPECT_EQ(std::string(first.bytes.begin(), first.bytes.end()), "jpeg bytes");
  // The same path read a second time is refused, because the first read used up the grant.
  EXPECT_EQ(read(dir_ / "a.JPG").error_message(), "Refusing to read an image that was not selected");
  // notes.txt was filtered out at pick time, so it was never granted.
  EXPECT_EQ(read(dir_ / "notes.txt").error_message(), "Refusing to read an image that was not selected");
  // ".." is not resolved: another spelling of b.png is not the member.
  EXPECT_EQ(read(dir_.path().string() + "/../" + dir_.path().filename().string() + "/b.png").error_message(),
            "Refusing to read an image that was not selected");
  // Using up a.JPG leaves b.png, the other member of the same pick, still readable once.
  EXPECT_TRUE(read(dir_ / "b.png").ok());
}

TEST_F(PickedImages, TwoPicksBeforeAReadGiveOneRead) {
  write_file(dir_ / "a.webp", "w");
  dialogs().answer_pick(std::vector<std::string>{dir_ / "a.webp"});
  // The second answer is a file URL. The reply at the next pick shows it resolved to the same
  // plain path.
  dialogs().answer_pick(std::vector<std::string>{"file://" + (dir_ / "a.webp")});
  ASSERT_TRUE(pick().ok());
  ASSERT_EQ(testing::json_of(pick()), Json::array({dir_ / "a.webp"}));
  EXPECT_TRUE(read(dir_ / "a.webp").ok());
  // Picking the same file twice grants one read, not two.
  EXPECT_FALSE(read(dir_ / "a.webp").ok());
}

// The grant is spent even when the read fails with an OS error, so a retry is refused.
TEST_F(PickedImages, AFailedReadUsesThePickUp) {
  dialogs().answer_pick(std::vector<std::string>{dir_ / "gone.png"});
  ASSERT_TRUE(pick().ok());
  EXPECT_EQ(read(dir_ / "gone.png").error_message(),
            "Could not read selected image: No such file or directory (os error 2)");
  EXPECT_EQ(read(dir_ / "gone.png").error_message(), "Refusing to read an image that was not selected");
}

TEST_F(PickedImages, OnlyARegularFileIsRead) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "folder.png");
  // Both names pass the extension filter at pick time, so the regular-file check happens only at
  // read time.
  dialogs().answer_pick(std::vector<std::string>{dir_ / "pipe.png", dir_ / "folder.png"});
  ASSERT_TRUE(pick().ok());
  // A FIFO without a writer would block the read for ever.
  EXPECT_EQ(read(dir_ / "pipe.png").error_message(), "Could not read selected image: not a regular file");
  EXPECT_EQ(read(dir_ / "folder.png").error_message(), "Could not read selected image: not a regular file");
}

// Names are compared literally, so "*" matches itself and never expands to other files.
TEST_F(PickedImages, GlobCharactersInANameGrantThatFileOnly) {
  write_file(dir_ / "*.png", "star");
  write_file(dir_ / "x.png", "other");
  dialogs().answer_pick(std::vector<std::string>{dir_ / "*.png"});
  ASSERT_TRUE(pick().ok());
  EXPECT_EQ(read(dir_ / "x.png").error_message(), "Refusing to read an image that was not selected");
  EXPECT_TRUE(read(dir_ / "*.png").ok());
}

TEST_F(PickedImages, CancelAndFailures) {
  // Cancelling the dialog is not an error. The answer is an empty array.
  dialogs().answer_pick(std::nullopt);
  EXPECT_EQ(pick().json_text, "[]");

  // One non-local URL fails the whole pick, and a.png from that same answer is not granted either,
  // as the next line shows.
  dialogs().answer_pick(std::vector<std::string>{dir_ / "a.png", "https://example.com/b.png"});
  EXPECT_EQ(pick().error_message(),
            "Could not resolve a selected image path: the URL https://example.com/b.png does not name a local file");
  EXPECT_EQ(read(dir_ / "a.png").error_message(), "Refusing to read an image that was not selected");

  // A dialog failure carries its own text after a fixed prefix.
  dialogs().answer_pick(std::unexpected(std::string("no display")));
  EXPECT_EQ(pick().error_message(), "Could not open the image picker: no display");
}

TEST(ImageExtensions, LastComponentDecides) {
  // Only the last component's extension counts, compared without case. A trailing slash still
  // reads a.png, "/x/.png" counts as an image, and "/x/a." with an empty extension does not.
  const std::pair<const char*, bool> cases[] = {
      {"/x/a.HEIC", true}, {"/x/a.tiff", true}, {"/x/a.gif", false}, {"/x/.png", true},
      {"/x.png/a", false}, {"/x/a.png/", true}, {"/x/a.jp2", false}, {"/x/a.", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(has_image_extension(path), expected) << path;
}

}  // namespace
}  // namespace quillmor::local
