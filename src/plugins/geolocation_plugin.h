#pragma once
// The geolocation plugin "geolocation". This platform offers the program no
// location service: the permission queries answer the fixed
// {"location": "denied", "coarseLocation": "denied"}, clear_watch answers
// null, and get_current_position and watch_position fail with
// "Location is not available on this platform.".
#include "shell/framework.h"

namespace quillmor::plugins {

shell::Plugin geolocation_plugin();

}  // namespace quillmor::plugins
