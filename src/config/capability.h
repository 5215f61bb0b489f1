#pragma once
// The application's one capability, "default": which windows and pages it
// serves and which permissions (with scope entries of their own) it grants.
#include <string>
#include <vector>

#include "core/json.h"

namespace quillmor::config {

struct CapabilityPermission {
  std::string reference;  // "<manifest key>:<permission or set>", e.g. "fs:allow-remove"
  std::vector<core::Json> allow;  // scope entries written with the grant
  std::vector<core::Json> deny;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of web-view labels
  bool local = true;                  // serves the application's own pages
  std::vector<std::string> remote_urls;
  std::vector<CapabilityPermission> permissions;
};

// The HTTP plugin's URL allow-list: the local processing server and the
// default hosts of the services the page reaches through the plugin.
const std::vector<std::string>& http_allow_list();

// What page script may not read, write, replace or remove under the data
// folder: the folders of programs the application runs (the Martin tile
// server, the uv and Python runtime), and the saved file-access scopes,
// whose allowed entries would otherwise let a page widen its own access
// for every later run.
const std::vector<std::string>& data_folder_denials();

Capability default_capability();

}  // namespace quillmor::config
