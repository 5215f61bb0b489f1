#pragma once
// Keeps every document of the program's web views from loading a file:
// address into anything: media, images, text tracks, style sheets, fonts,
// fetches, frames.
//
// The engine refuses most such loads from a remote page itself, but not all:
// its media elements hand a file: address to the media framework, which
// opens it, when the path is not UTF-8 once decoded (file:///Caf%E9.wav),
// so a remote page could read the file and tell existing files from missing
// ones. A content rule that blocks every file: address is checked by the
// engine before any load, media included, in every frame of every view that
// shares the content manager, so existing and missing files look alike. The
// application's own pages read local files through the asset: scheme and
// never load a file: address.
#include <expected>
#include <string>

#include <webkit2/webkit2.h>

namespace quillmor::shell::gtk {

// Compiles the rule and adds it to `manager`. Main thread, before any view
// loads a page: it runs the main loop until the engine has compiled the
// rule (it compiles on a thread of its own and answers on the main loop).
std::expected<void, std::string> block_file_loads(WebKitUserContentManager* manager);

}  // namespace quillmor::shell::gtk
