#pragma once
// The manifests of the published plugins other than the file system:
// "deep-link", "dialog", "geolocation", "http" and "opener".
#include "config/permission_manifest.h"

namespace quillmor::config {

void add_plugin_manifests(PermissionManifests& manifests);

}  // namespace quillmor::config
