#pragma once
// Open MBTiles files, kept between calls so that a tile read neither reopens
// the file nor looks up its row scheme again while nothing changed. Every
// acquisition checks the file first: a missing file fails as it would without
// the cache, and a file replaced or rewritten since (other device, inode,
// size or times) is opened afresh. Files are opened read-only; at most
// kMaxOpenMbtilesFiles stay open, the least recently used closing first.
//
// Statements run on the blocking pool, one caller of a file at a time, and
// none may wait or run long. A file that another program holds locked fails
// at once (with kMbtilesLocked) instead of waiting for the lock. The file's
// tables may be views that compute without end, slowly or huge values: no
// text or blob of SQLite's may exceed kMaxMetadataValueBytes
// (kMaxStoredTileBytes for the tile statement), which also bounds what one
// step can cost, and a statement that runs more than kMaxStatementSteps
// steps of SQLite's virtual machine, or uses more than kMaxStatementTime of
// its thread's processor time, is stopped. Processor time, not the clock: a
// busy machine slows a statement down without making it do more.
// No file SQLite opens for a connection (the database, its journal, WAL or
// shared-memory file) may block: a FIFO under one of those names fails to
// open instead of waiting for a writer. A write-ahead log beside the file
// larger than kMaxWalBytes is refused before SQLite reads it: SQLite reads a
// log whole, in one step that no budget can stop, when it has no index of it.
#include <chrono>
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
// A step may itself take long (a view computing a large value per row), so
// time is bounded as well as steps: the processor time of the thread spent
// inside SQLite's steps of one statement, read between steps.
inline constexpr std::chrono::milliseconds kMaxStatementTime{500};

// The largest write-ahead log read: a few seconds' work at most for SQLite
// on a slow disk. A writer that commits as it goes keeps its log far smaller
// (SQLite folds it back into the file every 1,000 pages, about 4 MiB).
inline constexpr std::uint64_t kMaxWalBytes = std::uint64_t{64} << 20;

// The largest text or blob a statement may make: a metadata value, and a
// stored tile. Making one costs time in proportion to its size.
inline constexpr int kMaxMetadataValueBytes = 4 << 20;
inline constexpr int kMaxStoredTileBytes = 16 << 20;

// The whole message of a file whose write-ahead log is larger than kMaxWalBytes.
inline constexpr std::string_view kMbtilesWalTooLarge =
    "Could not open MBTiles file: the write-ahead log beside it is larger than 64 MiB";

// The whole message of any statement that met another program's lock.
inline constexpr std::string_view kMbtilesLocked = "The MBTiles file is locked by another program that is writing to it";

// One read-only connection and what was learnt from it.
class MbtilesFile {
 public:
  // "Could not open MBTiles file: {}" on failure.
  static std::expected<std::unique_ptr<MbtilesFile>, std::string> open(const std::string& path);
  ~MbtilesFile();
  MbtilesFile(const MbtilesFile&) = delete;
  MbtilesFile& operator=(const MbtilesFile&) = delete;

  sqlite3* db() const { return db_; }
  // Starts the step and time budgets of the statement about to be prepared
  // and run, and bounds the values it may make.
  void start_statement(int max_value_bytes = kMaxMetadataValueBytes);
  // Why the last statement failed: SQLite's text, or which limit it hit.
  std::string error_text() const;
  // The message of the last statement's failure: `what` followed by
  // error_text(), or kMbtilesLocked when the file was locked.
  std::string failure(std::string_view what) const;
  // sqlite3_step of a statement started with start_statement, its time counted.
  int step(sqlite3_stmt* stmt);
  // The tile statement, prepared on first use; the whole message on failure.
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
  // Whether the last statement ran out of steps or time.
  bool stopped() const { return stopped_; }
  std::uint64_t steps_ = 0;
  int max_value_bytes_ = kMaxMetadataValueBytes;
  // Processor time of the statement's thread.
  std::chrono::nanoseconds spent_{};       // in earlier steps
  std::chrono::nanoseconds step_start_{};  // when the step running began
  bool stopped_ = false;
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
  // metadata cannot be read, with kMbtilesWalTooLarge, or with the open
  // failure.
  std::expected<MbtilesLease, std::string> acquire(std::string_view path);

  ~MbtilesConnections();

 private:
  struct Entry;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;  // most recently used last
};

}  // namespace quillmor::local
