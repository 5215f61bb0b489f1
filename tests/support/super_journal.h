#pragma once
// The record SQLite appends to a rollback journal of a transaction over
// several databases, naming its "super-journal"; tests append it to a
// journal to name a file of their choosing.
#include <cstdint>
#include <fstream>
#include <string>

namespace quillmor::test_support {

inline void append_big_endian(std::string& to, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) to += static_cast<char>(value >> shift & 0xff);
}

// Appends the record naming `name` to the journal at `journal` (of a
// database of 4096-byte pages).
inline void name_super_journal(const std::string& journal, const std::string& name) {
  std::string record;
  append_big_endian(record, 0x40000000 / 4096 + 1);  // the page SQLite's lock bytes take, as SQLite writes it
  record += name;
  append_big_endian(record, static_cast<std::uint32_t>(name.size()));
  std::uint32_t sum = 0;
  for (char c : name) sum += static_cast<std::uint32_t>(c);
  append_big_endian(record, sum);
  record += std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  std::ofstream(journal, std::ios::binary | std::ios::app) << record;
}

}  // namespace quillmor::test_support
