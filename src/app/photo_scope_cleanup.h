#pragma once
// The inline plugin "photo-scope-cleanup": before the saved file-access
// scopes are restored, it drops every allowed entry that names an image file
// (".jpg", ".jpeg", ".png", ".webp", ".heic", ".heif", any ASCII case), so
// that pictures picked in an earlier run are not readable again. A file is
// rewritten (atomically) only when an entry was dropped; a missing or
// undecodable file is left as it is.
#include <expected>
#include <string>

#include "shell/framework.h"

namespace quillmor::app {

std::expected<void, std::string> cleanup_photo_scope(shell::App& app);

}  // namespace quillmor::app
