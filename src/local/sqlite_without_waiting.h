#pragma once
// SQLite opens more than a database: the rollback journal, to see whether a
// crashed writer left it to be played back (even on a read-only
// connection), the WAL and shared-memory files, and folders. Once this has
// run, none of those opens waits for a FIFO's writer, and what an opened
// descriptor shows to be a FIFO or socket is refused, for every connection
// of the process.
namespace quillmor::local {

void open_sqlite_files_without_waiting();

}  // namespace quillmor::local
