#pragma once
// The ArcGIS REST proxy.
#include <string_view>

#include "net/request_registry.h"

namespace quillmor::net {

// Running ArcGIS requests by page-chosen identifier.
struct ArcGISRequests : RequestRegistry {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::arcgis_http::ArcGISRequests";
};

}  // namespace quillmor::net
