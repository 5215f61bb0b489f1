#include "local/mbtiles_connections.h"

#include <algorithm>
#include <sqlite3.h>
#include <sys/stat.h>
#include <vector>

namespace quillmor::local {
namespace {

constexpr int kBusyTimeoutMs = 5000;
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

}  // namespace

std::expected<std::unique_ptr<MbtilesFile>, std::string> MbtilesFile::open(const std::string& path) {
  sqlite3* db = nullptr;
  int status = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE, nullptr);
  if (status != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(status);
    sqlite3_close(db);
    return std::unexpected("Could not open MBTiles file: " + text);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::unique_ptr<MbtilesFile>(new MbtilesFile(db));
}

MbtilesFile::~MbtilesFile() {
  sqlite3_finalize(tile_);
  sqlite3_close(db_);
}

std::expected<sqlite3_stmt*, std::string> MbtilesFile::tile_statement() {
  if (!tile_ && sqlite3_prepare_v2(db_, kTileSql, -1, &tile_, nullptr) != SQLITE_OK) {
    tile_ = nullptr;
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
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
