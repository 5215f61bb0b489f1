// Folders picked for writes, and page data written into them: the name rules,
// subfolders, atomic replacement, and links that must never be followed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/harness.h"
#include "net/picked_folders.h"
#include "support/files.h"

namespace quillmor::net {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Repeats piece count times. It builds the multi-byte names below, where 63 four-byte emoji make
// 252 bytes.
std::string times(int count, std::string_view piece) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Accepted names are cut to their last path component at either kind of slash and trimmed of
// leading space. A leading dot is dropped, so ".env" becomes "env". Unsafe characters are
// percent-encoded, and '%' itself is encoded too ("100%" becomes "100%25"). The length limit
// applies after encoding: 40 colons become 120 characters and pass, while 41 become 123 and are
// refused, as are 121 plain 'x'. Names near reserved device names, such as COM0, com10 or
// console.txt, pass.
TEST(FileNames, AreTrimmedEscapedAndRefusedByTheRulesOfEverySystem) {
  const std::string empty = "Refusing to write: file name cannot be empty.";
  const std::string invalid = "Refusing to write: invalid characters in file name.";
  const std::string reserved = "Refusing to write: reserved or invalid file name on Windows.";
  const std::string too_long = "Refusing to write: file name exceeds maximum length.";
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"notes/a.txt", "a.txt"}, {" a.txt", "a.txt"},       {"dir\\b.csv", "b.csv"}, {".env", "env"},
      {"COM0", "COM0"},         {"console.txt", "console.txt"}, {"com10", "com10"}, {"a:b?.txt", "a%3Ab%3F.txt"},
      {"100%", "100%25"},       {"\"<*>|\"", "%22%3C%2A%3E%7C%22"}, {std::string(40, ':'), [] {
                                                                          std::string e;
                                                                          for (int i = 0; i < 40; ++i) e += "%3A";
                                                                          return e;
                                                                        }()},
      {"été.txt", "été.txt"},
      // Bidirectional controls would show the name reversed; each becomes "_".
      {"\u202Etxt.exe", "_txt.exe"}, {"a\u200Eb\u200F\u061C\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069.txt",
                                      "a_b__________.txt"},
      // 63 four-byte characters: 252 bytes.
      {times(63, "\U0001F600"), times(63, "\U0001F600")}};
  for (const auto& [name, written] : accepted) EXPECT_EQ(validate_file_name(name), written) << name;
  // Trailing spaces or dots and reserved device names, with any case, extension or superscript
  // digit, are refused as reserved. "..", blanks and a trailing slash leave nothing to write.
  // Control characters, including NUL, DEL and U+0085, are invalid.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a.txt ", reserved},  {"a.", reserved},         {"..", empty},       {"   ", empty},     {"", empty},
      {"x/", empty},         {"con.txt", reserved},    {"Aux", reserved},   {"lpt9.log", reserved},
      {"COM\u00b9", reserved}, {"lpt\u00b3.txt", reserved}, {"a\tb", invalid}, {std::string("a\0b", 3), invalid},
      {"a\x7f", invalid},    {"a\u0085b", invalid},    {std::string(41, ':'), too_long}, {std::string(121, 'x'), too_long},
      // 100 characters, but 400 bytes: more than a file system takes.
      {times(100, "\U0001F600"), too_long}};
  for (const auto& [name, message] : refused) EXPECT_EQ(validate_file_name(name), std::unexpected(message)) << name;
}

