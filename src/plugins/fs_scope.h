#pragma once
// The file-system plugin's scope check. The plugin's scope (`App::fs_scope`)
// starts with the global "fs" entries of the access-control tables and grows
// with what the user picks; a call also carries the command scopes of the
// grants that admitted it. Paths are matched in resolved form (absolute, no
// ".." part, links resolved), never as raw text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/open_checked.h"
#include "shell/app.h"

namespace quillmor::plugins {

// Adds the global "fs" scope of the compiled tables to the plugin's scope as
// fixed entries.
std::expected<void, std::string> seed_fs_scope(shell::App& app);

// A path the scope admitted: the page's path (as sent and normalised), the resolved
// form that was checked, and what was there when it was checked. The
// commands act on `resolved` through core::open_checked and its *at
// helpers, so a link swapped in after the check cannot lead them out of the
// scope. `entry` is the named entry itself (its folder resolved, a link in
// the last component kept): what a remove acts on, allowed only when the
// scope admits it too.
struct AdmittedPath {
  std::string text;  // as the page sent it (base folder joined), for messages
  std::filesystem::path path;
  std::string resolved;
  std::optional<core::FileIdentity> identity;
  std::string entry;
  bool entry_admitted = false;
};

// `path` when a carried command scope or the plugin's scope allows it and no
// denial matches; otherwise "forbidden path: {path}".
std::expected<AdmittedPath, std::string> admit_fs_path(shell::App& app, const std::vector<std::uint64_t>& scope_ids,
                                                      std::string_view path);

}  // namespace quillmor::plugins
