#pragma once
// The deep-link plugin "deep-link": links on the application's own URL scheme
// (the schemes of the compiled configuration's deep-link section) and "geo:"
// links. Those named on the command line at start are the current links;
// those handed over while the program runs (a later launch, the system)
// replace them and are announced to the page with the event
// "deep-link://new-url" carrying the list of URLs.
//   get_current -> [urls] | null
// The scheme is registered with the desktop by the installed .desktop file.
#include <string>
#include <vector>

#include "shell/framework.h"

namespace quillmor::plugins {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

shell::Plugin deep_link_plugin(std::vector<std::string> launch_arguments);

}  // namespace quillmor::plugins
