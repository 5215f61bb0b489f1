#pragma once
// The Earth Engine sign-in: a loopback page posts the token of a pending
// sign-in, which the page then polls for.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillmor::cloud {

struct EarthEngineOAuthState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::earth_engine_oauth::EarthEngineOAuthState";
  struct Shared {
    std::mutex tokens_mutex;
    std::map<std::string, core::Json> tokens;  // by sign-in state identifier
    std::mutex pending_mutex;
    std::deque<std::string> pending;  // state identifiers, oldest first
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::atomic<bool> listener_started{false};
};

}  // namespace quillmor::cloud
