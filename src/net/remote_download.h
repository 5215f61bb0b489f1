#pragma once
// Remote downloads with progress, cancellation and a download cache.
//
// `download_remote_file` streams a remote file straight to disk into a folder
// the user picked, a file chosen in a save dialog, or the download cache
// (taken once by `take_cached_download`). The body goes to a ".part" file
// created exclusively beside the target, is synced and renamed over the
// target only when complete; a download that fails or is cancelled leaves
// neither its ".part" file nor the name it reserved.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/json.h"
#include "net/download_name.h"
#include "net/folder_handle.h"
#include "net/http_client.h"
#include "net/request_registry.h"
#include "runtime/runtime.h"
#include "shell/app.h"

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
  std::shared_ptr<Guarded<PickedFolderPlace>> folders = std::make_shared<Guarded<PickedFolderPlace>>();

  void cancel(const std::string& id) { active.cancel(id); }

  // Whether `id` names a running download or a finished one not yet taken;
  // the two maps are locked one after the other, never together.
  bool id_in_use(const std::string& id) const {
    if (active.contains(id)) return true;
    std::lock_guard lock(cached->mutex);
    return cached->entries.contains(id);
  }

  // The picked folder `id`, if there is one.
  std::optional<PickedFolderPlace> folder(const std::string& id) const {
    std::lock_guard lock(folders->mutex);
    auto found = folders->entries.find(id);
    if (found == folders->entries.end()) return std::nullopt;
    return found->second;
  }
};

struct RemoteDownloadRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string file_name;  // may be empty or absent
  bool save = false;
  std::optional<std::string> folder_id;

  static std::expected<RemoteDownloadRequest, std::string> from_json(const core::Json& value);
};

// Progress messages after every further mebibyte (plus the first and last).
inline constexpr std::uint64_t kProgressStep = 1024 * 1024;

// A download into the cache is handed to the page whole, in memory: it may
// be this large at most.
inline constexpr std::uint64_t kCachedDownloadLimit = 2ull << 30;
inline constexpr std::string_view kCachedDownloadTooLarge =
    "The download exceeds the 2 GiB limit of a download kept in memory; save it to a file instead.";

// A file reserved in a folder: created empty and exclusively under `name`
// or, when that exists, "stem (1).ext", "stem (2).ext", … (10,000 tries). It
// is removed again unless the download disarms its guard.
struct ReservedFile {
  std::string name;
  RemovalGuard guard;
};
std::expected<ReservedFile, std::string> open_unique_download_file(const FolderHandle& folder, std::string_view name);

// "remote-downloads" in the application cache folder, created on demand.
std::expected<std::filesystem::path, std::string> download_cache_dir(const shell::App& app);

// A finished download: the file written (none for one kept in the cache)
// and its size in bytes.
struct FinishedDownload {
  std::optional<std::filesystem::path> path;
  std::uint64_t size = 0;
};

// A download's identifier, taken when the page's call arrives, before any of
// its work: a cancel the page sends at once finds it, and until the transfer
// starts a cancel marks it cancelled, so it ends before sending anything.
struct DownloadClaim {
  RegistryGuard guard;
  RequestRegistry::Token token;
  AbortSignal cancelled;
};
// None when `id` names a running download or a finished one not yet taken.
std::optional<DownloadClaim> claim_download_id(const RemoteDownloads& downloads, const std::string& id);

// The download; none when the user cancelled the save dialog. `claim` is the
// identifier's claim (none: the identifier was in use).
runtime::Task<std::expected<std::optional<FinishedDownload>, std::string>> download_remote_file(
    std::shared_ptr<shell::App> app, RemoteDownloads downloads, RemoteDownloadRequest request, std::string request_id,
    std::optional<DownloadClaim> claim, shell::Channel progress);
// The cached download's bytes, taken once: the file is removed. A file past
// kCachedDownloadLimit is not read.
std::expected<core::Bytes, std::string> take_cached_download(const RemoteDownloads& downloads,
                                                             const std::string& request_id);

}  // namespace quillmor::net
