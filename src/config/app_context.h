#pragma once
// The application's whole configuration, compiled into the program and built
// once at start-up by `build_app_context`. Nothing here is read from a file.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assets/embedded_asset_table.h"
#include "config/access_control.h"
#include "core/json.h"

namespace quillmor::config {

inline constexpr std::string_view kProductName = "Quillmor Desktop";
inline constexpr std::string_view kVersion = "3.7.0";
// Reverse-DNS identifier: also the deep-link URL scheme and the keychain service.
inline constexpr std::string_view kIdentifier = "org.quillmor.desktop";

// The origin of pages served from the application's own asset scheme.
inline constexpr std::string_view kAppScheme = "quillmor";
inline constexpr std::string_view kAppOrigin = "quillmor://localhost";
// The label of the one main window; popups have labels of their own.
inline constexpr std::string_view kMainWindowLabel = "main";

struct WindowSettings {
  std::string label;
  std::string url;  // an asset of the application's own scheme
  std::string title;
  double width = 800;
  double height = 600;
  bool create = true;  // created by the framework when its loop is ready
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool drag_drop_enabled = true;
  bool javascript_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
};

struct SecurityPolicy {
  std::string csp;                               // the content security policy, directives joined by "; "
  std::vector<std::string> dangerous_disable_asset_csp_modification;  // directives never extended
  std::vector<std::string> capabilities;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = true;  // the local-file scheme "asset:", scope empty at start
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string crate_name;
  std::string authors;
};

struct BuildSettings {
  std::string dev_url;
  std::string frontend_dist;
};

// The default window icon: 512 x 512 RGBA pixels, 8 bits per channel, in the
// program's read-only data (never copied).
inline constexpr std::size_t kAppIconSize = 512;
std::span<const std::uint8_t> app_icon_image();

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecurityPolicy security;
  BuildSettings build;
  std::unordered_map<std::string, core::Json> plugin_settings;
  PackageInfo package;
  std::span<const std::uint8_t> app_icon_image;
  std::shared_ptr<const assets::EmbeddedAssetTable> assets;
  std::shared_ptr<const CompiledAccessControl> access_control;
};

// The ten directives of the content security policy, in order.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& csp_directives();

AppContext build_app_context(assets::EmbeddedAssetTable assets);

}  // namespace quillmor::config
