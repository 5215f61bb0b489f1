#include "local/database_image.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/local_file_limit.h"
#include "core/os_error.h"
#include "local/sqlite_without_waiting.h"
#include "local/whole_file.h"

namespace quillmor::local {
namespace {

constexpr const char* kSideFiles[] = {"-wal", "-journal"};
// Bytes 18 and 19 of a database header: its write and read format versions
// (1 rollback journal, 2 write-ahead log).
constexpr std::size_t kFormatVersions = 18;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

std::expected<Database, std::string> open_database(const std::string& path, int flags) {
  open_sqlite_files_without_waiting();
  sqlite3* raw = nullptr;
  int status = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE, nullptr);
  Database db(raw);
  if (status != SQLITE_OK) return std::unexpected(std::string(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(status)));
  // No busy timeout: a writer's lock fails the read at once rather than
  // holding the window's thread while it lasts.
  return db;
}

std::string failure_of(sqlite3* db) {
  int code = sqlite3_errcode(db);
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
    return "another program is writing to the database; try again once it has finished";
  return sqlite3_errmsg(db);
}

// Reads the schema, which makes SQLite look at the log or journal.
int touch(sqlite3* db) { return sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr); }

// The image of the open database, read in one transaction.
std::expected<core::Bytes, std::string> image_of(sqlite3* db) {
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK || touch(db) != SQLITE_OK)
    return std::unexpected(failure_of(db));
  sqlite3_int64 size = 0;
  std::unique_ptr<unsigned char, decltype(&sqlite3_free)> data(sqlite3_serialize(db, "main", &size, 0), &sqlite3_free);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (!data) return std::unexpected(std::string("the database could not be read whole"));
  core::Bytes bytes(data.get(), data.get() + size);
  // The image is one file: a reader of it must not look for a log.
  if (bytes.size() > kFormatVersions + 1) bytes[kFormatVersions] = bytes[kFormatVersions + 1] = 1;
  return bytes;
}

std::expected<void, std::string> copy_file(const std::string& from, const std::string& to) {
  auto data = read_regular_file(from);
  if (!data) return std::unexpected(data.error().text());
  core::FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(core::os_error_text(errno));
  if (int error = out.write_all(*data)) return std::unexpected(core::os_error_text(error));
  return {};
}

// A journal that a killed writer left must be played back, which a
// read-only connection cannot do and the user's file must not undergo
// here: it is played back onto a private copy of the file and journal.
std::expected<core::Bytes, std::string> played_back_image(const std::string& path) {
  std::string folder = (std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  folder += "/quillmor-database-XXXXXX";
  if (!::mkdtemp(folder.data())) return std::unexpected(core::os_error_text(errno));
  const std::string copy = folder + "/copy.db";
  auto result = [&]() -> std::expected<core::Bytes, std::string> {
    for (const char* side : {"", "-journal"})
      if (auto copied = copy_file(path + side, copy + side); !copied) return std::unexpected(copied.error());
    auto db = open_database(copy, SQLITE_OPEN_READWRITE);
    if (!db) return std::unexpected(db.error());
    if (touch(db->get()) != SQLITE_OK) return std::unexpected(failure_of(db->get()));
    return image_of(db->get());
  }();
  for (const char* side : {"", "-journal", "-wal", "-shm"}) ::unlink((copy + side).c_str());
  ::rmdir(folder.c_str());
  return result;
}

}  // namespace

bool has_database_side_files(const std::string& path) {
  for (const char* side : kSideFiles) {
    struct stat info {};
    if (::lstat((path + side).c_str(), &info) == 0 && !(S_ISREG(info.st_mode) && info.st_size == 0)) return true;
  }
  return false;
}

std::expected<core::Bytes, std::string> read_database_image(const std::string& path) {
  auto main = open_regular_file(path);
  if (!main) return std::unexpected(main.error().text());
  // The log counts too: SQLite reads all of it, and the image holds its pages.
  struct stat log {};
  const std::uint64_t size = main->size() + (::lstat((path + "-wal").c_str(), &log) == 0 ? log.st_size : 0);
  if (size > core::kMaxLocalFileBytes)
    return std::unexpected(LocalReadFailure{LocalReadFailure::Kind::TooLarge, 0, size, core::kMaxLocalFileBytes}.text());
  auto db = open_database(path, SQLITE_OPEN_READONLY);
  if (!db) return std::unexpected(db.error());
  auto image = image_of(db->get());
  if (!image && sqlite3_extended_errcode(db->get()) == SQLITE_READONLY_ROLLBACK) return played_back_image(path);
  return image;
}

}  // namespace quillmor::local
