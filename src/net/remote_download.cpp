#include "net/remote_download.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "core/file_url.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/text.h"
#include "net/client_settings.h"
#include "net/http_status.h"
#include "net/outbound_guard.h"
#include "net/request_headers.h"
#include "net/url.h"
#include "shell/json_fields.h"

// GCC 12 pairs a large coroutine frame's pooled allocation with the wrong
// delete when it inlines it (a false report, GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmor::net {

namespace {
constexpr int kNameTries = 10000;
constexpr int kPartTries = 100;
constexpr std::chrono::seconds kReadTimeout{60};
// Large reads take what the socket holds in few system calls; the client
// writes each piece straight into the file.
constexpr long kReceiveBuffer = 512 * 1024;

constexpr std::array<std::string_view, 8> kDroppedHeaders = {
    "host", "content-length", "connection", "transfer-encoding", "keep-alive", "upgrade", "range", "accept-encoding"};
constexpr std::array<std::string_view, 3> kAdmittedHeaders = {"authorization", "cookie", "accept"};

std::string cannot_create(int error) { return "Could not create the download file: " + core::os_error_text(error); }
std::string cannot_write(int error) { return "Could not write the download: " + core::os_error_text(error); }

// The two download clients: with credentials (no redirect away from https)
// and without. They carry downloads only: the body is written to disk on the
// client's own thread. Each is built on first use and kept, with a failure.
std::expected<HttpClient, std::string> build_download_client(bool https_only) {
  auto policy = [https_only](const RedirectAttempt& attempt) { return download_redirect_policy(https_only, attempt); };
  auto builder = configure_http_client(policy);
  if (!builder) return std::unexpected(builder.error());
  builder->read_timeout = kReadTimeout;
  builder->receive_buffer = kReceiveBuffer;
  // The file is saved as the server sent it (a .tar.gz stays compressed), and
  // its stated length stays comparable with the bytes written.
  builder->decode_content = false;
  auto client = builder->build();
  if (!client) return std::unexpected("Could not create the download client: " + client.error());
  return client;
}

std::expected<HttpClient, std::string> download_client(bool with_credentials) {
  static const auto* credentialed = new std::expected<HttpClient, std::string>(build_download_client(true));
  static const auto* plain = new std::expected<HttpClient, std::string>(build_download_client(false));
  return with_credentials ? *credentialed : *plain;
}

void send_download_progress(const shell::Channel& progress, std::uint64_t received, std::optional<std::uint64_t> total) {
  core::Json message = {{"received", received}, {"total", total ? core::Json(*total) : core::Json(nullptr)}};
  (void)progress.send(message);  // a page that stopped listening does not stop the download
}

// Everything the transfer task owns.
struct DownloadJob {
  Url url;
  HeaderList headers;
  FolderHandle folder;
  std::string target_name;
  std::string sanitized_id;
  shell::Channel progress;
  RemovalGuard reserved;  // the reserved target (folder and cache targets)
  // A picked folder's target is named and reserved once the answer's headers
  // are known; this is the name the page asked for.
  std::optional<std::string> named_by_response;
  std::uint64_t limit = UINT64_MAX;  // largest body (downloads into the cache)
};

// What the transfer wrote: the target's file name and the bytes.
struct Transferred {
  std::string name;
  std::uint64_t size = 0;
};

// The ".part" file beside the target, created exclusively: a name left by an
// earlier run, or taken by a download whose identifier sanitises alike,
// moves this one to the next free name.
struct PartFile {
  core::FileDescriptor file;
  std::string name;
  RemovalGuard guard;
};

std::expected<PartFile, std::string> create_part_file(const DownloadJob& job) {
  std::string base = job.target_name + "." + job.sanitized_id;
  for (int i = 0; i < kPartTries; ++i) {
    std::string name = base + (i ? "." + std::to_string(i) : "") + ".part";
    auto file = job.folder.create_file(name, 0666);
    if (file) return PartFile{std::move(*file), name, RemovalGuard(job.folder, name)};
    if (file.error() != EEXIST) return std::unexpected(cannot_create(file.error()));
  }
  return std::unexpected(cannot_create(EEXIST));
}

// The transfer: the bytes written, or why it stopped. An abort unwinds it at
// its next wait; its guards then remove the ".part" file and the reservation.
runtime::Task<std::expected<Transferred, std::string>> stream_download(DownloadJob job, AbortSignal abort) {
  // The guards live in the body, so they are released while an abort or a
  // failure unwinds it, before the task reports its end.
  RemovalGuard reserved = std::move(job.reserved);
  auto client = download_client(!job.headers.empty());
  if (!client) co_return std::unexpected(client.error());
  HttpRequest request;
  request.url = job.url.text();
  request.headers = job.headers;
  request.headers.emplace_back("accept-encoding", "identity");
  auto sending = client->send_async(std::move(request), abort);
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected("Download failed: " + response.error().text_without_url());
  int status = response->status();
  if (status == 401 || status == 403)
    co_return std::unexpected("The server refused the download (" + status_with_reason(status) +
                              "). Check that your Earthdata Login token is valid and that you have accepted the "
                              "dataset's EULA, if it has one.");
  if (status < 200 || status > 299) co_return std::unexpected("Download failed with status " + status_with_reason(status) + ".");
  auto total = response->content_length();
  if (total && *total > job.limit) co_return std::unexpected(std::string(kCachedDownloadTooLarge));
  if (job.named_by_response) {
    auto name = response_download_name(response->header("content-disposition"), *job.named_by_response,
                                       response->header("content-type"));
    auto reservation = open_unique_download_file(job.folder, name);
    if (!reservation) co_return std::unexpected(reservation.error());
    job.target_name = std::move(reservation->name);
    reserved = std::move(reservation->guard);
  }

  auto part = create_part_file(job);
  if (!part) co_return std::unexpected(part.error());
  core::FileDescriptor& file = part->file;
  send_download_progress(job.progress, 0, total);
  // The client writes the body into the file on its own thread as it
  // arrives; this task only hears of progress and of the end.
  auto report = [&job, total](std::uint64_t received) { send_download_progress(job.progress, received, total); };
  auto writing = response->write_body_to(file, kProgressStep, report, abort, job.limit);
  auto written = co_await std::move(writing);
  if (!written) {
    const HttpError& error = written.error();
    if (error.write_error == EFBIG && job.limit != UINT64_MAX) co_return std::unexpected(std::string(kCachedDownloadTooLarge));
    if (error.write_error) co_return std::unexpected(cannot_write(error.write_error));
    if (error.ended_early && total) co_return std::unexpected("The download ended early.");
    co_return std::unexpected("Download interrupted: " + error.text_without_url());
  }
  std::uint64_t received = *written;
  if (total && received != *total) co_return std::unexpected("The download ended early.");

  auto syncing = runtime::blocking([&file] { return file.sync(); });
  auto synced = co_await std::move(syncing);
  abort.abort_point();
  if (!synced) co_return std::unexpected("Could not write the download: " + synced.error().description);
  if (*synced) co_return std::unexpected(cannot_write(*synced));
  if (int error = file.close()) co_return std::unexpected(cannot_write(error));
  if (int error = job.folder.rename(part->name, job.target_name))
    co_return std::unexpected("Could not finish the download: " + core::os_error_text(error));
  part->guard.disarm();
  reserved.disarm();
  send_download_progress(job.progress, received, total);
  co_return Transferred{std::move(job.target_name), received};
}
}  // namespace

