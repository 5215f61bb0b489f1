#pragma once
// The application's folders on Linux: the XDG base folders with the
// application identifier appended.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace quillmor::shell {

std::expected<std::filesystem::path, std::string> resolve_app_dir(AppDir which, std::string_view identifier);

}  // namespace quillmor::shell
