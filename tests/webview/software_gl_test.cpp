// Which machines draw the engine's GL in software only.
#include "shell/gtk/software_gl.h"

#include <gtest/gtest.h>

namespace quillmor::shell::gtk {
namespace {

TEST(SoftwareGl, OnlyARenderNodeOrTheProprietaryDriverGivesHardwareGl) {
  struct Case {
    GlMachine machine;
    bool software;
  };
  const Case cases[] = {
      // A virtual display in a container: no /dev/dri at all.
      {{{}, false, ""}, true},
      // A display device without a render node (simpledrm, a virtual GPU without 3D).
      {{{"card0", "by-path"}, false, ""}, true},
      {{{"card0", "renderD128", "by-path"}, false, ""}, false},
      {{{"renderD129"}, false, ""}, false},
      // Mesa's own switch to its software rasterizer wins over any device.
      {{{"card0", "renderD128"}, false, "1"}, true},
      {{{"card0", "renderD128"}, false, "TRUE"}, true},
      {{{"card0", "renderD128"}, false, "yes"}, true},
      {{{}, true, "y"}, true},
      {{{"card0", "renderD128"}, false, "0"}, false},
      {{{"card0", "renderD128"}, false, "false"}, false},
      // The proprietary NVIDIA driver draws without a render node.
      {{{}, true, ""}, false},
      // A name that only contains the prefix is not a render node.
      {{{"card0", "not-renderD128"}, false, ""}, true},
  };
  for (const auto& c : cases) {
    std::string devices;
    for (const auto& name : c.machine.dri_devices) devices += name + " ";
    EXPECT_EQ(only_software_gl(c.machine), c.software)
        << "devices: " << devices << "nvidia: " << c.machine.nvidia_device << " LIBGL_ALWAYS_SOFTWARE="
        << c.machine.always_software;
  }
}

}  // namespace
}  // namespace quillmor::shell::gtk
