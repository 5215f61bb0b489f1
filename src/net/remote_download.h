#pragma once
// Remote downloads with progress, cancellation and a download cache, and the
// folders the user picked for writes.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "net/request_registry.h"

namespace quillmor::net {

struct RemoteDownloads {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::remote_download::RemoteDownloads";

  template <class V>
  struct Guarded {
    std::mutex mutex;
    std::map<std::string, V> entries;
  };

  RequestRegistry active;  // running downloads by request identifier
  std::shared_ptr<Guarded<std::filesystem::path>> cached = std::make_shared<Guarded<std::filesystem::path>>();
  std::shared_ptr<Guarded<std::filesystem::path>> folders = std::make_shared<Guarded<std::filesystem::path>>();

  void cancel(const std::string& id) { active.cancel(id); }

  // Whether `id` names a running download or a finished one not yet taken;
  // the two maps are locked one after the other, never together.
  bool id_in_use(const std::string& id) const {
    if (active.contains(id)) return true;
    std::lock_guard lock(cached->mutex);
    return cached->entries.contains(id);
  }
};

struct RemoteDownloadRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string file_name;  // may be empty
  bool save = false;
  std::optional<std::string> folder_id;

  static std::expected<RemoteDownloadRequest, std::string> from_json(const core::Json& value);
};

}  // namespace quillmor::net