std::expected<RemoteDownloadRequest, std::string> RemoteDownloadRequest::from_json(const core::Json& value) {
  shell::fields::RecordReader read(value);
  RemoteDownloadRequest request;
  request.url = read.text("url");
  request.headers = read.optional_pairs("headers");
  // The page leaves the name out when it has none (the same as an empty one).
  request.file_name = read.optional_text("fileName").value_or("");
  request.save = read.boolean("save");
  request.folder_id = read.optional_text("folderId");
  return read.finish(std::move(request));
}

std::expected<ReservedFile, std::string> open_unique_download_file(const FolderHandle& folder, std::string_view name) {
  auto dot = name.rfind('.');
  bool split = dot != std::string_view::npos && dot != 0;
  std::string stem(split ? name.substr(0, dot) : name);
  std::string extension(split ? name.substr(dot) : std::string_view());
  for (int i = 0; i < kNameTries; ++i) {
    std::string candidate = i == 0 ? std::string(name) : stem + " (" + std::to_string(i) + ")" + extension;
    auto created = folder.create_file(candidate, 0666);
    if (created) return ReservedFile{candidate, RemovalGuard(folder, candidate)};
    if (created.error() != EEXIST) return std::unexpected(cannot_create(created.error()));
  }
  return std::unexpected("Could not find a free file name in the chosen folder.");
}

std::expected<std::filesystem::path, std::string> download_cache_dir(const shell::App& app) {
  auto cache = app.dir(shell::AppDir::Cache);
  if (!cache) return std::unexpected("Could not resolve the app cache directory: " + cache.error());
  auto folder = *cache / "remote-downloads";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("Could not create the download cache: " + core::os_error_text(error));
  return folder;
}

