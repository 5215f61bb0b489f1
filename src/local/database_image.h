#pragma once
// A GeoPackage read as SQLite sees it. Committed rows may still be only in
// the file's write-ahead log (another program has it open, or was killed
// before it wrote them back), and a writer killed mid-transaction leaves
// pages in the file that its journal must put back: the main file's bytes
// alone are then not the database. Such a file is read through SQLite, as
// one consistent image of its committed state. SQLite only ever works on
// private copies: the user's files are read, never written, deleted or
// created, and no file that a journal names is opened.
#include <expected>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "local/whole_file.h"

namespace quillmor::local {

// The committed database whose main file is `main`, as the bytes of one
// SQLite file in rollback-journal mode, when a write-ahead log or a journal
// lies beside the file (in the folder the file itself is in, however it was
// reached; an empty one does not count); nothing when none does and the
// file's own bytes are the database. The error text tells why it could not
// be read.
std::expected<std::optional<core::Bytes>, std::string> read_database_image(const RegularFile& main);

}  // namespace quillmor::local
