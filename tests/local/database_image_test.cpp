// A GeoPackage whose committed rows are still in its write-ahead log, or
// whose killed writer left a hot journal, is read as SQLite sees it.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "local/local_files.h"
#include "local/whole_file.h"
#include "local_test_support.h"
#include "support/super_journal.h"

namespace quillmor::local {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using test_support::append_big_endian;
using test_support::name_super_journal;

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

// A writer of a new database at `path` with 10 rows in the file, that has
// committed 90 more only to its log.
sqlite3* open_logged(const std::string& path) {
  make_base(path, "WAL");
  sqlite3* writer = open_rw(path);
  run(writer, "PRAGMA wal_autocheckpoint=0");
  add_rows(writer, 90);
  return writer;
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
  sqlite3* writer = open_logged(path);
  // The file's own bytes hold the first 10 rows only.
  ASSERT_EQ(read_back(*read_whole_file(path)).first, 10);

  auto bytes = read_local_file(path);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(read_back(*bytes), std::make_pair(100, std::string("ok")));
  sqlite3_close(writer);
}

// 10 committed rows, and the pages of an uncommitted change in the file
// with the journal that puts them back, as a killed writer leaves them.
void make_hot_journal(const std::string& path) {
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
}

TEST(DatabaseImage, AKilledWritersHotJournalIsPlayedBackOnACopyOnly) {
  TempDir dir;
  const auto path = dir / "roads.gpkg";
  make_hot_journal(path);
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

// ---- Side files crafted to make a read act on other files ----

// Everything under `root` by name: a file's size and a hash of its bytes, a
// link's target, or what else it is.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto status = entry.symlink_status();
    std::string& what = found[fs::relative(entry.path(), root).string()];
    if (fs::is_symlink(status)) what = "link to " + fs::read_symlink(entry.path()).string();
    else if (fs::is_regular_file(status)) {
      const std::string bytes = read_file(entry.path());
      what = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
    else what = fs::is_directory(status) ? "folder" : "other";
  }
  return found;
}

// The answer of a read in short: its error, the rows and integrity of the
// image, or the size of an answer too short to be a database.
std::string described(const std::expected<core::Bytes, std::string>& answer) {
  if (!answer) return "error: " + answer.error();
  if (answer->size() < 100) return std::to_string(answer->size()) + " bytes";  // no database header
  auto [rows, integrity] = read_back(*answer);
  return std::to_string(rows) + " rows, " + integrity;
}

// `name` in `dir` with 10 rows in the file and 90 more committed only in its
// log, as a writer that still has it open leaves it; its shared-memory index
// too when `index`.
void make_logged(const fs::path& dir, const std::string& name, bool index = false) {
  TempDir scratch;
  const auto path = scratch / "roads.gpkg";
  sqlite3* writer = open_logged(path);
  fs::copy_file(path, dir / name);
  fs::copy_file(path + "-wal", dir / (name + "-wal"));
  if (index) fs::copy_file(path + "-shm", dir / (name + "-shm"));
  sqlite3_close(writer);
}

std::uint32_t word_at(const std::string& data, std::size_t at, bool big_endian) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    auto byte = static_cast<std::uint8_t>(data[at + (big_endian ? i : 3 - i)]);
    value = value << 8 | byte;
  }
  return value;
}

// Makes the last commit of a write-ahead log, and the database header in
// the log, claim `pages` pages, with every checksum made anew, as a valid
// log would.
void claim_pages(const std::string& wal, std::uint32_t pages) {
  std::string data = read_file(wal);
  const bool big = word_at(data, 0, true) & 1;
  const std::size_t page_size = word_at(data, 8, true), frame = 24 + page_size;
  std::uint32_t s1 = word_at(data, 24, true), s2 = word_at(data, 28, true);
  const std::size_t frames = (data.size() - 32) / frame;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t at = 32 + i * frame;
    std::string claim;
    append_big_endian(claim, pages);
    if (i + 1 == frames) data.replace(at + 4, 4, claim);
    // The database header's own count of pages, in each copy of page 1.
    if (word_at(data, at, true) == 1) data.replace(at + 24 + 28, 4, claim);
    auto sum = [&](std::size_t from, std::size_t size) {
      for (std::size_t w = from; w < from + size; w += 8) {
        s1 += word_at(data, w, big) + s2;
        s2 += word_at(data, w + 4, big) + s1;
      }
    };
    sum(at, 8);
    sum(at + 24, page_size);
    std::string sums;
    append_big_endian(sums, s1);
    append_big_endian(sums, s2);
    data.replace(at + 16, 8, sums);
  }
  write_file(wal, data);
}

// A crafted folder for the page's read of `data/roads.gpkg` (or of the path
// `make` answers): a hot journal naming another file as its super-journal,
// a log beside a main file that is empty, a shared-memory index under
// several forms, a log claiming more than the read's limit, the file and
// its folder reached through links. `elsewhere/` holds the user's other
// files and is the working folder.
struct SideFileCase {
  const char* name;
  std::function<std::string(const fs::path& root)> make;  // the path read
  std::function<std::string(const fs::path& root)> answer;
};

