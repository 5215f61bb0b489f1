/*
 * Reads, checks and serialises a bundle's "plugin.json" manifest, and words the messages for the
 * bundle's text files. parse_bundle_manifest takes the four required string members and then the
 * two optional ones, and stops at the first member that fails. validate_bundle_manifest then
 * applies the content rules in a fixed order and returns only the first message. bundle_json
 * shapes a loaded bundle for the page, and bundle_text_message builds the text a reader reports
 * for each BundleTextProblem.
 */
#include "local/plugin_bundle_manifest.h"

#include <array>

#include "core/text.h"
#include "local/limited_text.h"

namespace quillmor::local {
namespace {

using Rule = std::optional<std::string>;

// An absent key gives "missing field `key`". Any non-string, null included, gives the invalid-type
// message.
std::expected<std::string, std::string> required_text(const core::Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!found->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
  return found->get<std::string>();
}

// Unlike required_text, a JSON null counts as absent, so `"style": null` means no style sheet.
std::expected<std::optional<std::string>, std::string> optional_text(const core::Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
  return found->get<std::string>();
}

// Text passes when trimming changes nothing, so " x" and "x\n" fail.
bool is_trimmed(std::string_view text) { return core::trim_white_space(text) == text; }

Rule untrimmed(std::string_view member) { return std::string(member) + " must not have leading or trailing whitespace"; }

// Rules 3 to 6: a relative path inside the plugin, written with "/" only.
Rule relative_path_rules(std::string_view member, std::string_view path) {
  const std::string name(member);
  // The absolute test comes first, so "/a\b" reports "must be a relative path" rather than the
  // slash rule.
  if (path.starts_with('/')) return name + " must be a relative path";
  if (path.find('\\') != std::string_view::npos) return name + " must use forward slashes";
  // A colon anywhere is refused, which covers "C:main.js" and also "a:b.js".
  if (path.find(':') != std::string_view::npos) return name + " must not contain drive letters or ':' characters";
  std::size_t start = 0;
  // Splits on "/" and checks each part. "src//main.js", "src/" and "./main.js" all fail on an
  // empty or "." part, and so does an empty path.
  for (;;) {
    auto end = path.find('/', start);
    auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return name + " must not contain empty, '.', or '..' segments";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::expected<PluginBundleManifest, std::string> parse_bundle_manifest(std::string_view text) {
  auto json = core::parse_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
  PluginBundleManifest manifest;
  struct Required {
    const char* key;
    std::string* into;
  };
  // Members are read in the order id, name, version, entry, so when several are missing only the
  // first of these is reported.
  for (auto [key, into] : std::array<Required, 4>{{{"id", &manifest.id},
                                                   {"name", &manifest.name},
                                                   {"version", &manifest.version},
                                                   {"entry", &manifest.entry}}}) {
    auto value = required_text(*json, key);
    if (!value) return std::unexpected(value.error());
    *into = std::move(*value);
  }
  // Both optional members are read and checked before either is stored, and description's error
  // wins if both are wrong.
  auto description = optional_text(*json, "description");
  if (!description) return std::unexpected(description.error());
  auto style = optional_text(*json, "style");
  if (!style) return std::unexpected(style.error());
  manifest.description = std::move(*description);
  manifest.style = std::move(*style);
  return manifest;
}

std::optional<std::string> validate_bundle_manifest(const PluginBundleManifest& m) {
  struct Member {
    std::string_view name;
    const std::string& value;
  };
  for (const Member& member : {Member{"id", m.id}, Member{"name", m.name}, Member{"version", m.version},
                               Member{"entry", m.entry}}) {
    // Blank text is checked before the trim rule. "  " gives "id must not be empty", while " x"
    // gives the leading-or-trailing message.
    if (core::trim_white_space(member.value).empty()) return std::string(member.name) + " must not be empty";
    if (!is_trimmed(member.value)) return untrimmed(member.name);
  }
  if (auto broken = relative_path_rules("entry", m.entry)) return broken;
  // The extension test is case-sensitive, so "main.JS" is refused. It runs after the path rules,
  // so "../main.js" reports the '..' segment.
  if (!m.entry.ends_with(".js") && !m.entry.ends_with(".mjs")) return std::string("entry must point to a .js or .mjs file");
  // Description has only the trim rule, and any content is allowed.
  if (m.description && !is_trimmed(*m.description)) return untrimmed("description");
  if (m.style) {
    if (!is_trimmed(*m.style)) return untrimmed("style");
    if (auto broken = relative_path_rules("style", *m.style)) return broken;
    if (!m.style->ends_with(".css")) return std::string("style must point to a .css file");
  }
  return std::nullopt;
}

core::Json bundle_json(const PluginBundle& bundle) {
  // An absent optional is written as JSON null, so every key is present for the page whether or
  // not it was set.
  auto optional = [](const std::optional<std::string>& text) { return text ? core::Json(*text) : core::Json(nullptr); };
  const auto& m = bundle.manifest;
  core::Json manifest = core::Json::object();
  manifest["id"] = m.id;
  manifest["name"] = m.name;
  manifest["version"] = m.version;
  manifest["entry"] = m.entry;
  manifest["description"] = optional(m.description);
  manifest["style"] = optional(m.style);
  core::Json json = core::Json::object();
  json["archiveName"] = bundle.archive_name;
  json["manifest"] = std::move(manifest);
  json["entrySource"] = bundle.entry_source;
  json["styleSource"] = optional(bundle.style_source);
  return json;
}

std::string bundle_text_message(BundleTextProblem problem, std::string_view label, std::string_view name,
                                std::string_view detail) {
  const std::string quoted = std::string(label) + " '" + std::string(name) + "'";
  switch (problem) {
    case BundleTextProblem::Missing: return "Could not read " + quoted + ": file does not exist";
    case BundleTextProblem::NotAFile: return quoted + " must be a file";
    case BundleTextProblem::Unreadable: return "Could not read " + quoted + ": " + std::string(detail);
    case BundleTextProblem::NotUtf8: return "Could not read " + quoted + " as UTF-8: " + std::string(detail);
    case BundleTextProblem::TooLarge:
      // The limit is named in MB through FILE_SIZE_LIMIT_MB.
      return quoted + " exceeds the " + std::to_string(FILE_SIZE_LIMIT_MB) + "-MB size limit";
  }
  // Reached only for a value outside the listed enumerators, and then gives just the label and the
  // name.
  return quoted;
}

}  // namespace quillmor::local
