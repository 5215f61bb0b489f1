#include "local/database_image.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "core/os_error.h"
#include "local/sqlite_without_waiting.h"

namespace quillmor::local {
namespace {

// The main file and the two side files SQLite reads beside it.
constexpr std::array<const char*, 3> kNames = {"", "-wal", "-journal"};
constexpr std::size_t kWal = 1, kJournal = 2;
// Bytes 18 and 19 of a database header: its write and read format versions
// (1 rollback journal, 2 write-ahead log).
constexpr std::size_t kFormatVersions = 18;
// A writer that changes the files while they are copied gets this many tries.
constexpr int kAttempts = 3;
constexpr const char* kBusy = "another program is writing to the database; try again once it has finished";

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

std::string failure_of(sqlite3* db) {
  int code = sqlite3_errcode(db);
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return kBusy;
  return sqlite3_errmsg(db);
}

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The one integer a statement answers first, or nothing.
std::optional<sqlite3_int64> first_integer(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(raw, 0);
}

// The path of the file an open descriptor reads, links resolved: its log
// and journal lie beside it, whatever path reached it.
std::expected<std::string, std::string> path_of(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t got = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (got < 0) return std::unexpected(core::os_error_text(errno));
  if (got == 0 || static_cast<std::size_t>(got) >= sizeof buffer || buffer[0] != '/')
    return std::unexpected(std::string("the file's folder could not be found"));
  return std::string(buffer, static_cast<std::size_t>(got));
}

// What a name shows of its file; any write or swap changes one of these
// (the times as finely as the file system keeps them).
using Stamp = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;
Stamp stamp_of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
          info.st_ctim.tv_nsec};
}
using Look = std::array<std::optional<Stamp>, kNames.size()>;
Look look_at(const std::string& path) {
  Look look;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    struct stat info {};
    if (::stat((path + kNames[i]).c_str(), &info) == 0) look[i] = stamp_of(info);
  }
  return look;
}

// A log or journal beside the database, opened as any file the page reads
// (without waiting, regular files only); nothing when it is absent or
// empty. What else lies under its name fails the read.
std::expected<std::optional<RegularFile>, std::string> open_side_file(const std::string& path) {
  auto file = open_regular_file(path);
  if (!file && file.error().kind == LocalReadFailure::Kind::System && file.error().error == ENOENT) return std::nullopt;
  if (!file) return std::unexpected("the log or journal beside the file cannot be read: " + file.error().text());
  if (file->size() == 0) return std::nullopt;
  return std::optional<RegularFile>(std::move(*file));
}

// A folder of our own that SQLite works in, removed with what it holds.
class PrivateFolder {
 public:
  static std::expected<PrivateFolder, std::string> make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmor-database-XXXXXX";
    if (!::mkdtemp(path.data())) return std::unexpected(core::os_error_text(errno));
    return PrivateFolder(std::move(path));
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    for (const char* side : {"", "-journal", "-wal", "-shm"}) ::unlink((database() + side).c_str());
    ::rmdir(path_.c_str());
  }
  std::string database() const { return path_ + "/copy.db"; }

 private:
  explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Copies the first `size` bytes of `from` (no more, should it grow) through
// a small buffer.
std::expected<void, std::string> copy_file(const RegularFile& from, std::uint64_t size, const std::string& to) {
  core::FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(core::os_error_text(errno));
  core::Bytes buffer(std::size_t{1} << 20);
  for (std::uint64_t at = 0; at < size;) {
    ssize_t got = ::pread(from.fd.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), size - at),
                          static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(core::os_error_text(errno));
    if (got == 0) break;  // it shrank: the look after the copy tells
    if (int error = out.write_all(core::ByteView(buffer.data(), static_cast<std::size_t>(got))))
      return std::unexpected(core::os_error_text(error));
    at += static_cast<std::uint64_t>(got);
  }
  return {};
}

