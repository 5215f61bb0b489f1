#pragma once
// The manifests of the framework's core command families: the umbrella
// "core" and "core:app", "core:event", "core:image", "core:menu",
// "core:path", "core:resources", "core:tray", "core:webview", "core:window".
#include "config/permission_manifest.h"

namespace quillmor::config {

// The framework's own command that answers its version.
inline constexpr std::string_view kToolkitVersionCommand = "toolkit_version";

void add_core_manifests(PermissionManifests& manifests);

}  // namespace quillmor::config
