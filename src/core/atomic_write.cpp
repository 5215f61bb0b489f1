/*
 * Implements atomic replacement. create opens an exclusive temporary file next to the target
 * through a held folder descriptor, and the caller writes through fd() or write(). commit_as then
 * sets the mode, syncs, closes and renames the file within that folder before syncing the folder.
 * abandon runs on failure, on move-assignment and in the destructor, and unlinks the temporary
 * file while its name is still in temporary_. Clearing temporary_ after the rename keeps abandon
 * from unlinking that name later.
 */
#include "core/atomic_write.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/random.h"

namespace quillmor::core {

namespace {
// Applies only to generated names; a name the caller gives gets one try.
constexpr int kTries = 8;

std::expected<FileDescriptor, int> open_folder(const std::filesystem::path& target) {
  // "file.txt" has no parent path, so the working directory "." is opened.
  auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder the user may write in but not list still takes the file: only
  // its sync is then not possible.
  if (fd.get() < 0 && errno == EACCES) fd = FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  return fd;
}

// The permission bits of what is at `name`, or of a new file.
mode_t kept_mode(int folder, std::string_view name) {
  struct stat existing {};
  // Flag 0 makes fstatat follow a symlink. 07777 keeps the permission, setuid, setgid and sticky
  // bits.
  if (::fstatat(folder, std::string(name).c_str(), &existing, 0) == 0) return existing.st_mode & 07777;
  return default_file_mode();
}
}  // namespace

AtomicFile::AtomicFile(FileDescriptor folder, std::filesystem::path folder_path, std::string name,
                       std::string temporary, FileDescriptor file)
    : folder_(std::move(folder)),
      folder_path_(std::move(folder_path)),
      name_(std::move(name)),
      temporary_(std::move(temporary)),
      file_(std::move(file)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // Removes this object's own temporary file before taking the other's.
    abandon();
    folder_ = std::move(other.folder_);
    folder_path_ = std::move(other.folder_path_);
    name_ = std::move(other.name_);
    // Empties the other's name so that its destructor does not unlink the file moved in here.
    temporary_ = std::exchange(other.temporary_, {});
    file_ = std::move(other.file_);
    folder_sync_error_ = other.folder_sync_error_;
  }
  return *this;
}

std::expected<AtomicFile, int> AtomicFile::create(int folder, std::string_view name,
                                                  std::optional<std::string> temporary) {
  // The caller keeps its descriptor; a duplicate is held here.
  FileDescriptor held(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (held.get() < 0) return std::unexpected(errno);
  // Generated names are retried up to kTries times while openat fails with EEXIST.
  for (int attempt = 0; attempt < (temporary ? 1 : kTries); ++attempt) {
    std::string chosen = temporary ? *temporary : "." + std::string(name) + "." + random_hex(6) + ".tmp";
    FileDescriptor file(
        ::openat(held.get(), chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() >= 0) return AtomicFile(std::move(held), {}, std::string(name), std::move(chosen), std::move(file));
    if (errno != EEXIST) return std::unexpected(errno);
  }
  // Reached only when all eight generated names already existed.
  return std::unexpected(EEXIST);
}

std::expected<AtomicFile, int> AtomicFile::create(const std::filesystem::path& target,
                                                  std::optional<std::string> temporary) {
  auto folder = open_folder(target);
  if (!folder) return std::unexpected(folder.error());
  auto file = create(folder->get(), target.filename().string(), std::move(temporary));
  // Only the path form records folder_path_; for a descriptor, temporary_path() is just the bare
  // name.
  if (file) file->folder_path_ = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  return file;
}

std::expected<void, int> AtomicFile::commit_as(std::string_view name, mode_t mode) {
  // Fails once the file has been committed or abandoned.
  if (temporary_.empty()) return std::unexpected(EBADF);
  int error = ::fchmod(file_.get(), mode) == 0 ? 0 : errno;
  if (!error) error = file_.sync();
  // The file is closed even after an earlier error; the first error is the one kept.
  if (int closed = file_.close(); !error) error = closed;
  if (!error && ::renameat(folder_.get(), temporary_.c_str(), folder_.get(), std::string(name).c_str()) != 0)
    error = errno;
  if (error) {
    // Unlinks the temporary file on every failure, including a failed rename.
    abandon();
    return std::unexpected(error);
  }
  temporary_.clear();
  // Kept for folder_sync_error(); it does not make the commit fail.
  folder_sync_error_ = sync_fd(folder_.get());
  return {};
}

void AtomicFile::abandon() {
  file_.close();
  if (!temporary_.empty()) ::unlinkat(folder_.get(), temporary_.c_str(), 0);
  temporary_.clear();
}

mode_t default_file_mode() {
  // umask can only be read by setting it, so the old mask is restored at once. A mask of 022 gives
  // 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::expected<void, int> write_atomically_at(int folder, std::string_view name, ByteView data) {
  auto file = AtomicFile::create(folder, name);
  if (!file) return std::unexpected(file.error());
  if (int error = file->write(data)) return std::unexpected(error);
  // The mode is read from the existing target before the rename replaces it.
  return file->commit(kept_mode(folder, name));
}

std::expected<void, int> write_atomically(const std::filesystem::path& target, ByteView data) {
  auto folder = open_folder(target);
  if (!folder) return std::unexpected(folder.error());
  return write_atomically_at(folder->get(), target.filename().string(), data);
}

}  // namespace quillmor::core
