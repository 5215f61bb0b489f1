// The access-control tables as resolved from capability "default", the
// manifests they come from, and the admission of calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/access_control.h"
#include "config/app_context.h"

#include "support/files.h"

namespace quillmor::config {
namespace {

// Reads an expected file by name from tests/config/expected under QUILLMOR_SOURCE_DIR, so the
// result does not depend on the working folder the tests run in.
std::string read_expected(const char* name) {
  return test_support::read_text(std::filesystem::path(QUILLMOR_SOURCE_DIR) / "tests" / "config" / "expected" / name);
}

// Builds the compiled tables on first use and hands every test the same instance. A function-local
// static is initialised once, even when several threads call at the same time.
const CompiledAccessControl& tables() {
  static const CompiledAccessControl built = build_access_control();
  return built;
}

// The expected file is typed from the lists of the tables, not produced by
// this code; it also holds the data-folder denials (program folders, saved scopes).
TEST(AccessControl, ResolvedTablesEqualTheTypedList) {
  // The printed tables must match the typed file byte for byte. A change to any manifest, to the
  // default capability or to the printing order means editing that file by hand.
  EXPECT_EQ(print_access_control(tables()), read_expected("resolved_access_control.txt"));
}

TEST(AccessControl, ManifestsHaveTheirPermissionsSetsAndDefaults) {
  // The expected counts for one manifest key: its permissions, its permission sets and the entries
  // of its default set.
  struct Row {
    const char* key;
    std::size_t permissions, sets;
    int defaults;  // -1: no default set
  };
  const Row rows[] = {
      {"core", 0, 0, 9},         {"core:app", 32, 0, 8},     {"core:event", 8, 0, 4},
      {"core:image", 10, 0, 5},  {"core:menu", 44, 0, 22},   {"core:path", 16, 0, 8},
      {"core:resources", 2, 0, 1}, {"core:tray", 24, 0, 12}, {"core:webview", 36, 0, 4},
      {"core:window", 158, 0, 28}, {"deep-link", 8, 0, 1},   {"dialog", 10, 0, 3},
      {"fs", 136, 155, 3},       {"geolocation", 12, 0, -1}, {"http", 10, 0, 5},
      {"opener", 7, 0, 3},
  };
  // The rows follow the order in which the manifests iterate, here by key. Both are walked in
  // step, so a new manifest needs its row at the matching place.
  const auto& manifests = tables().manifests;
  // Checking the size first keeps the walk below from going past the end of the manifests.
  ASSERT_EQ(manifests.size(), std::size(rows));
  auto it = manifests.begin();
  for (const auto& row : rows) {
    EXPECT_EQ(it->first, row.key);
    EXPECT_EQ(it->second.permissions.size(), row.permissions) << row.key;
    EXPECT_EQ(it->second.permission_sets.size(), row.sets) << row.key;
    // A missing default set maps to -1, so it is told apart from a default set that is empty.
    EXPECT_EQ(it->second.default_set ? static_cast<int>(it->second.default_set->permissions.size()) : -1,
              row.defaults)
        << row.key;
    ++it;
  }
}

TEST(AccessControl, IrregularPermissionsKeepTheirOwnCommandLists) {
  // allow-write-file grants three commands while its deny counterpart removes only write_file.
  // Each check picks a permission whose command list is not the one name alone.
  const auto& fs = tables().manifests.at("fs");
  EXPECT_EQ(fs.permissions.at("allow-write-file").commands_allow,
            (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(fs.permissions.at("deny-write-file").commands_deny, std::vector<std::string>{"write_file"});
  EXPECT_EQ(fs.permissions.at("allow-read-text-file-lines").commands_allow,
            (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
  // The first and last keys pin the order of the permission map.
  EXPECT_EQ(fs.permissions.begin()->first, "allow-copy-file");
  EXPECT_EQ(fs.permissions.rbegin()->first, "scope-video-recursive");
  EXPECT_EQ(fs.permission_sets.at("allow-temp-write-recursive").permissions,
            (std::vector<std::string>{"write-all", "scope-temp-recursive"}));
  // scope_allow is optional and is dereferenced here, so scope-home must have one. Each of its
  // entries is an object with a "path" member.
  EXPECT_EQ(*fs.permissions.at("scope-home").scope_allow,
            (std::vector<core::Json>{{{"path", "$HOME"}}, {{"path", "$HOME/*"}}}));
  const auto& dialog = tables().manifests.at("dialog");
  // In dialog, both of these permissions act on the single command "message".
  EXPECT_EQ(dialog.permissions.at("allow-confirm").commands_allow, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.permissions.at("deny-ask").commands_deny, std::vector<std::string>{"message"});
  EXPECT_EQ(tables().manifests.at("core:path").default_set->permissions.front(), "allow-resolve-directory");
}

TEST(AccessControl, WebviewDataDenialsApplyOnlyOnTheirPlatform) {
  // Resolves the same manifests and the default capability for "macos" instead of the running
  // platform. On failure the error text is printed.
  auto on_mac = resolve_access_control(build_permission_manifests(), {default_capability()}, "macos");
  ASSERT_TRUE(on_mac.has_value()) << on_mac.error();
  // Elsewhere only the data-folder denials remain.
  std::vector<core::Json> expected;
  // One {"path": ...} object is expected per data-folder denial, in the order data_folder_denials
  // returns them.
  for (const auto& path : data_folder_denials()) expected.push_back(core::Json{{"path", path}});
  EXPECT_EQ(on_mac->global_scope_lists("fs")->deny, expected);
  // The tables for the running platform carry nine deny entries beyond the data-folder ones, and
  // these are absent from the macOS resolution.
  EXPECT_EQ(tables().global_scope_lists("fs")->deny.size(), 9 + expected.size());
}

TEST(AccessControl, Admission) {
  const std::string own(kAppOrigin);
  // local chooses between the app's own origin and an outside one.
  struct Case {
    const char* command;
    const char* window;
    bool local;
    int grants;  // -1: refused
  };
  const Case cases[] = {
      {"plugin:fs|read_file", "main", true, 2},
      {"plugin:fs|read_file", "oauthPopup0", true, -1},
      {"plugin:fs|read_file", "main", false, -1},
      {"plugin:fs|remove", "main", true, 1},
      {"plugin:http|fetch", "main", true, 1},
      {"plugin:event|listen", "main", true, 1},
      {"plugin:event|listen", "oauthPopup3", false, -1},
      {"plugin:window|destroy", "main", true, 1},
      {"plugin:window|set_title", "main", true, -1},
      {"plugin:window|close", "main", true, -1},
      {"plugin:fs|rename", "main", true, -1},
      {"plugin:opener|open_path", "main", true, -1},
      {"plugin:deep-link|register", "main", true, -1},
      {"plugin:geolocation|clear_permissions", "main", true, -1},
      {"plugin:nosuch|anything", "main", true, -1},
      {"read_local_file", "main", true, 0},
      {"read_local_file", "oauthPopup0", true, -1},
      {"take_pending_project_paths", "oauthPopup2", true, -1},
      {"read_local_file", "main", false, -1},
      {"close_oauth_popups", "oauthPopup1", false, -1},
  };
  for (const auto& c : cases) {
    // Window label and the second field are both set from c.window. The same command from the same
    // window can be admitted locally and refused remotely, as read_file from main shows.
    CallSource source{c.window, c.window, c.local, c.local ? own : "https://sign-in.example/"};
    auto admitted = admit_call(tables(), c.command, source);
    if (c.grants < 0) {
      ASSERT_FALSE(admitted.has_value()) << c.command << " from " << c.window;
      // A refusal must carry exactly this message, naming the full command string.
      EXPECT_EQ(admitted.error(), std::string("Command ") + c.command + " not allowed by ACL");
    } else {
      ASSERT_TRUE(admitted.has_value()) << c.command << " from " << c.window;
      // A non-plugin command such as read_local_file is admitted with zero grants, while the
      // plugin commands here carry one or two.
      EXPECT_EQ(admitted->size(), static_cast<std::size_t>(c.grants)) << c.command;
    }
  }
  auto fetch = admit_call(tables(), "plugin:http|fetch", {"main", "main", true, own});
  // The fetch grant points at scope 3, so a change in how scopes are numbered shows up here.
  EXPECT_EQ(fetch->front().scope_id, 3u);
}

TEST(AccessControl, BrokenReferencesFailTheResolution) {
  // The capability's only permission refers to allow-teleport in fs, which the fs manifest does
  // not define.
  Capability capability{"default", {"main"}, {}, true, {}, {{"fs:allow-teleport", {}, {}}}};
  auto resolved = resolve_access_control(build_permission_manifests(), {capability}, "linux");
  ASSERT_FALSE(resolved.has_value());
  // The whole resolution fails rather than skipping the unknown reference, and the message names
  // both the permission and the manifest.
  EXPECT_EQ(resolved.error(), "no permission allow-teleport in manifest fs");
}

}  // namespace
}  // namespace quillmor::config