std::string roads(const fs::path& root) { return (root / "data" / "roads.gpkg").string(); }
std::string committed_rows(const fs::path&) { return "10 rows, ok"; }
std::string logged_rows(const fs::path&) { return "100 rows, ok"; }

std::function<std::string(const fs::path&)> super_journal_named(std::function<std::string(const fs::path&)> name) {
  return [name](const fs::path& root) {
    make_hot_journal(roads(root));
    name_super_journal(roads(root) + "-journal", name(root));
    return roads(root);
  };
}

std::function<std::string(const fs::path&)> logged_beside(std::string main, bool index = false) {
  return [main, index](const fs::path& root) {
    make_logged(root / "data", "roads.gpkg", index);
    write_file(roads(root), main);
    return roads(root);
  };
}

const SideFileCase kSideFileCases[] = {
    {"super_journal_absolute", super_journal_named([](const fs::path& root) { return (root / "elsewhere" / "thesis.txt").string(); }),
     committed_rows},
    {"super_journal_relative", super_journal_named([](const fs::path&) { return "thesis.txt"; }), committed_rows},
    {"super_journal_fifo", super_journal_named([](const fs::path& root) { return (root / "elsewhere" / "pipe").string(); }),
     committed_rows},
    // A transaction whose super-journal is gone was committed: the journal is not played back.
    {"super_journal_missing", super_journal_named([](const fs::path& root) { return (root / "elsewhere" / "gone").string(); }),
     [](const fs::path& root) {
       auto main = read_whole_file(roads(root));
       return main ? described(std::move(*main)) : "the file is gone";
     }},
    {"empty_main_with_log", logged_beside(""), [](const fs::path&) { return "0 bytes"; }},
    {"one_byte_main_with_log", logged_beside("x"), [](const fs::path&) { return "1 bytes"; }},
    {"log_without_index",
     [](const fs::path& root) {
       make_logged(root / "data", "roads.gpkg");
       return roads(root);
     },
     logged_rows},
    {"log_with_index",
     [](const fs::path& root) {
       make_logged(root / "data", "roads.gpkg", true);
       return roads(root);
     },
     logged_rows},
    {"index_hard_linked_to_a_text",
     [](const fs::path& root) {
       make_logged(root / "data", "roads.gpkg");
       fs::create_hard_link(root / "elsewhere" / "notes.txt", roads(root) + "-shm");
       return roads(root);
     },
     logged_rows},
    {"log_claiming_1_5_gib",
     [](const fs::path& root) {
       make_logged(root / "data", "roads.gpkg");
       claim_pages(roads(root) + "-wal", (std::uint32_t{3} << 29) / 4096);
       return roads(root);
     },
     [](const fs::path&) { return "error: Could not read local file: the file is 1610612736 bytes, more than the 1 GiB limit"; }},
    {"file_through_a_link",
     [](const fs::path& root) {
       make_logged(root / "data", "roads.gpkg");
       fs::create_directory(root / "links");
       fs::create_symlink(roads(root), root / "links" / "roads.gpkg");
       return (root / "links" / "roads.gpkg").string();
     },
     logged_rows},
    {"folder_through_a_link",
     [](const fs::path& root) {
       make_logged(root / "data", "roads.gpkg");
       fs::create_directory_symlink(root / "data", root / "linked");
       return (root / "linked" / "roads.gpkg").string();
     },
     logged_rows},
    // Refused as the same link is without a log beside it.
    {"link_to_a_system_file_with_a_log",
     [](const fs::path& root) {
       fs::create_symlink("/proc/self/environ", root / "data" / "env.gpkg");
       write_file(root / "data" / "env.gpkg-wal", std::string(4096, 'w'));
       return (root / "data" / "env.gpkg").string();
     },
     [](const fs::path& root) {
       return "error: Refusing to read \"" + (root / "data" / "env.gpkg").string() +
              "\": the file belongs to the system's proc file system, not to the user's data";
     }},
};

// Each read answers the committed database (or the refusal), leaves every
// other file's bytes and name as they were, answers in bounded time and
// takes no memory near the size a log claims.
TEST(DatabaseImage, CraftedSideFilesNeitherChangeNorOpenOtherFiles) {
  const fs::path working = fs::current_path();
  for (const auto& c : kSideFileCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "data");
    fs::create_directories(root / "elsewhere");
    write_file(root / "elsewhere" / "thesis.txt", "chapter one\n");
    std::string notes;
    for (int i = 0; i < 100; ++i) notes += "line " + std::to_string(i) + " of the notes, kept as written\n";
    write_file(root / "elsewhere" / "notes.txt", notes);
    ASSERT_EQ(::mkfifo((root / "elsewhere" / "pipe").c_str(), 0600), 0);
    fs::current_path(root / "elsewhere");
    const std::string path = c.make(root);
    const auto before = listing(root);
    const std::string expected = c.answer(root);

    std::expected<core::Bytes, std::string> answer;
    {
      testing::Watchdog watchdog(std::string("the read of ") + c.name);
      answer = read_local_file(path);
    }
    fs::current_path(working);
    EXPECT_EQ(described(answer), expected);
    EXPECT_EQ(listing(root), before);
    EXPECT_LT(testing::peak_memory(), std::uint64_t{512} << 20);
  }
}

}  // namespace
}  // namespace quillmor::local