namespace {
// Where a download goes, prepared before it is registered.
struct PreparedTarget {
  FolderHandle folder;
  std::string name;
  RemovalGuard reserved;
  bool cache = false;
};

// A name reserved in the download cache.
std::expected<PreparedTarget, std::string> reserve_in_cache(const std::filesystem::path& path, std::string_view name) {
  auto folder = FolderHandle::open(path);
  if (!folder) return std::unexpected(cannot_create(folder.error()));
  auto reserved = open_unique_download_file(*folder, name);
  if (!reserved) return std::unexpected(reserved.error());
  return PreparedTarget{std::move(*folder), std::move(reserved->name), std::move(reserved->guard), true};
}

// The save dialog's answer as a local path: none when the user cancelled.
std::expected<std::optional<std::filesystem::path>, std::string> pick_save_path(shell::App& app, const std::string& name) {
  shell::SaveDialog dialog;
  dialog.default_path = name;
  auto chosen = app.dialogs().save(dialog);
  if (!chosen) return std::unexpected("Could not open the save dialog: " + chosen.error());
  if (!*chosen) return std::optional<std::filesystem::path>{};
  std::string path = **chosen;
  if (core::ascii_lower(path.substr(0, 5)) == "file:") {
    auto local = core::local_path_of_file_url(path);
    if (!local) return std::unexpected("Could not resolve the save path: not a local file URL");
    path = *local;
  }
  if (core::holds_nul(path)) return std::unexpected("Could not resolve the save path: the path holds a NUL character");
  return std::optional<std::filesystem::path>(path);
}

std::expected<PreparedTarget, std::string> open_save_target(const std::filesystem::path& chosen) {
  auto name = chosen.filename().string();
  auto folder = FolderHandle::open(chosen.has_parent_path() ? chosen.parent_path() : std::filesystem::path("."));
  if (!folder) return std::unexpected(cannot_create(folder.error()));
  if (name.empty() || name == "." || name == "..") return std::unexpected(cannot_create(EISDIR));
  return PreparedTarget{std::move(*folder), std::move(name), RemovalGuard(), false};
}

}  // namespace

std::optional<DownloadClaim> claim_download_id(const RemoteDownloads& downloads, const std::string& id) {
  if (downloads.id_in_use(id)) return std::nullopt;
  auto cancelled = AbortSignal::make();
  RequestRegistry active = downloads.active;  // a handle sharing the map
  auto token = active.insert_started(id, [&] { return [cancelled] { cancelled.abort(); }; });
  if (!token) return std::nullopt;
  return DownloadClaim{RegistryGuard(active, id, *token), *token, cancelled};
}

