#pragma once
// Replacing a file's whole content so that a crash leaves either the old or
// the new content: an exclusive temporary file in the same folder, written
// whole, given its permission bits, synced (retried when interrupted),
// renamed over the target, then the folder synced. On failure, and when the
// work is abandoned, no temporary file is left behind. Errors are the
// operating system's error numbers.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/file_descriptor.h"

namespace quillmor::core {

class AtomicFile {
 public:
  // The temporary file for `name` in the open folder `folder` (held through
  // a duplicate of the descriptor, so that no link in the folder's path is
  // followed again), created exclusively with permission bits 0600.
  // `temporary` names it: a name that exists fails with EEXIST and is left
  // alone. By default it is "." + name + "." + 12 hex digits + ".tmp", and
  // another such name is tried while one exists.
  static std::expected<AtomicFile, int> create(int folder, std::string_view name,
                                               std::optional<std::string> temporary = std::nullopt);
  // The same for `target`, whose folder is opened by its path.
  static std::expected<AtomicFile, int> create(const std::filesystem::path& target,
                                               std::optional<std::string> temporary = std::nullopt);

  AtomicFile(AtomicFile&& other) noexcept = default;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  ~AtomicFile() { abandon(); }

  int fd() const { return file_.get(); }
  int write(ByteView data) const { return file_.write_all(data); }
  // The temporary file's path, for a folder opened by its path.
  std::filesystem::path temporary_path() const { return folder_path_ / temporary_; }

  // Gives the file `mode`, syncs and closes it, renames it over `name` (by
  // default the name it was made for) and syncs the folder. Once the rename
  // is done the file is in place: a folder that cannot be synced is not a
  // failure of the write but is reported by folder_sync_error().
  std::expected<void, int> commit(mode_t mode) { return commit_as(name_, mode); }
  std::expected<void, int> commit_as(std::string_view name, mode_t mode);
  int folder_sync_error() const { return folder_sync_error_; }

  // Removes the temporary file now.
  void abandon();

 private:
  AtomicFile(FileDescriptor folder, std::filesystem::path folder_path, std::string name, std::string temporary,
             FileDescriptor file);

  FileDescriptor folder_;
  std::filesystem::path folder_path_;
  std::string name_;
  std::string temporary_;  // empty once renamed or removed
  FileDescriptor file_;
  int folder_sync_error_ = 0;
};

// The permission bits a new file gets (0666 less the umask).
mode_t default_file_mode();

// The whole of `data` in place of `name` in the open folder `folder`: the
// file keeps the permission bits of the file it replaces, or gets
// default_file_mode().
std::expected<void, int> write_atomically_at(int folder, std::string_view name, ByteView data);
// The same for `target`, whose folder is opened by its path.
std::expected<void, int> write_atomically(const std::filesystem::path& target, ByteView data);

}  // namespace quillmor::core
