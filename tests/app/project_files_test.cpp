// Project files from the command line and from the system.
#include <gtest/gtest.h>

#include <fstream>

#include "app/harness.h"
#include "app/project_files.h"

namespace quillmor::app {
namespace {

namespace fs = std::filesystem;

// The fixture folder holds names that differ in case, suffix or kind, plus symlinks in both
// directions between project and non-project names.
class Acceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::canonical(Harness::temporary_root());
    fs::create_directories(dir / "maps");
    fs::create_directories(dir / "d.quillmor");
    touch("maps/p.quillmor");
    touch("p.QuillMor.JSON");
    touch("p.quillmor.json.bak");
    touch("notes.txt");
    touch("real.quillmor");
    // The byte 0xff is not valid UTF-8 and checks how such a name is returned.
    touch("bad\xff.quillmor");
    // Both the given name and its target matter: l.quillmor points to a text file, and p.txt
    // points to a project file.
    fs::create_symlink(dir / "notes.txt", dir / "l.quillmor");
    fs::create_symlink(dir / "real.quillmor", dir / "p.txt");
    fs::create_symlink(dir / "real.quillmor", dir / "link.quillmor");
  }
  void TearDown() override { fs::remove_all(dir); }
  void touch(const std::string& name) { std::ofstream(dir / name) << "{}"; }
  // Relative paths are resolved against the fixture folder.
  std::optional<std::string> accept(const std::string& path) { return accept_project_path(path, dir); }

  fs::path dir;
};

TEST_F(Acceptance, QueuesOnlyExistingProjectFilesInCanonicalForm) {
  const std::string d = dir.string();
  EXPECT_EQ(accept("maps/p.quillmor"), d + "/maps/p.quillmor");
  // The dot-dot segment and the double slash are removed.
  EXPECT_EQ(accept(d + "/maps/../maps//p.quillmor"), d + "/maps/p.quillmor");
  // The suffix match ignores case, and the name keeps its own case.
  EXPECT_EQ(accept("p.QuillMor.JSON"), d + "/p.QuillMor.JSON");
  // A symlink is replaced by the file it points to.
  EXPECT_EQ(accept("link.quillmor"), d + "/real.quillmor");
  // The invalid byte becomes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(accept("bad\xff.quillmor"), d + "/bad\xEF\xBF\xBD.quillmor");
  // These are, in order, a suffix after the project suffix, a directory, a missing file, a project
  // name that points to text, and a text name that points to a project.
  for (const char* refused : {"p.quillmor.json.bak", "d.quillmor", "missing.quillmor", "l.quillmor", "p.txt"})
    EXPECT_EQ(accept(refused), std::nullopt) << refused;
}

TEST_F(Acceptance, CommandLineArgumentsAfterTheProgramName) {
  auto url = "file://" + (dir / "real.quillmor").string();
  auto paths = project_paths_from_args({"maps/p.quillmor", "maps/p.quillmor", "notes.txt", url, "p.txt"}, dir);
  EXPECT_EQ(paths, (std::vector<std::string>{(dir / "maps/p.quillmor").string(), (dir / "real.quillmor").string()}));
}

TEST_F(Acceptance, OpenedFilesAreQueuedAnnouncedAndBringTheWindowForward) {
  Harness harness;
  auto main = harness.app().window("main");
  // One existing file and one missing file arrive, and only the existing one is accepted.
  handle_run_event(harness.app(), {shell::RunEvent::Kind::Opened,
                                   {"file://" + (dir / "real.quillmor").string(), "file:///nowhere.quillmor"}});
  EXPECT_EQ(harness.app().emitted().size(), 1u);
  EXPECT_EQ(harness.app().emitted()[0].first, "open-project-files");
  // The event carries no payload. The page fetches the paths with take_pending_project_paths.
  EXPECT_TRUE(harness.app().emitted()[0].second.is_null());
  EXPECT_EQ(harness.call("take_pending_project_paths").json_text,
            core::Json::array({(dir / "real.quillmor").string()}).dump());
  // The accepted file is also added to the file scope.
  EXPECT_TRUE(harness.app().fs_scope().allows((dir / "real.quillmor").string()));

  // Nothing accepted: nothing queued or announced, the window still comes forward.
  handle_run_event(harness.app(), {shell::RunEvent::Kind::Opened, {"org.quillmor.desktop://oauth/callback"}});
  EXPECT_EQ(harness.app().emitted().size(), 1u);
  auto actions = std::dynamic_pointer_cast<shell::HeadlessWindow>(main)->actions();
  // Each event brings the window forward with unminimize, show and focus, including the event that
  // accepted nothing.
  EXPECT_EQ(actions, (std::vector<std::string>{"unminimize", "show", "focus", "unminimize", "show", "focus"}));
}

// A project handed over by the system is read and saved in place like a
// picked file; nothing else in its folder is opened to the page by it.
TEST_F(Acceptance, HandedOverProjectsAreReadableAndWritableThroughTheFileScope) {
  const std::string given = (dir / "maps/p.quillmor").string();
  const std::string opened = (dir / "real.quillmor").string();
  // The given project comes in as a start argument, and the second project arrives later through
  // an opened event.
  Harness harness({given});
  handle_run_event(harness.app(), {shell::RunEvent::Kind::Opened, {"file://" + opened}});
  // The start argument is queued before the opened file.
  EXPECT_EQ(harness.call("take_pending_project_paths").json_text, core::Json::array({given, opened}).dump());
  for (const auto& path : {given, opened}) {
    auto read = harness.call("plugin:fs|read_text_file", core::Json{{"path", path}});
    EXPECT_TRUE(read.ok()) << path << ": " << read.error_message();
    auto written = harness.call("plugin:fs|write_text_file", core::Json{{"path", path}, {"data", R"({"name":"saved"})"}});
    EXPECT_TRUE(written.ok()) << path << ": " << written.error_message();
    std::ifstream file(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), R"({"name":"saved"})") << path;
  }
  // notes.txt sits in the same folder and stays unreadable, because only the project files
  // themselves were granted.
  EXPECT_FALSE(harness.call("plugin:fs|read_text_file", core::Json{{"path", (dir / "notes.txt").string()}}).ok());
}

}  // namespace
}  // namespace quillmor::app
