/*
 * Reads whole files into memory within a byte limit and turns failures into LocalReadFailure
 * values and messages. read_whole_fd is the reading loop. open_regular_file opens without waiting,
 * and regular_file_of then refuses anything that is not a regular file, or that
 * core::system_file_refusal rejects. read_regular_file checks the size from fstat before reading
 * and maps the loop's EFBIG to TooLarge. read_refusal words any failure for one path.
 */
#include "local/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_descriptor.h"
#include "core/os_error.h"
#include "core/pseudo_file_system.h"
#include "core/text.h"

namespace quillmor::local {

std::expected<core::Bytes, int> read_whole_fd(int fd, std::uint64_t limit) {
  // Room for the whole file plus one byte, so a regular file ends with one
  // short read; anything that keeps growing doubles the buffer, up to one
  // byte past the limit, which tells that there is more.
  const std::uint64_t most = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::uint64_t expected = 0;
  struct stat info {};
  // The size hint comes only from a non-empty regular file. Other files start with a one-byte
  // buffer and grow.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    expected = static_cast<std::uint64_t>(info.st_size);
  // For a 10-byte file with limit 100, the buffer is 11 bytes. One read fills 10, the next returns
  // 0, and 10 bytes come back.
  core::Bytes data(static_cast<std::size_t>(std::min(expected + 1, most)));
  std::size_t size = 0;
  for (;;) {
    if (size == data.size()) {
      if (size >= most) return std::unexpected(EFBIG);
      // The buffer grows to at least 64 KiB, capped at `most`. If the 10-byte file kept growing,
      // the full 11-byte buffer would become min(65536, 101) = 101 bytes.
      data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(data.size() * 2, 65536), most)));
    }
    ssize_t got = ::read(fd, data.data() + size, data.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  // Size can exceed the limit only when it reached limit + 1, which proves the data is longer than
  // allowed.
  if (size > limit) return std::unexpected(EFBIG);
  data.resize(size);
  return data;
}

std::expected<core::Bytes, int> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // Called without a limit, read_whole_fd uses its declared default, and the descriptor is closed
  // whether or not the read succeeded.
  auto data = read_whole_fd(fd);
  ::close(fd);
  return data;
}

std::string LocalReadFailure::text() const {
  switch (kind) {
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge:
      return core::too_large_text(size, limit);
    case Kind::Pseudo: return refusal;
    case Kind::System: break;
  }
  // System failures, and any kind outside the switch, read as the errno's text.
  return core::os_error_text(error);
}

// The checks run in order: fstat (recorded in file.info), regular file, then system-file refusal.
// A failed refusal lookup is a System failure, and a refusal text makes a Pseudo failure.
std::expected<RegularFile, LocalReadFailure> regular_file_of(core::FileDescriptor fd) {
  using Kind = LocalReadFailure::Kind;
  RegularFile file{std::move(fd)};
  if (::fstat(file.fd.get(), &file.info) != 0)
    return std::unexpected(LocalReadFailure{Kind::System, errno});
  if (!S_ISREG(file.info.st_mode)) return std::unexpected(LocalReadFailure{Kind::NotRegular});
  auto refusal = core::system_file_refusal(file.fd.get());
  if (!refusal) return std::unexpected(LocalReadFailure{Kind::System, refusal.error()});
  if (*refusal) return std::unexpected(LocalReadFailure{.kind = Kind::Pseudo, .refusal = std::move(**refusal)});
  return file;
}

std::expected<RegularFile, LocalReadFailure> open_regular_file(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. regular_file_of then refuses
  // the descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(LocalReadFailure{LocalReadFailure::Kind::System, errno});
  return regular_file_of(core::FileDescriptor(fd));
}

std::expected<core::Bytes, LocalReadFailure> read_regular_file(const RegularFile& file, std::uint64_t limit) {
  using Kind = LocalReadFailure::Kind;
  // The size recorded when the file was opened is checked first, so a file already too large is
  // refused without being read.
  if (file.size() > limit) return std::unexpected(LocalReadFailure{Kind::TooLarge, 0, file.size(), limit});
  auto data = read_whole_fd(file.fd.get(), limit);
  if (data) return std::move(*data);
  // The loop stops at limit + 1 bytes, so that is the size reported, not the file's real length.
  if (data.error() == EFBIG) return std::unexpected(LocalReadFailure{Kind::TooLarge, 0, limit + 1, limit});
  return std::unexpected(LocalReadFailure{Kind::System, data.error()});
}

std::expected<core::Bytes, LocalReadFailure> read_regular_file(const std::string& path, std::uint64_t limit) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  return read_regular_file(*file, limit);
}

std::string read_refusal(std::string_view path, const LocalReadFailure& failure) {
  return read_refusal(path, failure.text());
}

std::string read_refusal(std::string_view path, std::string_view why) {
  return "Refusing to read \"" + core::repeated_value(path) + "\": " + std::string(why);
}

}  // namespace quillmor::local