// Each test gets a picked-folder candidate whose name contains a space, and an outside folder that
// serves as link target and must stay empty.
class PickedFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = harness_.root().value() / "exports here";
    fs::create_directories(folder_);
    outside_ = harness_.root().value() / "outside";
    fs::create_directories(outside_);
  }

  // Scripts the dialog's answer before calling pick_download_folder. Returns the reply's "id", or
  // "" when the call fails.
  std::string pick(const fs::path& path) {
    harness_.app().scripted_dialogs().answer_pick(std::vector<std::string>{path.string()});
    auto reply = harness_.call("pick_download_folder");
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    return reply.ok() ? Json::parse(reply.json_text).value("id", "") : "";
  }

  // The folder id, file name and optional subfolder travel as headers. The body goes as raw bytes
  // through invoke_bytes, or as JSON through invoke. wait() blocks until the reply arrives.
  shell::CommandReply write(shell::Headers headers, std::variant<Json, core::Bytes> body) {
    app::CallOptions options;
    options.headers = std::move(headers);
    if (auto* bytes = std::get_if<core::Bytes>(&body))
      return harness_.invoke_bytes("write_file_to_folder", *bytes, options).wait();
    return harness_.invoke("write_file_to_folder", std::get<Json>(body), options).wait();
  }
  // The x-subfolder header is added only when subfolder is given. Passing "" therefore sends an
  // empty subfolder, which is refused, rather than none.
  shell::CommandReply write_text(const std::string& id, const std::string& name, const std::string& text,
                                 std::optional<std::string> subfolder = std::nullopt) {
    shell::Headers headers{{"x-folder-id", id}, {"x-file-name", name}};
    if (subfolder) headers["x-subfolder"] = *subfolder;
    return write(headers, core::Bytes(text.begin(), text.end()));
  }

  app::Harness harness_;
  fs::path folder_;
  fs::path outside_;
};

TEST_F(PickedFolders, EachPickGivesANewIdAndACancelGivesNull) {
  auto first = pick(folder_);
  auto second = pick(folder_);
  ASSERT_TRUE(first.starts_with("folder-"));
  // Ids have the form "folder-N". substr(7) skips that prefix, and each pick's number is one above
  // the previous. Both ids stay usable for writes.
  EXPECT_EQ(std::stoul(second.substr(7)), std::stoul(first.substr(7)) + 1);
  EXPECT_TRUE(write_text(first, "one.txt", "1").ok());
  EXPECT_TRUE(write_text(second, "two.txt", "2").ok());

  auto& dialogs = harness_.app().scripted_dialogs();
  dialogs.answer_pick(std::optional<std::vector<std::string>>());
  EXPECT_EQ(harness_.call("pick_download_folder").json_text, "null");
  dialogs.answer_pick(std::vector<std::string>{(folder_ / "one.txt").string()});
  EXPECT_EQ(harness_.call("pick_download_folder").error_message(), "The chosen folder does not exist.");
  dialogs.answer_pick(std::vector<std::string>{"file://" + folder_.string()});
  auto from_url = Json::parse(harness_.call("pick_download_folder").json_text);
  EXPECT_EQ(from_url["path"], folder_.string());
  EXPECT_TRUE(dialogs.shown_picks().back().directory);
}

TEST_F(PickedFolders, WritesRawOrJsonBytesAndReplacesAFileWhole) {
  auto id = pick(folder_);
  // The older, longer content must not survive: the file is replaced whole, not overwritten in
  // place. The name "a:b.txt" is written as a%3Ab.txt.
  std::ofstream(folder_ / "a%3Ab.txt") << "old content that is longer";
  auto reply = write_text(id, "a:b.txt", "new");
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_EQ(Json::parse(reply.json_text), Json({{"path", (folder_ / "a%3Ab.txt").string()}, {"size", 3}}));
  EXPECT_EQ(test_support::read_text(folder_ / "a%3Ab.txt"), "new");
  // The written file's permission bits are exactly owner read and write.
  EXPECT_EQ(fs::status(folder_ / "a%3Ab.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  shell::Headers headers{{"x-folder-id", id}, {"x-file-name", "hi.txt"}};
  // A JSON body must be a list of values 0 to 255. Here 104 and 105 spell "hi"; a plain string or
  // the value 256 is refused.
  EXPECT_TRUE(write(headers, Json::array({104, 105})).ok());
  EXPECT_EQ(test_support::read_text(folder_ / "hi.txt"), "hi");
  EXPECT_EQ(write(headers, Json("hi")).error_message(), "write_file_to_folder expects a list of bytes.");
  EXPECT_EQ(write(headers, Json::array({104, 256})).error_message(), "write_file_to_folder expects a list of bytes.");
  // No temporary file is ever left behind.
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".quillmor-write-tmp-")) << entry.path();
}

