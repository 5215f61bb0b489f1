#pragma once
// Whether the engine's GL can only be Mesa's software rasterizer (a virtual
// display, a virtual machine or a remote desktop without a GPU). There the
// engine's compositor thread, drawing with llvmpipe beside the page's own
// WebGL, now and then crashes inside the rasterizer and takes the page's
// process with it; the window then draws its pages without accelerated
// compositing, where the page's WebGL still draws, on the page's own thread.
#include <string>
#include <vector>

namespace quillmor::shell::gtk {

// What the machine offers the engine's GL, as read at start.
struct GlMachine {
  // The names in /dev/dri ("card0", "renderD128", ...): the engine's web
  // process draws through a render node when there is one.
  std::vector<std::string> dri_devices;
  // Whether /dev/nvidiactl exists: the proprietary driver's GL needs no
  // render node.
  bool nvidia_device = false;
  // LIBGL_ALWAYS_SOFTWARE as set (empty when unset): Mesa then draws in
  // software whatever the hardware.
  std::string always_software;
};

// True when the engine's GL on `machine` can only be a software rasterizer.
bool only_software_gl(const GlMachine& machine);

// The machine this process runs on.
GlMachine read_gl_machine();

}  // namespace quillmor::shell::gtk
