#pragma once
// The file-system plugin's manifest "fs": its command permissions, read
// bundles, folder-scope permissions over the base-directory variables, the
// platform-bound web-view data denials, and its permission sets.
#include "config/permission_manifest.h"

namespace quillmor::config {

PermissionManifest fs_manifest();

}  // namespace quillmor::config
