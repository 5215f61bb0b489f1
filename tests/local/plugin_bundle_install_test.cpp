// Installing a plugin archive into the plugins folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "local/plugin_bundle_install.h"
#include "local_test_support.h"
#include "zip_fixture.h"

namespace quillmor::local {
namespace {

using core::Json;
using testing::TempDir;
using testing::write_file;
using testing::ZipFixture;
namespace fs = std::filesystem;

// Only id and entry vary. entry defaults to main.js, so an archive that holds main.js passes the
// entry rule.
std::string manifest(const std::string& id, const std::string& entry = "main.js") {
  return Json{{"id", id}, {"name", "N"}, {"version", "1"}, {"entry", entry}}.dump();
}

class PluginInstall : public ::testing::Test {
 protected:
  shell::CommandReply install(const std::string& source) {
    return harness_.invoke("install_external_plugin_archive", Json{{"sourcePath", source}}).wait();
  }
  fs::path plugins() const { return *harness_.root() / "data" / "plugins"; }
  // Names are sorted so that comparisons do not depend on directory order. A missing plugins
  // folder gives an empty list.
  std::vector<std::string> installed() const {
    std::vector<std::string> names;
    if (fs::exists(plugins()))
      for (const auto& entry : fs::directory_iterator(plugins())) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  app::Harness harness_;
  TempDir dir_;
};

// Slashes and spaces become underscores and leading dots are dropped, so "../../etc/x" keeps its
// inner dots as "_.._etc_x". An id made only of dots falls back to "plugin".
TEST(PluginArchiveFileName, SanitisesTheId) {
  for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{{"com.example.map-tools", "com.example.map-tools.zip"},
                                                                        {"a/b c", "a_b_c.zip"},
                                                                        {"..hidden", "hidden.zip"},
                                                                        {"...", "plugin.zip"},
                                                                        {"..", "plugin.zip"},
                                                                        {"\xC3\xA9\xE2\x82\xAC", "__.zip"},
                                                                        {"../../etc/x", "_.._etc_x.zip"}})
    EXPECT_EQ(bundle_archive_file_name(id), name) << id;
}

TEST_F(PluginInstall, InstallsUnderTheSanitisedIdAndAnswersTheIdAsWritten) {
  // The manifest sits under viewer/ and the extension is in upper case. Both are accepted.
  ZipFixture().add("viewer/plugin.json", manifest("a/b c")).add("viewer/main.js", "v1").write(dir_.path() / "Pick.ZIP");
  auto reply = install(dir_ / "Pick.ZIP");
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  // The reply is the id exactly as the manifest writes it, while the file on disk uses the
  // sanitised name.
  EXPECT_EQ(testing::json_of(reply), "a/b c");
  EXPECT_EQ(installed(), std::vector<std::string>{"a_b_c.zip"});
  // The installed file is a byte copy of the picked archive.
  EXPECT_EQ(testing::read_file(plugins() / "a_b_c.zip"), testing::read_file(dir_.path() / "Pick.ZIP"));

  // Installing again replaces the file; installing the installed file copies nothing.
  ZipFixture().add("plugin.json", manifest("a/b c")).add("main.js", "v2").write(dir_.path() / "new.zip");
  ASSERT_TRUE(install(dir_ / "new.zip").ok());
  EXPECT_EQ(testing::read_file(plugins() / "a_b_c.zip"), testing::read_file(dir_.path() / "new.zip"));
  // Installing the installed file itself succeeds and leaves exactly one file.
  auto same = install((plugins() / "a_b_c.zip").string());
  ASSERT_TRUE(same.ok()) << same.error_message();
  EXPECT_EQ(installed(), std::vector<std::string>{"a_b_c.zip"});

  // A later bundle scan sees the replaced contents, so the entry source is v2.
  auto scan = harness_.invoke("load_external_plugin_bundles", Json{{"additionalPluginDirectories", Json::array()}}).wait();
  ASSERT_EQ(testing::json_of(scan)["bundles"].size(), 1u);
  EXPECT_EQ(testing::json_of(scan)["bundles"][0]["entrySource"], "v2");
}

// Each refusal leaves the earlier ok.zip byte for byte as it was and adds no file.
TEST_F(PluginInstall, RefusalsTouchNothing) {
  ZipFixture().add("plugin.json", manifest("ok")).add("main.js", "v1").write(dir_.path() / "ok.zip");
  ASSERT_TRUE(install(dir_ / "ok.zip").ok());
  const std::string before = testing::read_file(plugins() / "ok.zip");
  // An entry of main.ts breaks the .js/.mjs rule, even though the id is already installed.
  ZipFixture().add("plugin.json", manifest("ok", "main.ts")).write(dir_.path() / "bad-rule.zip");
  // main.js is one byte over 50 MiB, just past the size limit.
  ZipFixture().add("plugin.json", manifest("ok")).add({"main.js", std::string(50u * 1024 * 1024 + 1, 'a'), true})
      .write(dir_.path() / "too-big.zip");
  ZipFixture().add("a/main.js", "x").write(dir_.path() / "no-manifest.zip");
  // A name ending in .zip.bak, or a bare ".zip", fails the extension check.
  write_file(dir_.path() / "x.zip.bak", "");
  write_file(dir_.path() / ".zip", "");

  struct Case {
    std::string source;
    std::string message;
  };
  // A relative path is refused before any file is read. A missing file reports the OS error text.
  for (const auto& c : {Case{dir_ / "x.zip.bak", "Plugin file must be a .zip archive"},
                        Case{dir_ / ".zip", "Plugin file must be a .zip archive"},
                        Case{"ok.zip", "Refusing to install \"ok.zip\": not an absolute local file path"},
                        Case{dir_ / "bad-rule.zip", "entry must point to a .js or .mjs file"},
                        Case{dir_ / "too-big.zip", "plugin entry 'main.js' exceeds the 50-MB size limit"},
                        Case{dir_ / "no-manifest.zip", "Plugin archive is missing a plugin.json"},
                        Case{dir_ / "absent.zip", "Could not open zip: No such file or directory (os error 2)"}}) {
    EXPECT_EQ(install(c.source).error_message(), c.message) << c.source;
  }
  EXPECT_EQ(installed(), std::vector<std::string>{"ok.zip"});
  EXPECT_EQ(testing::read_file(plugins() / "ok.zip"), before);
}

// An archive already in the plugins folder under another name is copied to viewer.zip and the
// original is kept, giving two files.
TEST_F(PluginInstall, AnotherNameInThePluginsFolderBecomesASecondFile) {
  fs::create_directories(plugins());
  ZipFixture().add("plugin.json", manifest("viewer")).add("main.js", "x").write(plugins() / "new.zip");
  auto reply = install((plugins() / "new.zip").string());
  ASSERT_TRUE(reply.ok()) << reply.error_message();
  EXPECT_EQ(installed(), (std::vector<std::string>{"new.zip", "viewer.zip"}));
}

}  // namespace
}  // namespace quillmor::local