TEST_F(PickedFolders, HeadersArePercentEncodedPrintableText) {
  auto id = pick(folder_);
  const core::Bytes body{'x'};
  // Header values must be printable text with UTF-8 percent-encoded. A raw non-ASCII name counts
  // as missing, and a percent-encoding that decodes to invalid UTF-8 is refused. Decoding happens
  // before name checks, so %00 becomes a NUL and is refused.
  const std::vector<std::pair<shell::Headers, std::string>> refused = {
      {{{"x-file-name", "a.txt"}}, "Missing x-folder-id header."},
      {{{"x-folder-id", id}}, "Missing x-file-name header."},
      {{{"x-folder-id", id}, {"x-file-name", "\xc3\xa9t\xc3\xa9.txt"}}, "Missing x-file-name header."},
      {{{"x-folder-id", id}, {"x-file-name", "%C3%28.txt"}}, "The x-file-name header is not valid UTF-8."},
      {{{"x-folder-id", id}, {"x-file-name", "a.txt"}, {"x-subfolder", "%FF"}}, "The x-subfolder header is not valid UTF-8."},
      {{{"x-folder-id", "folder-0"}, {"x-file-name", "a.txt"}}, "Unknown download folder id; call pick_download_folder first."},
      // A NUL, percent-encoded, would cut the name short at the system.
      {{{"x-folder-id", id}, {"x-file-name", "a.txt%00.json"}}, "Refusing to write: invalid characters in file name."},
      {{{"x-folder-id", id}, {"x-file-name", "a.txt"}, {"x-subfolder", "sub%00x"}},
       "Refusing to write: invalid characters in file name."},
      {{{"x-folder-id", id}, {"x-file-name", "a.txt"}, {"x-subfolder", ".."}}, "Refusing to write: file name cannot be empty."},
  };
  for (const auto& [headers, message] : refused) EXPECT_EQ(write(headers, body).error_message(), message);
  // The percent-decoded name "été — notes.txt" is the one created on disk.
  auto reply = write({{"x-folder-id", id}, {"x-file-name", "%C3%A9t%C3%A9%20%E2%80%94%20notes.txt"}}, body);
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_TRUE(fs::exists(folder_ / "\u00e9t\u00e9 \u2014 notes.txt"));
}

TEST_F(PickedFolders, ASubfolderIsOneRealFolderCreatedWhenMissing) {
  auto id = pick(folder_);
  // An empty or blank subfolder, or one containing either kind of slash, is refused. The subfolder
  // name also follows the file name rules, so "nul" is reserved.
  EXPECT_EQ(write_text(id, "a.txt", "x", "").error_message(), "Refusing to write: a subfolder needs a name.");
  EXPECT_EQ(write_text(id, "a.txt", "x", "  ").error_message(), "Refusing to write: a subfolder needs a name.");
  EXPECT_EQ(write_text(id, "a.txt", "x", "a/b").error_message(), "Refusing to write: a subfolder must be a single name.");
  EXPECT_EQ(write_text(id, "a.txt", "x", "..\\up").error_message(), "Refusing to write: a subfolder must be a single name.");
  EXPECT_EQ(write_text(id, "a.txt", "x", "nul").error_message(), "Refusing to write: reserved or invalid file name on Windows.");
  // The first write creates "exports". The second reuses it, and writes without a subfolder still
  // land at the top level.
  ASSERT_TRUE(write_text(id, "a.txt", "1", "exports").ok());
  auto again = write_text(id, "b.txt", "2", "exports");
  ASSERT_TRUE(again.ok()) << again.error_message();
  EXPECT_EQ(Json::parse(again.json_text)["path"], (folder_ / "exports" / "b.txt").string());
  EXPECT_TRUE(write_text(id, "top.txt", "3").ok());
  EXPECT_TRUE(fs::exists(folder_ / "top.txt"));

  // A plain file in the subfolder's place fails with the system's EEXIST text.
  std::ofstream(folder_ / "plain") << "a file";
  EXPECT_EQ(write_text(id, "a.txt", "x", "plain").error_message(),
            "Refusing to write: could not use the subfolder: File exists (os error 17)");
}

