/*
 * Registers the core permission manifests. Each family manifest comes from
 * `manifest::of_command_pairs`, given the family's full command list and its default subset.
 * Families whose default set holds every command go through `all_by_default`. The umbrella "core"
 * entry has no commands, only a default set that names each family's default set. The keys
 * registered here must match those references, since `resolve_access_control` fails on a reference
 * to a missing manifest or set.
 */
#include "config/core_manifests.h"

#include <algorithm>

namespace quillmor::config {

namespace {
using Names = std::vector<std::string_view>;

// A family whose every command is in its default set, in the order given.
PermissionManifest all_by_default(const Names& default_order) {
  // The sorted copy becomes the command list, and the original order becomes the default set. For
  // example, event's commands are emit, emit_to, listen, unlisten, while its default set stays
  // listen, unlisten, emit, emit_to. Every hand-written command list in this file is also in
  // alphabetical order.
  Names commands = default_order;
  std::ranges::sort(commands);
  return manifest::of_command_pairs(commands, default_order);
}

// The default set holds queries and listener registration. Hiding, showing, exit, theme, dock and
// data-store commands are outside it, so "core:app:default" does not reach them.
PermissionManifest app_manifest() {
  return manifest::of_command_pairs(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
       "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
       "set_dock_visibility", "supports_multiple_windows", kToolkitVersionCommand, "version"},
      {"version", "name", kToolkitVersionCommand, "identifier", "bundle_type", "register_listener", "remove_listener",
       "supports_multiple_windows"});
}

// The default set covers only the three queries and the devtools toggle. Creation, closing,
// moving, resizing, focus, zoom, printing and reparenting stay outside it.
PermissionManifest webview_manifest() {
  return manifest::of_command_pairs(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
       "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
       "webview_hide", "webview_position", "webview_show", "webview_size"},
      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
}

PermissionManifest window_manifest() {
  return manifest::of_command_pairs(
      {"activity_name",
       "available_monitors",
       "center",
       "close",
       "create",
       "current_monitor",
       "cursor_position",
       "destroy",
       "get_all_windows",
       "hide",
       "inner_position",
       "inner_size",
       "internal_toggle_maximize",
       "is_always_on_top",
       "is_closable",
       "is_decorated",
       "is_enabled",
       "is_focused",
       "is_fullscreen",
       "is_maximizable",
       "is_maximized",
       "is_minimizable",
       "is_minimized",
       "is_resizable",
       "is_visible",
       "maximize",
       "minimize",
       "monitor_from_point",
       "outer_position",
       "outer_size",
       "primary_monitor",
       "request_user_attention",
       "scale_factor",
       "scene_identifier",
       "set_always_on_bottom",
       "set_always_on_top",
       "set_background_color",
       "set_badge_count",
       "set_badge_label",
       "set_closable",
       "set_content_protected",
       "set_cursor_grab",
       "set_cursor_icon",
       "set_cursor_position",
       "set_cursor_visible",
       "set_decorations",
       "set_effects",
       "set_enabled",
       "set_focus",
       "set_focusable",
       "set_fullscreen",
       "set_fullscreen_on_monitor",
       "set_icon",
       "set_ignore_cursor_events",
       "set_max_size",
       "set_maximizable",
       "set_min_size",
       "set_minimizable",
       "set_overlay_icon",
       "set_position",
       "set_progress_bar",
       "set_resizable",
       "set_shadow",
       "set_simple_fullscreen",
       "set_size",
       "set_size_constraints",
       "set_skip_taskbar",
       "set_theme",
       "set_title",
       "set_title_bar_style",
       "set_visible_on_all_workspaces",
       "show",
       "start_dragging",
       "start_resize_dragging",
       "theme",
       "title",
       "toggle_maximize",
       "unmaximize",
       "unminimize"},
      {"get_all_windows",  "scale_factor",   "inner_position",   "outer_position",    "inner_size",
       "outer_size",       "is_fullscreen",  "is_minimized",     "is_maximized",      "is_focused",
       "is_decorated",     "is_resizable",   "is_maximizable",   "is_minimizable",    "is_closable",
       "is_visible",       "is_enabled",     "title",            "current_monitor",   "primary_monitor",
       "monitor_from_point", "available_monitors", "cursor_position", "theme",        "is_always_on_top",
       "activity_name",    "scene_identifier", "internal_toggle_maximize"});
}
}  // namespace

void add_core_manifests(PermissionManifests& manifests) {
  PermissionManifest core;
  // Nine references, one for each family registered below, so granting "core:default" reaches
  // every family's default set. Dropping a family below without dropping it here makes resolution
  // fail.
  core.default_set = manifest::default_set({"core:path:default", "core:event:default", "core:window:default",
                                            "core:webview:default", "core:app:default", "core:image:default",
                                            "core:resources:default", "core:menu:default", "core:tray:default"});
  manifests.emplace("core", std::move(core));
  manifests.emplace("core:app", app_manifest());
  manifests.emplace("core:event", all_by_default({"listen", "unlisten", "emit", "emit_to"}));
  manifests.emplace("core:image", all_by_default({"new", "from_bytes", "from_path", "rgba", "size"}));
  manifests.emplace("core:menu",
                    all_by_default({"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                                    "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text",
                                    "set_text", "is_enabled", "set_enabled", "set_accelerator",
                                    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
                                    "set_checked", "set_icon"}));
  manifests.emplace("core:path", all_by_default({"resolve_directory", "resolve", "normalize", "join", "dirname",
                                                 "extname", "basename", "is_absolute"}));
  // The default set of this one-command family is just "close".
  manifests.emplace("core:resources", all_by_default({"close"}));
  manifests.emplace("core:tray",
                    all_by_default({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                    "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                    "set_icon_with_as_template", "set_show_menu_on_left_click"}));
  manifests.emplace("core:webview", webview_manifest());
  manifests.emplace("core:window", window_manifest());
}

}  // namespace quillmor::config
