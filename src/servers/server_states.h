#pragma once
// The local child servers the application may run: each state owns at most
// one child. None is released while the process lives, so children are not
// stopped at exit; a state that is released (as in tests) stops its child:
// Martin's plainly, the two uv children with their process group. Locks are
// taken only in the orders written here.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/child_process.h"

namespace quillmor::servers {

// An empty slot holds no child.
using ChildSlot = std::optional<runtime::ChildProcess>;

struct MartinServerState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::MartinServerState";
  std::mutex mutex;  // never held while Martin starts
  ChildSlot child;
  ~MartinServerState();
};

// Order: lifecycle, then mutex.
struct SidecarServerState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::SidecarServerState";
  std::mutex lifecycle;  // held across a whole start or stop
  std::mutex mutex;
  ChildSlot child;
  ~SidecarServerState();
};

// Order: startup, then process_mutex, then token_mutex.
struct JupyterServerState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::JupyterServerState";
  std::mutex startup;  // held across a whole start
  std::mutex process_mutex;
  ChildSlot child;
  std::mutex token_mutex;
  std::optional<std::string> token;
  ~JupyterServerState();
};

}  // namespace quillmor::servers
