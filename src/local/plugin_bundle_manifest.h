#pragma once
// The manifest "plugin.json" of a plugin bundle (the user's web plugins, not
// the framework's plugins of src/plugins), and what one loaded bundle is: its
// manifest with the full text of its entry script and style sheet. The page
// runs the script; the native side never executes bundle code.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillmor::local {

inline constexpr std::string_view BUNDLE_MANIFEST_NAME = "plugin.json";
inline constexpr std::string_view MANIFEST_LABEL = "plugin manifest";
inline constexpr std::string_view ENTRY_LABEL = "plugin entry";
inline constexpr std::string_view STYLE_LABEL = "plugin style";

struct PluginBundleManifest {
  std::string id, name, version, entry;
  std::optional<std::string> description, style;
};

struct PluginBundle {
  std::string archive_name;  // the folder or archive path as text
  PluginBundleManifest manifest;
  std::string entry_source;
  std::optional<std::string> style_source;
};

// Reads the manifest strictly: a member named twice, a missing required
// member, a value of the wrong type or text after the object are the reader's
// error text. Other members are ignored.
std::expected<PluginBundleManifest, std::string> parse_bundle_manifest(std::string_view text);

// The first manifest rule that fails, as its message; none when all hold.
std::optional<std::string> validate_bundle_manifest(const PluginBundleManifest& manifest);

// The bundle as the page reads it (members in their fixed order).
core::Json bundle_json(const PluginBundle& bundle);

// One text of a bundle: read within the size limit, or the message naming
// the label and the name (a relative path or a full archive entry name).
enum class BundleTextProblem { Missing, NotAFile, Unreadable, NotUtf8, TooLarge };
std::string bundle_text_message(BundleTextProblem problem, std::string_view label, std::string_view name,
                                std::string_view detail = {});

}  // namespace quillmor::local