runtime::Task<std::expected<std::optional<FinishedDownload>, std::string>> download_remote_file(
    std::shared_ptr<shell::App> app, RemoteDownloads downloads, RemoteDownloadRequest request, std::string request_id,
    std::optional<DownloadClaim> claim, shell::Channel progress) {
  auto url = Url::parse(request.url);
  if (!url) co_return std::unexpected("Invalid download URL.");
  auto headers = read_request_headers(
      request.headers,
      {.dropped = kDroppedHeaders, .admitted = kAdmittedHeaders, .refused_prefix = "Unsupported download header: "});
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  if (!headers->empty() && url->scheme() != "https")
    co_return std::unexpected("Refusing to send credentials over a non-HTTPS URL.");
  auto checking = outbound_check_task(*url);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected("URL validation failed: " + checked.error().description);
  if (!*checked) co_return std::unexpected(checked->error());
  if (!claim) co_return std::unexpected("Duplicate request ID.");
  if (claim->cancelled.aborted()) co_return std::unexpected("Download cancelled.");

  // The target: a picked folder, a file chosen in the save dialog, or the cache.
  auto name = sanitize_download_name(request.file_name);
  auto sanitized_id = sanitize_download_name(request_id);
  std::optional<std::filesystem::path> answer_path;
  std::expected<PreparedTarget, std::string> target = std::unexpected(std::string());
  if (request.folder_id) {
    auto folder = downloads.folder(*request.folder_id);
    if (!folder) co_return std::unexpected("Unknown download folder.");
    // Named and reserved once the answer's headers tell the server's name.
    auto opening = runtime::blocking([&]() -> std::expected<PreparedTarget, std::string> {
      auto handle = open_picked_folder(*folder);
      if (!handle) return std::unexpected(cannot_create(handle.error()));
      return PreparedTarget{std::move(*handle), std::string(), RemovalGuard(), false};
    });
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected("Could not create the download file: " + opened.error().description);
    target = std::move(*opened);
    answer_path = folder->path;
  } else if (request.save) {
    auto dialog = runtime::blocking([&] { return pick_save_path(*app, name); });
    auto picked = co_await std::move(dialog);
    if (!picked) co_return std::unexpected("Could not open the save dialog: " + picked.error().description);
    if (!*picked) co_return std::unexpected(std::move(picked->error()));
    if (!**picked) co_return std::nullopt;
    answer_path = ***picked;
    auto opening = runtime::blocking([&] { return open_save_target(*answer_path); });
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected("Could not create the download file: " + opened.error().description);
    target = std::move(*opened);
  } else {
    // The identifier prefixes the name; identifiers that sanitise alike still
    // get files of their own, since the name is reserved exclusively.
    auto reserving = runtime::blocking([&]() -> std::expected<PreparedTarget, std::string> {
      auto cache = download_cache_dir(*app);
      if (!cache) return std::unexpected(cache.error());
      return reserve_in_cache(*cache, sanitized_id + "-" + name);
    });
    auto reserved = co_await std::move(reserving);
    if (!reserved) co_return std::unexpected("Could not create the download file: " + reserved.error().description);
    target = std::move(*reserved);
  }
  if (!target) co_return std::unexpected(std::move(target.error()));
  bool into_cache = target->cache;
  auto cached_path = target->folder.path() / target->name;

  using Result = std::expected<Transferred, std::string>;
  DownloadJob job{std::move(*url),
                  std::move(*headers),
                  std::move(target->folder),
                  std::move(target->name),
                  std::move(sanitized_id),
                  std::move(progress),
                  std::move(target->reserved),
                  request.folder_id ? std::optional<std::string>(request.file_name) : std::nullopt,
                  into_cache ? kCachedDownloadLimit : UINT64_MAX};
  auto make = [job = std::move(job)](AbortSignal abort) mutable { return stream_download(std::move(job), abort); };
  std::optional<SpawnedTask<Result>> spawned;
  bool started = downloads.active.restart(request_id, claim->token, [&] {
    spawned = SpawnedTask<Result>::spawn(std::move(make));
    return spawned->cancel_action();
  });
  // Cancelled before the transfer started: the job is dropped with its
  // reservation.
  if (!started) co_return std::unexpected("Download cancelled.");
  auto joining = spawned->join();
  auto joined = co_await std::move(joining);
  if (!joined) {
    if (joined.error().kind == runtime::JoinError::Kind::Cancelled) co_return std::unexpected("Download cancelled.");
    co_return std::unexpected("The download task failed: " + joined.error().description);
  }
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  if (into_cache) {
    std::lock_guard lock(downloads.cached->mutex);
    downloads.cached->entries.insert_or_assign(request_id, cached_path);
  }
  claim->guard.release();
  // A picked folder's file is named by the answer.
  if (request.folder_id) answer_path = *answer_path / (*joined)->name;
  co_return FinishedDownload{answer_path, (*joined)->size};
}

std::expected<core::Bytes, std::string> take_cached_download(const RemoteDownloads& downloads,
                                                             const std::string& request_id) {
  std::filesystem::path path;
  {
    std::lock_guard lock(downloads.cached->mutex);
    auto found = downloads.cached->entries.find(request_id);
    if (found == downloads.cached->entries.end()) return std::unexpected("No cached download with that ID.");
    path = std::move(found->second);
    downloads.cached->entries.erase(found);
  }
  // Read straight into the answer: the file's bytes are held once.
  core::Bytes bytes;
  int error = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
  } else {
    core::FileDescriptor file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) error = errno;
    else if (!S_ISREG(info.st_mode)) error = EINVAL;
    else if (static_cast<std::uint64_t>(info.st_size) > kCachedDownloadLimit) error = EFBIG;
    std::size_t size = error ? 0 : static_cast<std::size_t>(info.st_size);
    bytes.resize(size);
    std::size_t at = 0;
    while (!error && at < size) {
      ssize_t got = ::read(fd, bytes.data() + at, size - at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error = errno;
      if (got <= 0) break;
      at += static_cast<std::size_t>(got);
    }
    bytes.resize(at);
  }
  ::unlink(path.c_str());  // taken once, whether or not it could be read
  if (error) return std::unexpected("Could not read the download: " + core::os_error_text(error));
  return bytes;
}

}  // namespace quillmor::net