TEST_F(PickedFolders, LinksAreNeverFollowedOutOfThePickedFolder) {
  auto id = pick(folder_);
  // A subfolder that is a link is refused even though its target is a real folder.
  fs::create_directory_symlink(outside_, folder_ / "linked");
  EXPECT_TRUE(write_text(id, "a.txt", "x", "linked").error_message().starts_with(
      "Refusing to write: could not use the subfolder: "));

  // A subfolder used once and then swapped for a link.
  ASSERT_TRUE(write_text(id, "first.txt", "1", "swapped").ok());
  // The subfolder used a moment ago is replaced by a link. The next write checks the link afresh
  // and refuses it.
  fs::remove_all(folder_ / "swapped");
  fs::create_directory_symlink(outside_, folder_ / "swapped");
  EXPECT_TRUE(write_text(id, "second.txt", "2", "swapped").error_message().starts_with(
      "Refusing to write: could not use the subfolder: "));

  // A destination name that is a link is refused outright rather than written through. outside
  // stays empty after all three attempts.
  fs::create_symlink(outside_ / "target.txt", folder_ / "dest.txt");
  EXPECT_EQ(write_text(id, "dest.txt", "x").error_message(), "Refusing to write: destination is a symlink.");
  EXPECT_TRUE(fs::is_empty(outside_));
}

// The picked folder itself moved aside and a link put in its place (rename
// rights on its parent are enough): writes and downloads into it are refused
// rather than landing in the link's target.
TEST_F(PickedFolders, APickedFolderSwappedForALinkIsRefused) {
  auto id = pick(folder_);
  ASSERT_TRUE(write_text(id, "before.txt", "1").ok());
  // The picked folder is renamed away and a link put at its old path. Writes with or without a
  // subfolder report the folder as gone rather than following the link.
  fs::rename(folder_, harness_.root().value() / "moved aside");
  fs::create_directory_symlink(outside_, folder_);
  EXPECT_EQ(write_text(id, "after.txt", "2").error_message(),
            "The chosen folder does not exist or is no longer accessible.");
  EXPECT_EQ(write_text(id, "after.txt", "2", "sub").error_message(),
            "The chosen folder does not exist or is no longer accessible.");
  EXPECT_TRUE(fs::is_empty(outside_));
  // A link picked as the folder is the folder it leads to, and stays usable.
  auto linked = pick(folder_);
  EXPECT_TRUE(write_text(linked, "through.txt", "3").ok());
  EXPECT_TRUE(fs::exists(outside_ / "through.txt"));
}

TEST_F(PickedFolders, AFolderThatWentAwayIsReported) {
  auto gone = harness_.root().value() / "gone";
  fs::create_directories(gone);
  auto id = pick(gone);
  // With the folder removed, a write with a subfolder is refused with the same message instead of
  // recreating anything.
  fs::remove(gone);
  EXPECT_EQ(write_text(id, "a.txt", "x").error_message(), "The chosen folder does not exist or is no longer accessible.");
  EXPECT_EQ(write_text(id, "a.txt", "x", "sub").error_message(),
            "The chosen folder does not exist or is no longer accessible.");
}

}  // namespace
}  // namespace quillmor::net
