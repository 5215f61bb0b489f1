#pragma once
// The opener plugin "opener": open_url {url} opens a URL that the call's
// scope admits with the user's default application for it; any other URL is
// refused with "Not allowed to open url {url}". Its page script sends link
// clicks that would leave the page (target "_blank", or Ctrl/Shift held) on
// http, https, mailto and tel addresses to open_url.
#include "shell/framework.h"

namespace quillmor::plugins {

shell::Plugin opener_plugin();

}  // namespace quillmor::plugins
