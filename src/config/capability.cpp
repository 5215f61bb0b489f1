/*
 * Builds the application's one capability. It is bound to window "main" and local pages, and it
 * lists permission references. Most references carry no scope. The fs, opener and http ones carry
 * allow or deny entries, turned into JSON objects by `entries`. The two URL and path lists are
 * function-local statics returned by reference.
 */
#include "config/capability.h"

namespace quillmor::config {

namespace {
// Wraps each value as a one-member object. For example, ("path", {"a","b"}) gives
// [{"path":"a"},{"path":"b"}]. Empty input gives an empty vector.
std::vector<core::Json> entries(const char* member, const std::vector<std::string>& values) {
  std::vector<core::Json> out;
  for (const auto& value : values) out.push_back(core::Json{{member, value}});
  return out;
}
}  // namespace

const std::vector<std::string>& http_allow_list() {
  static const std::vector<std::string> urls = {
      "http://127.0.0.1:8765/*",
      "https://nominatim.openstreetmap.org/*",
      "https://api.geocode.earth/*",
      "https://geocode-api.arcgis.com/*",
      "https://api.mapbox.com/*",
      "https://maps.googleapis.com/*",
      "https://www.cartociudad.es/*",
      "https://share.quillmor.app/*",
      "https://catalog.quillmor.app/*",
      "https://api.openai.com/*",
  };
  return urls;
}

const std::vector<std::string>& data_folder_denials() {
  static const std::vector<std::string> paths = {"$APPDATA/martin",           "$APPDATA/martin/**",
                                                 "$APPDATA/runtime",          "$APPDATA/runtime/**",
                                                 "$APPDATA/.persisted-scope", "$APPDATA/.persisted-scope-asset"};
  return paths;
}

Capability default_capability() {
  Capability capability;
  capability.identifier = "default";
  capability.windows = {"main"};
  capability.local = true;
  // Adds a reference with empty allow and deny lists. Scoped references are pushed directly below.
  auto grant = [&](std::string reference) { capability.permissions.push_back({std::move(reference), {}, {}}); };
  grant("core:default");
  grant("core:window:allow-destroy");
  grant("dialog:default");
  grant("fs:default");
  // Each name gets the "fs:" prefix, as in "fs:allow-read-dir".
  for (const char* permission : {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read",
                                 "allow-open", "allow-seek", "allow-stat", "allow-watch", "allow-unwatch",
                                 "allow-write-text-file", "allow-write-file"})
    grant(std::string("fs:") + permission);
  // Removal is scoped to temporary files matching this one pattern.
  capability.permissions.push_back({"fs:allow-remove", entries("path", {"$TEMP/quillmor-gdb-*.geojson"}), {}});
  // Two allowed startup-project paths, with every entry of `data_folder_denials` as a deny entry.
  capability.permissions.push_back(
      {"fs:scope", entries("path", {"$APPLOCALDATA/startup-projects", "$APPLOCALDATA/startup-projects/*"}),
       entries("path", data_folder_denials())});
  capability.permissions.push_back({"opener:allow-open-url", entries("url", {"http://*", "https://*"}), {}});
  // One {"url": …} allow entry per host pattern, in list order.
  capability.permissions.push_back({"http:default", entries("url", http_allow_list()), {}});
  grant("deep-link:default");
  for (const char* permission : {"allow-check-permissions", "allow-clear-watch", "allow-get-current-position",
                                 "allow-request-permissions", "allow-watch-position"})
    grant(std::string("geolocation:") + permission);
  return capability;
}

}  // namespace quillmor::config
