// A GeoPackage whose committed rows are still in its write-ahead log, or
// whose killed writer left a hot journal, is read as SQLite sees it.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "local/local_files.h"
#include "local/whole_file.h"
#include "local_test_support.h"

namespace quillmor::local {
namespace {

using testing::TempDir;

void run(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

sqlite3* open_rw(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  return db;
}

// 10 committed rows, written back into the file itself.
void make_base(const std::string& path, const char* journal_mode) {
  sqlite3* db = open_rw(path);
  run(db, std::string("PRAGMA journal_mode=") + journal_mode);
  run(db, "CREATE TABLE roads (id INTEGER PRIMARY KEY, name TEXT)");
  run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
          "INSERT INTO roads (name) SELECT printf('road %d', i) FROM n");
  sqlite3_close(db);
}

void add_rows(sqlite3* db, int count) {
  run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
              ") INSERT INTO roads (name) SELECT printf('%.400c %d', 'x', i) FROM n");
}

// What a reader of `bytes` alone (such as the page's SQLite) finds: the row
// count and the integrity check's answer.
std::pair<int, std::string> read_back(const core::Bytes& bytes) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), copy);
  copy[18] = copy[19] = 1;  // read as one file, whatever its header says of a log
  sqlite3_deserialize(db, "main", copy, bytes.size(), bytes.size(),
                      SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  std::pair<int, std::string> found{-1, ""};
  sqlite3_exec(db, "SELECT count(*) FROM roads", [](void* out, int, char** values, char**) {
    static_cast<std::pair<int, std::string>*>(out)->first = std::stoi(values[0]);
    return 0;
  }, &found, nullptr);
  sqlite3_exec(db, "PRAGMA integrity_check", [](void* out, int, char** values, char**) {
    static_cast<std::pair<int, std::string>*>(out)->second = values[0];
    return 0;
  }, &found, nullptr);
  sqlite3_close(db);
  return found;
}

TEST(DatabaseImage, CommittedRowsOnlyInTheLogOfAWriterThatHoldsTheFileAreRead) {
  TempDir dir;
  const auto path = dir / "roads.gpkg";
  make_base(path, "WAL");
  sqlite3* writer = open_rw(path);
  run(writer, "PRAGMA wal_autocheckpoint=0");
  add_rows(writer, 90);
  // The file's own bytes hold the first 10 rows only.
  ASSERT_EQ(read_back(*read_whole_file(path)).first, 10);

  auto bytes = read_local_file(path);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(read_back(*bytes), std::make_pair(100, std::string("ok")));
  sqlite3_close(writer);
}

TEST(DatabaseImage, AKilledWritersHotJournalIsPlayedBackOnACopyOnly) {
  TempDir dir;
  const auto path = dir / "roads.gpkg";
  make_base(path, "DELETE");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The uncommitted rows reach the file, the pages they replace the journal.
    sqlite3* writer = open_rw(path);
    sqlite3_exec(writer, "BEGIN; UPDATE roads SET name = 'uncommitted'", nullptr, nullptr, nullptr);
    add_rows(writer, 3000);
    sqlite3_db_cacheflush(writer);
    ::_exit(0);  // killed before the commit
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto before = read_whole_file(path);
  const auto journal = read_whole_file(path + "-journal");
  ASSERT_TRUE(before && journal && !journal->empty());
  ASSERT_NE(read_back(*before), std::make_pair(10, std::string("ok"))) << "the file alone holds uncommitted rows";

  auto bytes = read_local_file(path);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(read_back(*bytes), std::make_pair(10, std::string("ok")));
  // The user's file and its journal are as the writer left them.
  EXPECT_EQ(read_whole_file(path), before);
  EXPECT_EQ(read_whole_file(path + "-journal"), journal);
}

TEST(DatabaseImage, APipeUnderTheLogsNameFailsTheReadWithoutWaiting) {
  TempDir dir;
  const auto path = dir / "roads.gpkg";
  make_base(path, "WAL");
  ASSERT_EQ(::mkfifo((path + "-wal").c_str(), 0600), 0);
  auto bytes = read_local_file(path);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().starts_with("Could not read local file: ")) << bytes.error();
}

}  // namespace
}  // namespace quillmor::local
