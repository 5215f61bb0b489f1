#pragma once
// Plugin bundles stored as ".zip" archives. Entries are read by their exact names
// from the open archive and never extracted to disk, so an entry name cannot
// reach outside anything. Names that could mean different files to different
// readers are not trusted: a manifest candidate with a "..", absolute or
// drive-letter name is ignored, a link entry is not a file, and an archive
// that holds one name twice (after "\" is read as "/" and empty and "."
// parts are dropped) is refused whole, so the manifest the page checks before
// an install is the manifest installed.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local/plugin_bundle_manifest.h"

namespace quillmor::local {

// The manifest among the entry names, in central-directory order: "plugin.json"
// at the root, else the shallowest ".../plugin.json" outside "__MACOSX/"
// (smallest name on a tie). None: the missing-manifest message.
std::expected<std::string, std::string> locate_bundle_manifest(std::span<const std::string> entry_names);

// Loads and validates the whole bundle from the archive at `path`; the
// bundle's archive name is `name`.
std::expected<PluginBundle, std::string> load_bundle_archive(const std::string& path, std::string name);

}  // namespace quillmor::local
