#pragma once
// Installing a plugin bundle archive the user chose into the application's
// "plugins" folder, named after the bundle's id, so every later scan finds it. Only an
// archive that loads completely is installed. The archive is copied to a
// temporary file in the plugins folder, that copy is loaded and validated, and
// only then renamed over the target: a failed copy never damages an installed
// bundle, and the file validated is the file installed.
#include <expected>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace quillmor::local {

// The stem keeps ASCII letters, digits, "-", "." and "_" and turns every
// other character into "_"; leading dots go; an empty stem is "plugin".
std::string bundle_archive_file_name(std::string_view id);

// The blocking body: answers the manifest's id as written, or one message.
std::expected<std::string, std::string> install_bundle_archive(shell::App& app, std::string_view source_path);

}  // namespace quillmor::local
