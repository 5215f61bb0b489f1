// Finding or installing uv, the Python project folder, tokens and the
// inherited Python environment of the uv children.
#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include "servers/child_supervision.h"
#include "servers/release_fixtures.h"
#include "servers/uv_project.h"

namespace quillmor::servers {
namespace {

namespace fs = std::filesystem;
using net::testing::ScopedEnv;
using testing::ReleaseServer;

// Unsets a variable for one scope.
class ScopedUnset {
 public:
  // The old value is saved so the destructor can put it back; if there was none, the variable
  // stays unset afterwards.
  explicit ScopedUnset(std::string name) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::unsetenv(name_.c_str());
  }
  ~ScopedUnset() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Parent folders are created first, and the given permissions replace the file's whole mode.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

core::Bytes bytes(const std::string& text) { return core::Bytes(text.begin(), text.end()); }

class UvResolution : public ::testing::Test {
 protected:
  // Both paths are dereferenced unchecked, so the harness must have a root and a runtime folder.
  fs::path root() { return *harness_.root(); }
  fs::path runtime() { return *runtime_dir(harness_.app()); }
  app::Harness harness_;
};

// QUILLMOR_UV is tried first, then PATH, then the copy under the runtime folder's uv-bin.
TEST_F(UvResolution, TakesQuillmorUvThenPathThenItsOwnInstallation) {
  fs::path folder = root() / "a-folder";
  fs::create_directories(folder);
  // bin1's uv has no execute bits and must be passed over; bin2's uv has them. The runtime copy is
  // only readable, yet is still taken last.
  write_file(root() / "bin1" / "uv", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  write_file(root() / "bin2" / "uv", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(runtime() / "uv-bin" / "uv", "", fs::perms::owner_read);
  std::string path_list = (root() / "bin1").string() + ":" + (root() / "bin2").string();
  {
    // Anything that exists there counts, even a folder.
    ScopedEnv uv("QUILLMOR_UV", folder.string());
    ScopedEnv path("PATH", path_list);
    EXPECT_EQ(*resolve_uv(harness_.app()), folder);
  }
  {
    // A missing path is passed over; a uv without execute bits too.
    ScopedEnv uv("QUILLMOR_UV", (root() / "missing").string());
    ScopedEnv path("PATH", path_list);
    EXPECT_EQ(*resolve_uv(harness_.app()), root() / "bin2" / "uv");
  }
  ScopedUnset uv("QUILLMOR_UV");
  ScopedEnv path("PATH", (root() / "bin1").string());
  // With the variable unset and PATH holding only the non-executable uv, the runtime copy wins.
  EXPECT_EQ(*resolve_uv(harness_.app()), runtime() / "uv-bin" / "uv");
}

TEST_F(UvResolution, InstallsUvWithTheDownloadedInstaller) {
  ReleaseServer release;
  // The installer is given UV_UNMANAGED_INSTALL as its target and writes an executable uv there.
  release.serve("/ok/install.sh", 200, bytes("mkdir -p \"$UV_UNMANAGED_INSTALL\"\n"
                                             "printf '#!/bin/sh\\n' > \"$UV_UNMANAGED_INSTALL/uv\"\n"
                                             "chmod 755 \"$UV_UNMANAGED_INSTALL/uv\"\n"));
  // A failing installer's error quotes what it printed.
  release.serve("/fails/install.sh", 200, bytes("echo 'no platform for you'; exit 1\n"));
  release.serve("/nothing/install.sh", 200, bytes("exit 0\n"));
  // A 404 fails before any script runs, and the error names the status.
  release.serve("/missing/install.sh", 404, {});
  release.start();
  ScopedUnset uv("QUILLMOR_UV");
  ScopedEnv path("PATH", "/usr/bin:/bin");
  struct Case {
    const char* base;
    std::string expected;  // empty: installed
  } cases[] = {
      {"/fails", "uv installer failed: no platform for you\n"},
      {"/missing", "uv installer download failed with status 404 Not Found"},
      {"/ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // Each case gets a fresh harness, so a uv installed by one case cannot satisfy the next.
    app::Harness harness;
    release.inject(harness, "/martin", c.base);
    auto resolved = resolve_uv(harness.app());
    fs::path own = *runtime_dir(harness.app()) / "uv-bin" / "uv";
    if (c.expected.empty()) {
      ASSERT_TRUE(resolved) << resolved.error();
      EXPECT_EQ(*resolved, own);
      EXPECT_TRUE(fs::exists(own));
    } else {
      EXPECT_EQ(resolved.error(), c.expected);
    }
    // The downloaded installer is gone from the cache afterwards, whether or not the install
    // worked.
    EXPECT_FALSE(fs::exists(*harness.app().dir(shell::AppDir::Cache) / "installers" / "uv-install.sh"));
  }
  app::Harness harness;
  release.inject(harness, "/martin", "/nothing");
  fs::path own = *runtime_dir(harness.app()) / "uv-bin" / "uv";
  // An installer that exits 0 but creates nothing fails with the path it should have created.
  EXPECT_EQ(resolve_uv(harness.app()).error(), "uv installer did not create " + own.string());
}

TEST_F(UvResolution, ProjectFolderFromTheVariableIsFinal) {
  fs::path empty = root() / "not-a-project";
  fs::create_directories(empty);
  {
    // The variable's path is canonicalized (here dropping "/."), and a folder that is not a
    // project is an error with no fallback.
    ScopedEnv project("QUILLMOR_SIDECAR_PROJECT_DIR", empty.string() + "/.");
    EXPECT_EQ(sidecar_project_dir(harness_.app()).error(),
              "Could not find Quillmor sidecar project at " + fs::canonical(empty).string());
  }
  {
    ScopedEnv project("QUILLMOR_SIDECAR_PROJECT_DIR", (root() / "missing").string());
    // A path that cannot be resolved gives a different message.
    EXPECT_TRUE(sidecar_project_dir(harness_.app()).error().starts_with("Could not resolve sidecar project path: "));
  }
  ScopedUnset project("QUILLMOR_SIDECAR_PROJECT_DIR");
  // With the variable unset, the default project holds pyproject.toml and
  // quillmor_server/app/main.py.
  auto found = sidecar_project_dir(harness_.app());
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(fs::exists(*found / "pyproject.toml"));
  EXPECT_TRUE(fs::exists(*found / "quillmor_server" / "app" / "main.py"));
}

TEST(UvEnvironment, InheritedPathListsLeaveTheAppDirOut) {
  struct Case {
    const char* appdir;  // null: unset
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {
      {"/tmp/app", "/tmp/app/lib:/opt/py:/tmp/apple", "/opt/py"},
      {"/tmp/app", "/tmp/app/lib:/tmp/app", std::nullopt},
      {"/tmp/app", "/opt/a::/opt/b", "/opt/a::/opt/b"},
      {nullptr, "/tmp/app/lib:/opt/py", "/tmp/app/lib:/opt/py"},
      {"", "/x", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The two optional holders let a single scope either set or unset APPDIR.
    std::optional<ScopedEnv> appdir;
    std::optional<ScopedUnset> no_appdir;
    if (c.appdir) appdir.emplace("APPDIR", c.appdir);
    else no_appdir.emplace("APPDIR");
    ScopedEnv pythonpath("PYTHONPATH", c.value);
    EXPECT_EQ(inherited_path_list("PYTHONPATH"), c.expected);
  }
}

TEST(UvEnvironment, ScrubRemovesPythonHomeAndKeepsExplicitValues) {
  ScopedEnv appdir("APPDIR", "/tmp/app");
  ScopedEnv pythonpath("PYTHONPATH", "/tmp/app/lib");
  ScopedEnv library("LD_LIBRARY_PATH", "/tmp/app/lib:/usr/local/lib");
  runtime::ChildCommand command;
  command.set_env("PYTHONPATH", "/mine");
  // The PYTHONPATH set on the command is kept, PYTHONHOME is marked for removal (nullopt), and
  // LD_LIBRARY_PATH loses its APPDIR entry; the change list keeps this order.
  scrub_python_environment(command);
  EXPECT_TRUE(command.new_process_group);
  EXPECT_TRUE(command.sets_env("PYTHONPATH"));
  using Change = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(command.env, (std::vector<Change>{{"PYTHONPATH", "/mine"},
                                              {"PYTHONHOME", std::nullopt},
                                              {"LD_LIBRARY_PATH", "/usr/local/lib"}}));
}

TEST(UvEnvironment, TokensAreThirtyTwoHexDigitsAndFresh) {
  // The token must be exactly 32 lowercase hex digits, and two calls must differ.
  std::regex hex("[0-9a-f]{32}");
  auto a = random_session_token();
  auto b = random_session_token();
  EXPECT_TRUE(std::regex_match(a, hex)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quillmor::servers
