#pragma once
// The local child servers the application may run: each state owns at most
// one child. None is released while the process lives, so children are not
// stopped at exit.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmor::servers {

class ChildProcess;

struct MartinServerState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::MartinServerState";
  std::mutex mutex;
  std::shared_ptr<ChildProcess> child;
};

struct SidecarServerState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::SidecarServerState";
  std::mutex lifecycle;  // held across a whole start or stop
  std::mutex mutex;
  std::shared_ptr<ChildProcess> child;
};

struct JupyterServerState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::JupyterServerState";
  std::mutex startup;  // held across a whole start
  std::mutex process_mutex;
  std::shared_ptr<ChildProcess> child;
  std::mutex token_mutex;
  std::optional<std::string> token;
};

}  // namespace quillmor::servers
