#include "core/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/open_checked.h"
#include "core/os_error.h"
#include "core/pseudo_file_system.h"

namespace quillmor::core {

std::string SmallFileFailure::text() const {
  switch (kind) {
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge: {
      auto mib = limit >> 20;
      return mib << 20 == limit ? "the file is larger than " + std::to_string(mib) + " MiB"
                                : "the file is larger than " + std::to_string(limit) + " bytes";
    }
    case Kind::Pseudo: return refusal;
    case Kind::System: break;
  }
  return os_error_text(error);
}

std::expected<std::string, SmallFileFailure> read_small_file(const std::string& path, std::size_t limit) {
  using Kind = SmallFileFailure::Kind;
  auto system = [](int error) { return std::unexpected(SmallFileFailure{Kind::System, error}); };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return system(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system(errno);
  // A folder fails as reading it would.
  if (S_ISDIR(info.st_mode)) return system(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::unexpected(SmallFileFailure{Kind::NotRegular});
  auto refusal = system_file_refusal(fd.get());
  if (!refusal) return system(refusal.error());
  if (*refusal) return std::unexpected(SmallFileFailure{.kind = Kind::Pseudo, .refusal = std::move(**refusal)});
  std::string bytes;
  std::size_t size = 0;
  // At most limit + 1 bytes: one more than allowed tells that there is more.
  while (size <= limit) {
    if (size == bytes.size()) bytes.resize(std::min(limit + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
    ssize_t got = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system(errno);
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > limit) return std::unexpected(SmallFileFailure{Kind::TooLarge, 0, limit});
  bytes.resize(size);
  return bytes;
}

}  // namespace quillmor::core
