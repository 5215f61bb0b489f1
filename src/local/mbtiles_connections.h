#pragma once
// Open MBTiles files, kept between calls so that a tile read neither reopens
// the file nor looks up its row scheme again while nothing changed. Every
// acquisition checks the file first: a missing file fails as it would without
// the cache, and a file replaced or rewritten since (other device, inode,
// size or times) is opened afresh. Files are opened read-only with a 5000 ms
// busy timeout; at most kMaxOpenMbtilesFiles stay open, the least recently
// used closing first.
//
// The file's tables may be views that compute without end or yield huge
// values, and every statement runs on the window's thread: no text or blob
// of SQLite's may exceed kMaxInflatedTileBytes, and a statement that runs
// more than kMaxStatementSteps steps of SQLite's virtual machine is stopped.
// No file SQLite opens for a connection (the database, its journal, WAL or
// shared-memory file) may block: a FIFO under one of those names fails to
// open instead of waiting for a writer.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quillmor::local {

inline constexpr std::size_t kMaxOpenMbtilesFiles = 16;

// About a second of SQLite's work on a slow machine; a tile or zoom-range
// query of a tile set with an index takes a few thousand, a full scan of a
// tiles table without one about four for each tile.
inline constexpr std::uint64_t kMaxStatementSteps = 20'000'000;

// One read-only connection and what was learnt from it.
class MbtilesFile {
 public:
  // "Could not open MBTiles file: {}" on failure.
  static std::expected<std::unique_ptr<MbtilesFile>, std::string> open(const std::string& path);
  ~MbtilesFile();
  MbtilesFile(const MbtilesFile&) = delete;
  MbtilesFile& operator=(const MbtilesFile&) = delete;

  sqlite3* db() const { return db_; }
  // Starts the step budget of the statement about to be prepared and run.
  void start_statement();
  // Why the last statement failed: SQLite's text, or which limit it hit.
  std::string error_text() const;
  // The tile statement, prepared on first use; SQLite's text on failure.
  std::expected<sqlite3_stmt*, std::string> tile_statement();
  // A counter that changes whenever the database changes, by this or any
  // other connection; read while a statement holds the read transaction.
  std::uint32_t data_version() const;

  // The lower-cased row scheme and the data version it was read at.
  std::optional<std::string> scheme;
  std::uint32_t scheme_version = 0;

 private:
  explicit MbtilesFile(sqlite3* db) : db_(db) {}
  static int count_steps(void* file);
  sqlite3* db_;
  sqlite3_stmt* tile_ = nullptr;
  // Whether the last statement ran out of steps.
  bool out_of_steps() const { return steps_ > kMaxStatementSteps; }
  std::uint64_t steps_ = 0;
};

// An open file reserved for one caller until the lease ends.
struct MbtilesLease {
  std::shared_ptr<void> keep;  // keeps the cache entry alive
  std::unique_lock<std::mutex> lock;
  MbtilesFile* file = nullptr;
  MbtilesFile* operator->() const { return file; }
};

class MbtilesConnections {
 public:
  // The one cache of this process.
  static MbtilesConnections& shared();

  // Fails with "The selected MBTiles file does not exist" when the file's
  // metadata cannot be read, or with the open failure.
  std::expected<MbtilesLease, std::string> acquire(std::string_view path);

  ~MbtilesConnections();

 private:
  struct Entry;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;  // most recently used last
};

}  // namespace quillmor::local
