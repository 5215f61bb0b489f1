/*
 * Copies a user-chosen ".zip" plugin bundle into the plugins folder, under a file name made from
 * the id in its manifest. install_bundle_archive first loads the source to check it and learn the
 * id. If the source already resolves to the target, it returns at once. Otherwise it streams the
 * source into a core::AtomicFile in the plugins folder through fill_from, loads that copy, and
 * commits it under the name its own manifest gives. bundle_archive_file_name turns an id into that
 * file name.
 */
#include "local/plugin_bundle_install.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_write.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/text.h"
#include "local/plugin_bundles.h"
#include "local/limited_text.h"
#include "local/local_paths.h"
#include "local/plugin_bundle_archive.h"

namespace quillmor::local {
namespace {

namespace fs = std::filesystem;

// Every system failure of an install becomes one message, with the errno given as text by
// core::os_error_text.
std::unexpected<std::string> install_failure(int error) {
  return std::unexpected("Could not install plugin archive: " + core::os_error_text(error));
}

std::optional<std::string> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result, and the unique_ptr frees it on every return.
  // A path that does not resolve, such as a missing target, gives nullopt.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Copies the whole of `source` into `copy`.
std::expected<void, int> fill_from(core::AtomicFile& copy, int source) {
  // One 256 KiB buffer is reused for every read, so memory stays fixed whatever the archive's
  // size.
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    // A read of zero bytes is end of file, the only way the loop succeeds.
    if (got == 0) return {};
    // Only the `got` bytes just read are written. A nonzero result from write is an errno and ends
    // the copy.
    if (int error = copy.write(core::as_bytes(std::string_view(buffer.data(), static_cast<std::size_t>(got)))))
      return std::unexpected(error);
  }
}

}  // namespace

std::string bundle_archive_file_name(std::string_view id) {
  std::string stem;
  // One "_" per character: a multi-byte UTF-8 character counts once.
  for (std::size_t i = 0; i < id.size(); ++i) {
    auto byte = static_cast<unsigned char>(id[i]);
    bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                byte == '-' || byte == '.' || byte == '_';
    if (kept) stem += static_cast<char>(byte);
    else if ((byte & 0xC0) != 0x80) stem += '_';
  }
  // find_first_not_of gives npos when every character is a dot, and erase(0, npos) then empties
  // the stem. So "..x" gives "x.zip" and "..." gives "plugin.zip".
  stem.erase(0, stem.find_first_not_of('.'));
  if (stem.empty()) stem = "plugin";
  return stem + ".zip";
}

std::expected<std::string, std::string> install_bundle_archive(shell::App& app, std::string_view source_text) {
  if (!has_zip_extension(source_text)) return std::unexpected(std::string("Plugin file must be a .zip archive"));
  const std::string source(source_text);
  // A relative path would be read from the program's working folder.
  if (core::holds_nul(source) || !is_posix_absolute(source))
    return std::unexpected("Refusing to install \"" + source + "\": not an absolute local file path");
  // The source path is also the bundle's name here, so load errors name the file the user chose.
  auto checked = load_bundle_archive(source, source);
  if (!checked) return std::unexpected(checked.error());

  auto plugins = plugin_bundles_directory(app);
  if (!plugins) return std::unexpected(plugins.error());
  const fs::path target = *plugins / bundle_archive_file_name(checked->manifest.id);
  auto source_canonical = canonical_path(source);
  // Installing the file that is already installed answers its id without copying. A target that
  // does not resolve gives nullopt, which never equals a resolved source.
  if (source_canonical && source_canonical == canonical_path(target.string())) return checked->manifest.id;

  auto fd = open_for_reading(source);
  if (!fd) return install_failure(fd.error());
  FileDescriptor file(*fd);
  // A FIFO, device or folder is refused as EINVAL before any temporary file exists.
  if (!is_regular_fd(file.get())) return install_failure(EINVAL);
  // The temporary name does not end in ".zip", so a scan running meanwhile
  // never loads it.
  auto copy = core::AtomicFile::create(target);
  if (!copy) return install_failure(copy.error());
  if (auto filled = fill_from(*copy, file.get()); !filled) return install_failure(filled.error());

  // What is installed is what was validated: the copy itself is loaded, and
  // its own manifest names the target.
  auto installed = load_bundle_archive(copy->temporary_path().string(), source);
  if (!installed) return std::unexpected(installed.error());
  // The committed name comes from the copy's id, not the first load's, so the name matches the
  // bytes that are installed.
  const std::string final_name = bundle_archive_file_name(installed->manifest.id);
  if (auto renamed = copy->commit_as(final_name, 0644); !renamed) return install_failure(renamed.error());
  return installed->manifest.id;
}

}  // namespace quillmor::local
