/*
 * Installs the Martin executable into a cache folder under the app data folder, keyed by the
 * release tag and the archive's folder name. ensure_martin_binary serializes installations with a
 * process-wide mutex and returns an existing binary without any download. Otherwise it downloads
 * the archive, extracts the first regular file named "martin" to a temporary path, marks it 0755
 * and renames it into place, so the final path only ever appears complete. Every failure after
 * extraction starts removes the temporary file, and the returned MartinBinary's flag tells whether
 * this call installed it.
 */
#include "servers/martin_install.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_descriptor.h"
#include "core/os_error.h"
#include "servers/child_supervision.h"
#include "servers/release_locations.h"

namespace quillmor::servers {

namespace {

namespace fs = std::filesystem;

std::string archive_folder_name() {
  std::string name(kMartinArchive);
  // Removes one known suffix. For example, "name.tar.gz" becomes "name", and a name with neither
  // suffix is kept whole.
  if (name.ends_with(".tar.gz")) name.resize(name.size() - 7);
  if (name.ends_with(".zip")) name.resize(name.size() - 4);
  return name;
}

// Installations share the temporary path; one at a time.
std::mutex& install_mutex() {
  // A function-local static is constructed once, on first use, with thread-safe initialization.
  static std::mutex mutex;
  return mutex;
}

std::string archive_error(archive* reader) {
  const char* text = ::archive_error_string(reader);
  // libarchive may have no message, so a fixed text stands in.
  return text ? text : "unknown archive error";
}

// The deleter frees the reader on every return path of extract_martin_binary.
struct ArchiveDeleter {
  void operator()(archive* reader) const { ::archive_read_free(reader); }
};

bool is_martin_entry(archive_entry* entry) {
  // Only regular files match, so a directory or symlink named martin is skipped.
  if (::archive_entry_filetype(entry) != AE_IFREG) return false;
  const char* path = ::archive_entry_pathname_utf8(entry);
  // The raw pathname is used when no UTF-8 form is available.
  if (!path) path = ::archive_entry_pathname(entry);
  if (!path) return false;
  std::string_view text(path);
  auto slash = text.rfind('/');
  // Only the last path component is compared. For example, "dir/martin" matches, while
  // "dir/martin.sh" and "martin/x" do not.
  return text.substr(slash == std::string_view::npos ? 0 : slash + 1) == "martin";
}

// Writes `size` bytes at `offset`; the file between earlier data and
// `offset` stays a hole.
std::expected<void, std::string> write_at(int fd, const void* data, std::size_t size, la_int64_t offset) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    // pwrite writes at an explicit offset, so no seek is needed; a short write loops on the
    // remaining bytes.
    ssize_t wrote = ::pwrite(fd, at, size, static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::unexpected(core::os_error_text(errno));
    at += wrote;
    offset += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return {};
}

std::string too_large() { return "the executable is larger than " + std::to_string(kMartinSizeLimit >> 20) + " MiB"; }

// Copies the current entry's data into `fd` and makes it durable. A sparse
// entry's holes stay holes (nothing is allocated for them, in memory or on
// disk); an entry whose data would reach past the size limit is refused.
std::expected<void, std::string> copy_entry(archive* reader, archive_entry* entry, int fd) {
  const la_int64_t limit = static_cast<la_int64_t>(kMartinSizeLimit);
  // An entry with no stated size counts as 0, which leaves only the per-block checks below.
  la_int64_t stated = ::archive_entry_size_is_set(entry) ? ::archive_entry_size(entry) : 0;
  if (stated > limit) return std::unexpected(too_large());
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t end = 0;
  while (true) {
    int status = ::archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return std::unexpected(archive_error(reader));
    // The check is written as offset > limit - size rather than offset + size > limit, so it
    // cannot overflow. For example, a 4096-byte block at limit - 100 is refused.
    if (offset < 0 || size > static_cast<std::size_t>(limit) || offset > limit - static_cast<la_int64_t>(size))
      return std::unexpected(too_large());
    if (auto ok = write_at(fd, block, size, offset); !ok) return ok;
    // end records the furthest byte written, which is compared with the stated size after the
    // loop.
    end = std::max(end, offset + static_cast<la_int64_t>(size));
  }
  // A hole at the end of the entry still counts towards its length.
  if (stated > end && ::ftruncate(fd, static_cast<off_t>(stated)) != 0)
    return std::unexpected(core::os_error_text(errno));
  // Syncing before the rename means the installed name never refers to data that is not yet on
  // disk.
  if (int error = core::sync_fd(fd)) return std::unexpected(core::os_error_text(error));
  return {};
}

}  // namespace

fs::path martin_install_dir(const fs::path& app_data) {
  return app_data / "martin" / std::string(kMartinTag) / archive_folder_name();
}

std::expected<void, std::string> extract_martin_binary(const core::Bytes& archive_bytes, const fs::path& temporary) {
  std::unique_ptr<archive, ArchiveDeleter> reader(::archive_read_new());
  // archive_read_new returns null when allocation fails.
  if (!reader) return std::unexpected(std::string("Could not read Martin archive: out of memory"));
  ::archive_read_support_filter_gzip(reader.get());
  ::archive_read_support_format_tar(reader.get());
  // The reader reads straight from archive_bytes, which outlives it because the reader is freed
  // when this function returns.
  if (::archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    return std::unexpected("Could not read Martin archive: " + archive_error(reader.get()));
  while (true) {
    archive_entry* entry = nullptr;
    int status = ::archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return std::unexpected("Could not read Martin archive: " + archive_error(reader.get()));
    // Only the first matching entry is extracted; the function returns right after it.
    if (!is_martin_entry(entry)) continue;
    // A fresh file, never through a link someone left at the temporary path.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("Could not create Martin binary: " + core::os_error_text(errno));
    auto copied = copy_entry(reader.get(), entry, fd);
    ::close(fd);
    if (!copied) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return std::unexpected("Could not extract Martin binary: " + copied.error());
    }
    return {};
  }
  // The archive ended without any entry matching.
  return std::unexpected(std::string("Martin archive did not contain the expected executable."));
}

std::expected<void, std::string> mark_martin_executable(const fs::path& temporary) {
  struct stat info;
  if (::stat(temporary.c_str(), &info) != 0)
    return std::unexpected("Could not read Martin binary permissions: " + core::os_error_text(errno));
  // 0755 lets every user run the binary while only the owner can write to it.
  if (::chmod(temporary.c_str(), 0755) != 0)
    return std::unexpected("Could not mark Martin executable: " + core::os_error_text(errno));
  return {};
}

std::expected<void, std::string> install_martin_binary(const fs::path& temporary, const fs::path& final_path) {
  // rename replaces any file already at the final path; because both paths share a folder, the
  // binary appears there whole.
  if (::rename(temporary.c_str(), final_path.c_str()) != 0)
    return std::unexpected("Could not install Martin binary: " + core::os_error_text(errno));
  return {};
}

std::expected<MartinBinary, std::string> ensure_martin_binary(shell::App& app) {
  auto data = app_data_dir(app);
  if (!data) return std::unexpected(data.error());
  fs::path folder = martin_install_dir(*data);
  fs::path final_path = folder / "martin";
  fs::path temporary = folder / "martin.download";

  // The lock is taken before the existence check, so a second caller waits and then finds the
  // finished binary.
  std::lock_guard lock(install_mutex());
  struct stat info;
  // Existence alone counts as installed, and such a binary is reported with the fresh flag false.
  if (::stat(final_path.c_str(), &info) == 0) return MartinBinary{final_path, false};

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected("Could not create Martin cache directory: " + core::os_error_text(error));
  // A leftover temporary from an interrupted install is removed so the O_EXCL open can succeed; a
  // missing file is not an error.
  fs::remove(temporary, error);

  std::string url = release_locations(app).martin_base + "/" + std::string(kMartinTag) + "/" + std::string(kMartinArchive);
  auto archive_bytes = download_program(release_locations(app), url,
                                        {"Could not download Martin: ", "Martin download failed with status ",
                                         "Could not read Martin download: "});
  if (!archive_bytes) return std::unexpected(archive_bytes.error());
  auto installed = extract_martin_binary(*archive_bytes, temporary);
  // Each step runs only when the previous one succeeded, and the first error is kept.
  if (installed) installed = mark_martin_executable(temporary);
  if (installed) installed = install_martin_binary(temporary, final_path);
  if (!installed) {
    // chmod or rename failures leave the extracted file behind, so it is removed here as well.
    fs::remove(temporary, error);
    return std::unexpected(installed.error());
  }
  return MartinBinary{final_path, true};
}

}  // namespace quillmor::servers
