#pragma once
// A GeoPackage read as SQLite sees it. Committed rows may still be only in
// the file's write-ahead log (another program has it open, or was killed
// before it wrote them back), and a writer killed mid-transaction leaves
// pages in the file that its journal must put back: the main file's bytes
// alone are then not the database. Such a file is read through SQLite, as
// one consistent image of its committed state; the user's files are never
// written.
#include <expected>
#include <string>

#include "core/bytes.h"

namespace quillmor::local {

// Whether a write-ahead log or a journal lies beside the database `path`
// (anything under those names but an empty regular file counts).
bool has_database_side_files(const std::string& path);

// The committed database at `path` as the bytes of one SQLite file in
// rollback-journal mode; the error text tells why it could not be read.
std::expected<core::Bytes, std::string> read_database_image(const std::string& path);

}  // namespace quillmor::local
