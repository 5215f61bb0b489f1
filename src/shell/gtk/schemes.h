#pragma once
// The URL schemes the web views are served through: the application's own
// pages (from the embedded asset table), IPC calls, and the local-file scheme
// "asset:" within its scope; plus the script-message fallback for IPC.
#include <webkit2/webkit2.h>

#include <cstddef>

namespace quillmor::shell::gtk {

class GtkApp;

// Files streamed to the pages at once through the local-file scheme; more
// requests wait their turn. A raster reader keeps a few ranges in flight.
inline constexpr std::size_t kMaxOpenAssetStreams = 16;

// Registers the three schemes on the default web context (once, at start-up).
void register_schemes(GtkApp& app);

// Answers IPC calls posted as script messages on `manager`.
void connect_script_messages(GtkApp& app, WebKitUserContentManager* manager);

}  // namespace quillmor::shell::gtk
