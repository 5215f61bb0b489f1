// Saved scopes: the photo clean-up before they are restored, the byte
// format, and saving and restoring across runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/harness.h"
#include "app/photo_scope_cleanup.h"
#include "plugins/saved_scope.h"

#include "support/files.h"

namespace quillmor::app {
namespace {

namespace fs = std::filesystem;
using plugins::SavedScope;

std::string slurp(const fs::path& path) { return test_support::read_text(path); }

// Writes the bytes unchanged in binary mode, so tests can plant exact or broken encodings.
void put(const fs::path& path, const core::Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Appends trailing text after the encoded scope, so tests can see whether bytes past the scope
// survive a rewrite or a skipped file.
core::Bytes encoded(const SavedScope& scope, std::string trailing = "") {
  auto bytes = plugins::encode_saved_scope(scope);
  bytes.insert(bytes.end(), trailing.begin(), trailing.end());
  return bytes;
}

TEST(SavedScope, ByteFormat) {
  auto bytes = plugins::encode_saved_scope({{"/a"}, {"/b*"}});
  // The layout is, for each list, an 8-byte little-endian count, then for each entry an 8-byte
  // little-endian length followed by the entry's bytes. Here the allowed list is count 1, length
  // 2, "/a", and the forbidden list is count 1, length 3, "/b*".
  const core::Bytes expected = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, '/', 'a',
                                1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, '/', 'b', '*'};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(plugins::decode_saved_scope(expected), (SavedScope{{"/a"}, {"/b*"}}));
  // Each cut ends mid-field: 0 is empty, 5 is inside the first count, 12 inside the first length,
  // 17 inside "/a", and 30 inside the second length. Every such prefix must fail to decode.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{12}, std::size_t{17}, std::size_t{30}})
    EXPECT_EQ(plugins::decode_saved_scope(core::ByteView(expected).first(cut)), std::nullopt) << cut;
  // The byte 0xff cannot occur in valid UTF-8, and one such entry makes the whole decode fail.
  auto invalid = encoded({{"/\xff"}, {}});
  EXPECT_EQ(plugins::decode_saved_scope(invalid), std::nullopt);
}

class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    root = Harness::temporary_root();
    fs::create_directories(root / "data");
    fs_file = root / "data" / ".persisted-scope";
    asset_file = root / "data" / ".persisted-scope-asset";
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root, fs_file, asset_file;
};

TEST_F(Cleanup, DropsImageEntriesOnlyAndRewritesOnlyWhatChanged) {
  // The allowed entries ending in .JPG, .HEIF and .webp are dropped, so the image-suffix match
  // ignores case. The folder, the glob, .jpg.bak, .tiff and the forbidden .png stay.
  put(fs_file, encoded({{"/Users/a/Pictures/IMG_0001.JPG", "/Users/a/Pictures", "/Users/a/Pictures/**",
                         "/Users/a/photo.jpg.bak", "/Users/a/scan.tiff", "/x/y.HEIF", "/x/z.webp"},
                        {"/Users/a/private.png"}},
                       "trailing"));
  auto untouched = encoded({{"/data/**", "/data/a.geojson"}, {}}, "trailing");
  put(asset_file, untouched);
  // The time and permissions are saved so the test can show the asset file, which has no image
  // entry, was not rewritten.
  auto before = fs::last_write_time(asset_file);
  auto inode = fs::status(asset_file).permissions();

  Harness harness({}, root);  // set-up runs the clean-up, then restores

  auto bytes = slurp(fs_file);
  EXPECT_EQ(plugins::decode_saved_scope(core::as_bytes(bytes)),
            (SavedScope{{"/Users/a/Pictures", "/Users/a/Pictures/**", "/Users/a/photo.jpg.bak", "/Users/a/scan.tiff"},
                        {"/Users/a/private.png"}}));
  // The rewritten file holds only the encoded scope, and the trailing bytes are gone.
  EXPECT_EQ(bytes.find("trailing"), std::string::npos);
  EXPECT_EQ(slurp(asset_file), std::string(untouched.begin(), untouched.end()));
  EXPECT_EQ(fs::last_write_time(asset_file), before);
  EXPECT_EQ(fs::status(asset_file).permissions(), inode);
}

TEST_F(Cleanup, UndecodableOrMissingFilesAreLeftAlone) {
  auto truncated = encoded({{"/a/b.png"}, {}});
  // Cutting two bytes makes the file undecodable, so it is kept byte for byte although it holds a
  // .png entry.
  truncated.resize(truncated.size() - 2);
  put(fs_file, truncated);
  put(asset_file, encoded({{"/a/c.png", "/a"}, {}}));
  Harness harness({}, root);
  auto kept = slurp(fs_file);
  EXPECT_EQ(kept, std::string(truncated.begin(), truncated.end()));
  // The asset file still decodes, so its c.png entry is dropped and "/a" remains.
  EXPECT_EQ(plugins::decode_saved_scope(core::as_bytes(slurp(asset_file)))->allowed, std::vector<std::string>{"/a"});

  fs::remove(fs_file);
  fs::remove(asset_file);
  // With neither file present the clean-up still returns a value and creates no file.
  ASSERT_TRUE(cleanup_photo_scope(harness.app()).has_value());
  EXPECT_FALSE(fs::exists(fs_file));
}

TEST_F(Cleanup, PickedFilesAreRestoredInTheNextRunExceptPictures) {
  // Paths are made canonical so they match the strings the scopes store and save.
  auto picked = fs::canonical(root) / "survey.gpkg";
  auto photo = fs::canonical(root) / "site.jpeg";
  std::ofstream(picked) << "x";
  std::ofstream(photo) << "x";
  {
    // The first harness is destroyed at the end of this block, so the second one starts from what
    // the first left on disk.
    Harness first({}, root);
    first.app().scripted_dialogs().answer_pick(std::vector<std::string>{picked.string(), photo.string()});
    // Opening both files with the multiple option adds them to the scopes that are saved.
    ASSERT_TRUE(first.call("plugin:dialog|open", core::Json{{"options", core::Json{{"multiple", true}}}}).ok());
  }
  Harness second({}, root);
  EXPECT_TRUE(second.app().fs_scope().allows(picked.string()));
  EXPECT_TRUE(second.app().asset_scope().allows(picked.string()));
  // The photo is not restored because the clean-up at the second start dropped its .jpeg entry.
  EXPECT_FALSE(second.app().fs_scope().allows(photo.string()));
  // The compiled entries are never saved.
  auto saved = plugins::decode_saved_scope(core::as_bytes(slurp(fs_file)));
  EXPECT_EQ(saved->allowed, std::vector<std::string>{picked.string()});
}

// A saved allowed entry holding NUL is not one this program wrote: it is not
// restored; the entries around it are, and every forbidden entry is.
TEST_F(Cleanup, SavedEntriesHoldingNulAreNotRestored) {
  // The NUL sits in the middle of a glob entry.
  const std::string with_nul = std::string("/a/b") + '\0' + "/**";
  put(fs_file, encoded({{"/a/kept", with_nul}, {"/a/kept/x"}}));
  Harness harness({}, root);
  auto entries = harness.app().fs_scope().runtime_entries();
  // Only the entry with the NUL is skipped. The one before it and every forbidden entry are
  // restored.
  EXPECT_EQ(entries.allowed, std::vector<std::string>{"/a/kept"});
  EXPECT_EQ(entries.forbidden, std::vector<std::string>{"/a/kept/x"});
}

}  // namespace
}  // namespace quillmor::app