std::uint32_t big_endian(const unsigned char* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

// A journal may end in a record naming the "super-journal" of a transaction
// over several databases. SQLite plays the journal back only while that file
// exists, and then opens and deletes it: a crafted journal could name any
// file. The record is read here as SQLite reads it and taken out of the
// private copy, so that SQLite never acts on it; whether the copy is played
// back still follows the named file's existence, looked at without opening
// it. False when the journal is not to be played back.
std::expected<bool, std::string> settle_super_journal(const std::string& journal) {
  static constexpr unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  static constexpr std::uint32_t kLongestName = 512;  // SQLite's longest path name on this system
  core::FileDescriptor fd(::open(journal.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return std::unexpected(core::os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  unsigned char tail[16];
  if (size < sizeof tail || ::pread(fd.get(), tail, sizeof tail, static_cast<off_t>(size - sizeof tail)) != sizeof tail)
    return true;
  const std::uint32_t length = big_endian(tail), sum = big_endian(tail + 4);
  if (std::memcmp(tail + 8, kMagic, sizeof kMagic) != 0 || length == 0 || length > kLongestName ||
      length > size - sizeof tail)
    return true;
  std::string name(length, '\0');
  if (::pread(fd.get(), name.data(), length, static_cast<off_t>(size - sizeof tail - length)) != length) return true;
  // SQLite sums the name's bytes as this system's `char`.
  std::uint32_t check = sum;
  for (char c : name) check -= static_cast<std::uint32_t>(c);
  name.resize(std::strlen(name.c_str()));
  if (check != 0 || name.empty()) return true;
  static constexpr unsigned char kCleared[sizeof kMagic] = {};
  if (::pwrite(fd.get(), kCleared, sizeof kCleared, static_cast<off_t>(size - sizeof kMagic)) != sizeof kCleared)
    return std::unexpected(core::os_error_text(errno));
  // SQLite's test of existence: the name leads somewhere, and not to an empty file.
  struct stat named {};
  return ::stat(name.c_str(), &named) == 0 && (!S_ISREG(named.st_mode) || named.st_size > 0);
}

// The committed state of the private copy at `path`, with its log written
// back into it, read as one file no larger than the local-read limit.
std::expected<core::Bytes, std::string> committed_image(const std::string& path) {
  open_sqlite_files_without_waiting();
  sqlite3* raw = nullptr;
  int status = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
  Database db(raw);
  if (status != SQLITE_OK) return std::unexpected(std::string(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(status)));
  // Reading the schema plays a journal back or reads the log, after which
  // the database's size is known: a log may claim any number of pages, and
  // none is written out before that size is judged.
  if (!run(db.get(), "BEGIN") || !run(db.get(), "SELECT count(*) FROM sqlite_master"))
    return std::unexpected(failure_of(db.get()));
  auto pages = first_integer(db.get(), "PRAGMA page_count");
  auto page_size = first_integer(db.get(), "PRAGMA page_size");
  run(db.get(), "COMMIT");
  if (!pages || !page_size || *pages < 0 || *page_size <= 0) return std::unexpected(failure_of(db.get()));
  const auto size = static_cast<std::uint64_t>(*pages) * static_cast<std::uint64_t>(*page_size);
  if (size > kMaxLocalFileBytes)
    return std::unexpected(LocalReadFailure{LocalReadFailure::Kind::TooLarge, 0, size, kMaxLocalFileBytes}.text());
  if (first_integer(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)").value_or(1) != 0)
    return std::unexpected(failure_of(db.get()));
  db.reset();
  auto bytes = read_regular_file(path);
  if (!bytes) return std::unexpected(bytes.error().text());
  // The image is one file: a reader of it must not look for a log.
  if (bytes->size() > kFormatVersions + 1) (*bytes)[kFormatVersions] = (*bytes)[kFormatVersions + 1] = 1;
  return std::move(*bytes);
}

struct Attempt {
  std::optional<core::Bytes> image;  // nothing: no log or journal beside the file
  bool changed = false;              // a writer changed the files while they were copied
};

// One consistent copy of the database at `path` and its side files, and
// SQLite's image of it.
std::expected<Attempt, std::string> attempt(const RegularFile& main, const std::string& path) {
  const Look before = look_at(path);
  struct stat now {};
  if (::fstat(main.fd.get(), &now) != 0) return std::unexpected(core::os_error_text(errno));
  // The name must still lead to the file opened, else its side files are another's.
  if (!before[0] || std::get<0>(*before[0]) != now.st_dev || std::get<1>(*before[0]) != now.st_ino)
    return Attempt{.image = std::nullopt, .changed = true};
  std::array<std::optional<RegularFile>, kNames.size()> sides;
  for (std::size_t i : {kWal, kJournal}) {
    auto side = open_side_file(path + kNames[i]);
    if (!side) return std::unexpected(side.error());
    sides[i] = std::move(*side);
  }
  if (!sides[kWal] && !sides[kJournal]) return Attempt{};

  // SQLite reads all of the log, and the image holds its pages.
  const auto main_size = static_cast<std::uint64_t>(now.st_size);
  const std::uint64_t size = main_size + (sides[kWal] ? sides[kWal]->size() : 0);
  for (std::uint64_t judged : {size, sides[kJournal] ? sides[kJournal]->size() : 0})
    if (judged > kMaxLocalFileBytes)
      return std::unexpected(LocalReadFailure{LocalReadFailure::Kind::TooLarge, 0, judged, kMaxLocalFileBytes}.text());

  auto folder = PrivateFolder::make();
  if (!folder) return std::unexpected(folder.error());
  const std::string copy = folder->database();
  if (auto copied = copy_file(main, main_size, copy); !copied) return std::unexpected(copied.error());
  for (std::size_t i : {kWal, kJournal})
    if (sides[i])
      if (auto copied = copy_file(*sides[i], sides[i]->size(), copy + kNames[i]); !copied)
        return std::unexpected(copied.error());
  if (sides[kJournal]) {
    auto played = settle_super_journal(copy + kNames[kJournal]);
    if (!played) return std::unexpected(played.error());
    if (!*played) ::unlink((copy + kNames[kJournal]).c_str());
  }
  if (look_at(path) != before) return Attempt{.image = std::nullopt, .changed = true};
  auto image = committed_image(copy);
  if (!image) return std::unexpected(image.error());
  return Attempt{.image = std::move(*image)};
}

}  // namespace

std::expected<std::optional<core::Bytes>, std::string> read_database_image(const RegularFile& main) {
  auto path = path_of(main.fd.get());
  if (!path) return std::unexpected(path.error());
  for (int tries = 0; tries < kAttempts; ++tries) {
    auto result = attempt(main, *path);
    if (!result) return std::unexpected(result.error());
    if (!result->changed) return std::move(result->image);
  }
  return std::unexpected(std::string(kBusy));
}

}  // namespace quillmor::local
