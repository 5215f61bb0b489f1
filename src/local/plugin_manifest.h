#pragma once
// The manifest "plugin.json" of an external plugin, and what one loaded
// plugin is: its manifest with the full text of its entry script and style
// sheet. The page runs the script; the native side never executes plugin code.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillmor::local {

inline constexpr std::string_view PLUGIN_MANIFEST_NAME = "plugin.json";
inline constexpr std::string_view MANIFEST_LABEL = "plugin manifest";
inline constexpr std::string_view ENTRY_LABEL = "plugin entry";
inline constexpr std::string_view STYLE_LABEL = "plugin style";

struct ExternalPluginManifest {
  std::string id, name, version, entry;
  std::optional<std::string> description, style;
};

struct ExternalPluginBundle {
  std::string archive_name;  // the folder or archive path as text
  ExternalPluginManifest manifest;
  std::string entry_source;
  std::optional<std::string> style_source;
};

// Reads the manifest strictly: a member named twice, a missing required
// member, a value of the wrong type or text after the object are the reader's
// error text. Other members are ignored.
std::expected<ExternalPluginManifest, std::string> parse_plugin_manifest(std::string_view text);

// The first manifest rule that fails, as its message; none when all hold.
std::optional<std::string> validate_plugin_manifest(const ExternalPluginManifest& manifest);

// The bundle as the page reads it (members in their fixed order).
core::Json bundle_json(const ExternalPluginBundle& bundle);

// One text of a plugin: read within the size limit, or the message naming
// the label and the name (a relative path or a full archive entry name).
enum class PluginTextProblem { Missing, NotAFile, Unreadable, NotUtf8, TooLarge };
std::string plugin_text_message(PluginTextProblem problem, std::string_view label, std::string_view name,
                                std::string_view detail = {});

}  // namespace quillmor::local
