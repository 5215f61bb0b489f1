#pragma once
// The base-directory variables of path scopes and of the path commands
// ("APPDATA", "TEMP", "HOME", …, written "$APPDATA" in scope patterns),
// resolved for this application and user.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace quillmor::plugins {

// The folder a variable names (without its "$"), or why there is none.
std::expected<std::filesystem::path, std::string> base_directory(shell::App& app, std::string_view name);

// A scope pattern with its leading "$NAME" replaced by that folder (resolved,
// its special characters quoted); other patterns are returned unchanged.
std::expected<std::string, std::string> expand_scope_pattern(shell::App& app, std::string_view pattern);

}  // namespace quillmor::plugins
