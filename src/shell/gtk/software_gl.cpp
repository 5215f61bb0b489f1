/*
 * Judges whether OpenGL would be rendered in software only: read_gl_machine gathers the /dev/dri
 * entries, whether /dev/nvidiactl exists and LIBGL_ALWAYS_SOFTWARE, and only_software_gl weighs
 * that snapshot.
 */
#include "shell/gtk/software_gl.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/text.h"

namespace quillmor::shell::gtk {

namespace {
// Mesa's reading of a true boolean in its environment variables.
bool mesa_true(const std::string& value) {
  // Lower-casing first makes "YES" and "True" count as true too.
  const std::string word = core::ascii_lower(value);
  return word == "1" || word == "true" || word == "y" || word == "yes";
}
}  // namespace

bool only_software_gl(const GlMachine& machine) {
  if (mesa_true(machine.always_software)) return true;
  if (machine.nvidia_device) return false;
  // Without any renderD render node, for example only card0 listed or an unreadable /dev/dri, no
  // device is taken for hardware rendering.
  return std::none_of(machine.dri_devices.begin(), machine.dri_devices.end(),
                      [](const std::string& name) { return name.starts_with("renderD"); });
}

GlMachine read_gl_machine() {
  GlMachine machine;
  std::error_code error;
  // The error_code overloads end the listing quietly when /dev/dri is missing or unreadable.
  for (std::filesystem::directory_iterator entry("/dev/dri", error), end; !error && entry != end;
       entry.increment(error))
    machine.dri_devices.push_back(entry->path().filename().string());
  machine.nvidia_device = std::filesystem::exists("/dev/nvidiactl", error);
  if (const char* value = std::getenv("LIBGL_ALWAYS_SOFTWARE")) machine.always_software = value;
  return machine;
}

}  // namespace quillmor::shell::gtk
