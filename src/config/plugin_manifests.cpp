/*
 * Builds the manifests of five plugins and inserts each under its key. Two of them come straight
 * from of_command_pairs; dialog, geolocation and opener are assembled by hand.
 */
#include "config/plugin_manifests.h"

namespace quillmor::config {

namespace {
using manifest::add;

// "ask" and "confirm" have no commands of their own: they are messages with
// other buttons, so their permissions allow or deny `message`.
PermissionManifest dialog_manifest() {
  PermissionManifest dialog;
  // e.g. allow-ask allows the command "message", and deny-ask denies it.
  for (std::string_view name : {"ask", "confirm", "message"}) {
    add(dialog, ManifestPermission{.identifier = "allow-" + std::string(name), .commands_allow = {"message"}});
    add(dialog, ManifestPermission{.identifier = "deny-" + std::string(name), .commands_deny = {"message"}});
  }
  manifest::add_command_pair(dialog, "open");
  manifest::add_command_pair(dialog, "save");
  // Members are listed in this order: message, then save, then open.
  dialog.default_set = manifest::default_set({"allow-message", "allow-save", "allow-open"});
  return dialog;
}

// Sets no default set, so default_set stays empty.
PermissionManifest geolocation_manifest() {
  PermissionManifest geolocation;
  for (std::string_view command : {"check_permissions", "clear_permissions", "clear_watch", "get_current_position",
                                   "request_permissions", "watch_position"})
    manifest::add_command_pair(geolocation, command);
  return geolocation;
}

PermissionManifest opener_manifest() {
  PermissionManifest opener;
  for (std::string_view command : {"open_path", "open_url", "reveal_item_in_dir"})
    manifest::add_command_pair(opener, command);
  std::vector<core::Json> urls;
  // Opener scope entries have the shape {"url": pattern}.
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back(core::Json{{"url", url}});
  add(opener, ManifestPermission{.identifier = "allow-default-urls", .scope_allow = std::move(urls)});
  // open_path is left out of the default set; URL opening is limited by the scope in
  // allow-default-urls.
  opener.default_set = manifest::default_set({"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  return opener;
}
}  // namespace

void add_plugin_manifests(PermissionManifests& manifests) {
  manifests.emplace("deep-link",
                    manifest::of_command_pairs({"get_current", "is_registered", "register", "unregister"},
                                               {"get_current"}));
  manifests.emplace("dialog", dialog_manifest());
  manifests.emplace("geolocation", geolocation_manifest());
  const std::vector<std::string_view> fetch = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                               "fetch_cancel_body"};
  // The same list serves as the commands and the defaults, so every fetch command is allowed by
  // default.
  manifests.emplace("http", manifest::of_command_pairs(fetch, fetch));
  manifests.emplace("opener", opener_manifest());
}

}  // namespace quillmor::config
