#include "local/mbtiles_connections.h"

#include "local/sqlite_without_waiting.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace quillmor::local {
namespace {

// How many virtual-machine steps lie between two looks at the budgets: about
// a row of a simple query, so that a row that is slow to compute is not
// followed by many more before the clock is read.
constexpr int kStepsPerCheck = 10;
constexpr const char* kTileSql = "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3";

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileIdentity identity_of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// The processor time this thread has used.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Whether a write-ahead log beside `path` is larger than SQLite may read.
bool wal_too_large(const std::string& path) {
  struct stat info {};
  return ::stat((path + "-wal").c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > kMaxWalBytes;
}

}  // namespace

int MbtilesFile::count_steps(void* context) {
  auto* file = static_cast<MbtilesFile*>(context);
  file->steps_ += kStepsPerCheck;
  const auto spent = file->spent_ + (thread_cpu_time() - file->step_start_);
  if (file->steps_ > kMaxStatementSteps || spent > kMaxStatementTime) file->stopped_ = true;
  return file->stopped_ ? 1 : 0;
}

void MbtilesFile::start_statement(int max_value_bytes) {
  max_value_bytes_ = max_value_bytes;
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, max_value_bytes);
  steps_ = 0;
  stopped_ = false;
  spent_ = {};
  step_start_ = thread_cpu_time();  // preparing counts too
}

int MbtilesFile::step(sqlite3_stmt* stmt) {
  step_start_ = thread_cpu_time();
  int status = sqlite3_step(stmt);
  spent_ += thread_cpu_time() - step_start_;
  return status;
}

std::string MbtilesFile::failure(std::string_view what) const {
  // A writer's lock: SQLite's "database is locked" would read as a fault
  // of the file, and after the metadata prefix, of its metadata.
  if (sqlite3_errcode(db_) == SQLITE_BUSY || sqlite3_errcode(db_) == SQLITE_LOCKED) return std::string(kMbtilesLocked);
  return std::string(what) + error_text();
}

std::string MbtilesFile::error_text() const {
  if (stopped() && sqlite3_errcode(db_) == SQLITE_INTERRUPT)
    return "the query ran too long (more than " + std::to_string(kMaxStatementTime.count()) + " ms or " +
           std::to_string(kMaxStatementSteps) + " steps)";
  // A journal that looks left behind by a writer, and one that cannot be
  // opened to tell (a FIFO), both ask for a play-back a read-only
  // connection cannot do; SQLite's own text would speak of a write.
  if (sqlite3_extended_errcode(db_) == SQLITE_READONLY_ROLLBACK)
    return "a journal beside the file is left to be played back or cannot be opened";
  if (sqlite3_errcode(db_) == SQLITE_TOOBIG)
    return "a value is larger than " + std::to_string(max_value_bytes_ >> 20) + " MiB";
  return sqlite3_errmsg(db_);
}

std::expected<std::unique_ptr<MbtilesFile>, std::string> MbtilesFile::open(const std::string& path) {
  open_sqlite_files_without_waiting();
  sqlite3* db = nullptr;
  int status = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE, nullptr);
  if (status != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(status);
    sqlite3_close(db);
    return std::unexpected("Could not open MBTiles file: " + text);
  }
  // No busy timeout: a lock held by another program fails the statement at
  // once rather than holding the window's thread while it lasts.
  std::unique_ptr<MbtilesFile> file(new MbtilesFile(db));
  sqlite3_progress_handler(db, kStepsPerCheck, &MbtilesFile::count_steps, file.get());
  return file;
}

MbtilesFile::~MbtilesFile() {
  sqlite3_finalize(tile_);
  sqlite3_close(db_);
}

std::expected<sqlite3_stmt*, std::string> MbtilesFile::tile_statement() {
  if (!tile_ && sqlite3_prepare_v2(db_, kTileSql, -1, &tile_, nullptr) != SQLITE_OK) {
    tile_ = nullptr;
    return std::unexpected(failure("Could not read MBTiles tile: "));
  }
  return tile_;
}

std::uint32_t MbtilesFile::data_version() const {
  unsigned int version = 0;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  return version;
}

struct MbtilesConnections::Entry {
  std::string path;
  FileIdentity identity;
  std::mutex mutex;
  std::unique_ptr<MbtilesFile> file;
};

MbtilesConnections& MbtilesConnections::shared() {
  static MbtilesConnections connections;
  return connections;
}

MbtilesConnections::~MbtilesConnections() = default;

std::expected<MbtilesLease, std::string> MbtilesConnections::acquire(std::string_view path) {
  std::string key(path);
  struct stat info {};
  if (::stat(key.c_str(), &info) != 0) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry->path == key; });
    return std::unexpected(std::string("The selected MBTiles file does not exist"));
  }
  // Opening a pipe or a device would block or read endlessly.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("Could not open MBTiles file: not a regular file"));
  // Looked at on every call: a log may grow while the file stays open.
  if (wal_too_large(key)) return std::unexpected(std::string(kMbtilesWalTooLarge));
  const auto identity = identity_of(info);

  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto found = std::ranges::find_if(entries_, [&](const auto& e) { return e->path == key; });
    if (found != entries_.end()) {
      entry = *found;
      entries_.erase(found);
      if (entry->identity != identity) entry.reset();  // replaced or rewritten: a fresh connection
    }
    if (!entry) {
      entry = std::make_shared<Entry>();
      entry->path = key;
      entry->identity = identity;
    }
    entries_.push_back(entry);
    if (entries_.size() > kMaxOpenMbtilesFiles) entries_.erase(entries_.begin());
  }

  std::unique_lock entry_lock(entry->mutex);
  if (!entry->file) {
    auto opened = MbtilesFile::open(key);
    if (!opened) {
      std::lock_guard lock(mutex_);
      std::erase(entries_, entry);
      return std::unexpected(std::move(opened.error()));
    }
    entry->file = std::move(*opened);
  }
  MbtilesFile* file = entry->file.get();
  return MbtilesLease{std::move(entry), std::move(entry_lock), file};
}

}  // namespace quillmor::local
