/*
 * Builds the file-system manifest. Each command gets an allow/deny pair, and a few hand-made
 * bundles list several commands each. Every base-directory variable gets three folder-scope
 * permissions, and the five app folders share one further trio. Two platform-bound denials cover
 * web-view data, and permission sets join a bundle to a scope. Both add and add_set key records by
 * identifier with insert_or_assign, so a later record with the same identifier replaces an earlier
 * one. Set members are plain identifiers that may name permissions or other sets, as "write-all"
 * shows.
 */
#include "config/fs_manifest.h"

namespace quillmor::config {

namespace {
using manifest::add;
using Names = std::vector<std::string>;

// Each name becomes "allow-<stem>" and "deny-<stem>" with "_" turned into "-", e.g.
// read_text_file_lines gives allow-read-text-file-lines.
const Names kCommands = {"copy_file",
                         "create",
                         "exists",
                         "fstat",
                         "ftruncate",
                         "lstat",
                         "mkdir",
                         "open",
                         "read",
                         "read_dir",
                         "read_file",
                         "read_text_file",
                         "read_text_file_lines",
                         "read_text_file_lines_next",
                         "remove",
                         "rename",
                         "seek",
                         "size",
                         "start_accessing_security_scoped_resource",
                         "stat",
                         "stop_accessing_security_scoped_resource",
                         "truncate",
                         "unwatch",
                         "watch",
                         "write",
                         "write_file",
                         "write_text_file"};

// Base-directory variables, without their "$".
const Names kVariables = {"APPCACHE", "APPCONFIG", "APPDATA", "APPLOCALDATA", "APPLOG",   "AUDIO",
                          "CACHE",    "CONFIG",    "DATA",    "DESKTOP",      "DOCUMENT", "DOWNLOAD",
                          "EXE",      "FONT",      "HOME",    "LOCALDATA",    "LOG",      "PICTURE",
                          "PUBLIC",   "RESOURCE",  "RUNTIME", "TEMP",         "TEMPLATE", "VIDEO"};

// The five application folders, in the order the "app" scopes list them.
const Names kAppVariables = {"APPCONFIG", "APPDATA", "APPLOCALDATA", "APPCACHE", "APPLOG"};

// Lowers ASCII letters only, to turn a variable into its identifier stem: "APPLOCALDATA" gives
// "applocaldata"; other bytes pass unchanged.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Wraps each pattern as {"path": pattern}, the shape of a path scope entry, keeping the order
// given.
std::vector<core::Json> paths(const Names& patterns) {
  std::vector<core::Json> out;
  for (const auto& pattern : patterns) out.push_back(core::Json{{"path", pattern}});
  return out;
}

// Only the identifier and allowed commands are set; no version, description or scope, and no
// platforms, which means every platform.
ManifestPermission allowing(std::string identifier, Names commands) {
  return ManifestPermission{.identifier = std::move(identifier), .commands_allow = std::move(commands)};
}

// Only the identifier and allowed scope entries are set, with no commands.
ManifestPermission scoping(std::string identifier, const Names& patterns) {
  return ManifestPermission{.identifier = std::move(identifier), .scope_allow = paths(patterns)};
}

// The plain, index and recursive scopes over some base-directory variables,
// each variable's entries side by side.
void add_folder_scopes(PermissionManifest& fs, const std::string& stem, const Names& variables) {
  Names plain, index, recursive;
  for (const auto& variable : variables) {
    auto base = "$" + variable;
    plain.insert(plain.end(), {base, base + "/*"});
    index.push_back(base);
    recursive.insert(recursive.end(), {base, base + "/**"});
  }
  add(fs, scoping("scope-" + stem, plain));
  add(fs, scoping("scope-" + stem + "-index", index));
  add(fs, scoping("scope-" + stem + "-recursive", recursive));
}

void add_set(PermissionManifest& fs, std::string identifier, Names members) {
  // A copy is taken for the key because identifier is moved into the record within the same call.
  auto key = identifier;
  fs.permission_sets.insert_or_assign(std::move(key), ManifestPermissionSet{std::move(identifier), "", std::move(members)});
}
}  // namespace

PermissionManifest fs_manifest() {
  PermissionManifest fs;
  for (const auto& command : kCommands) manifest::add_command_pair(fs, command);
  // Replaces the allow-read-text-file-lines made by the pair above, so it also allows
  // read_text_file_lines_next.
  add(fs, allowing("allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}));
  // Likewise replaces allow-write-file, which now also allows open and write.
  add(fs, allowing("allow-write-file", {"write_file", "open", "write"}));

  // A command bundle with no scope of its own; the sets below pair it with a folder scope.
  add(fs, allowing("read-all", {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                                "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch",
                                "unwatch"}));
  add(fs, allowing("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}));
  add(fs, allowing("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                                  "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"}));
  // The same commands as read-dirs, plus size.
  add(fs, allowing("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}));
  // Has no commands and no scope entries.
  add(fs, ManifestPermission{.identifier = "scope"});

  // Gives scope-app, scope-app-index and scope-app-recursive over the five folders, in
  // kAppVariables order.
  add_folder_scopes(fs, "app", kAppVariables);
  // One trio per variable, e.g. "DESKTOP" gives scope-desktop, scope-desktop-index and
  // scope-desktop-recursive. Each APP variable also gets its own trio here.
  for (const auto& variable : kVariables) add_folder_scopes(fs, lower(variable), {variable});

  // The platforms field limits each denial to one platform; both deny web-view storage under
  // $APPLOCALDATA.
  add(fs, ManifestPermission{.identifier = "deny-webview-data-linux",
                             .scope_deny = paths({"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies",
                                                  "$APPLOCALDATA/hsts-storage.sqlite",
                                                  "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**",
                                                  "$APPLOCALDATA/databases/**", "$APPLOCALDATA/localstorage/**",
                                                  "$APPLOCALDATA/mediakeys/**", "$APPLOCALDATA/storage/**"}),
                             .platforms = Names{"linux"}});
  add(fs, ManifestPermission{.identifier = "deny-webview-data-windows",
                             .scope_deny = paths({"$APPLOCALDATA/EBWebView/**"}),
                             .platforms = Names{"windows"}});

  // "app" followed by the 24 lowered variables: 25 stems, so the loop adds 150 sets.
  Names words = {"app"};
  for (const auto& variable : kVariables) words.push_back(lower(variable));
  for (const auto& w : words) {
    // Meta sets use the index scope, which holds only the folder paths. The write sets name
    // "write-all", a set that is added further down.
    add_set(fs, "allow-" + w + "-meta", {"read-meta", "scope-" + w + "-index"});
    add_set(fs, "allow-" + w + "-meta-recursive", {"read-meta", "scope-" + w + "-recursive"});
    add_set(fs, "allow-" + w + "-read", {"read-all", "scope-" + w});
    add_set(fs, "allow-" + w + "-read-recursive", {"read-all", "scope-" + w + "-recursive"});
    add_set(fs, "allow-" + w + "-write", {"write-all", "scope-" + w});
    add_set(fs, "allow-" + w + "-write-recursive", {"write-all", "scope-" + w + "-recursive"});
  }
  // Members are the allow permissions from the command pairs, with allow-write-file in its wider
  // form from above.
  Names write_files = {"allow-create",   "allow-copy-file", "allow-remove",     "allow-rename",
                       "allow-truncate", "allow-ftruncate", "allow-write",      "allow-write-file",
                       "allow-write-text-file"};
  Names write_all = write_files;
  // write-all is allow-mkdir followed by the write_files members. It is copied before either list
  // is moved below.
  write_all.insert(write_all.begin(), "allow-mkdir");
  // Allows mkdir on the app folders themselves only, through the index scope.
  add_set(fs, "create-app-specific-dirs", {"allow-mkdir", "scope-app-index"});
  add_set(fs, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
  add_set(fs, "read-app-specific-dirs-recursive",
          {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
           "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive"});
  add_set(fs, "write-all", std::move(write_all));
  add_set(fs, "write-files", std::move(write_files));

  // Default set members: app-folder creation, recursive app-folder reading and both web-view
  // denials.
  fs.default_set =
      manifest::default_set({"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
  return fs;
}

}  // namespace quillmor::config
