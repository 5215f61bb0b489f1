#pragma once
// Writes zip archives for the plugin tests byte by byte, so a test can make
// what ordinary tools refuse to: entry names with "..", link entries, one
// name twice, and entries that inflate far beyond their compressed size.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/deflate.h"

namespace quillmor::local::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  bool link = false;  // a Unix symbolic link whose target is `data`
};

class ZipFixture {
 public:
  ZipFixture& add(std::string name, std::string data) {
    entries_.push_back({std::move(name), std::move(data)});
    return *this;
  }
  ZipFixture& add(ZipEntry entry) {
    entries_.push_back(std::move(entry));
    return *this;
  }

  void write(const std::filesystem::path& path) const {
    std::string out, directory;
    for (const auto& entry : entries_) {
      auto crc = static_cast<std::uint32_t>(
          ::crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
      std::string stored = entry.deflate ? raw_deflate(entry.data) : entry.data;
      std::uint16_t method = entry.deflate ? 8 : 0;
      auto offset = static_cast<std::uint32_t>(out.size());
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, 0x0800);  // names are UTF-8
      put16(out, method);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(stored.size()));
      put32(out, static_cast<std::uint32_t>(entry.data.size()));
      put16(out, static_cast<std::uint16_t>(entry.name.size()));
      put16(out, 0);
      out += entry.name;
      out += stored;

      std::uint32_t mode = entry.link ? 0120777 : (entry.name.ends_with('/') ? 040755 : 0100644);
      put32(directory, 0x02014b50);
      put16(directory, (3 << 8) | 20);  // made on Unix
      put16(directory, 20);
      put16(directory, 0x0800);
      put16(directory, method);
      put16(directory, 0);
      put16(directory, 0x21);
      put32(directory, crc);
      put32(directory, static_cast<std::uint32_t>(stored.size()));
      put32(directory, static_cast<std::uint32_t>(entry.data.size()));
      put16(directory, static_cast<std::uint16_t>(entry.name.size()));
      put16(directory, 0);
      put16(directory, 0);
      put16(directory, 0);
      put16(directory, 0);
      put32(directory, mode << 16);
      put32(directory, offset);
      directory += entry.name;
    }
    auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
  }

 private:
  // A zlib stream without its two-byte header and four-byte checksum is the
  // raw deflate data a zip entry holds.
  static std::string raw_deflate(const std::string& data) {
    auto zlib = test_support::deflated(
        core::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), false, Z_BEST_SPEED);
    return std::string(zlib.begin() + 2, zlib.end() - 4);
  }
  static void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
  }
  static void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
  }

  std::vector<ZipEntry> entries_;
};

}  // namespace quillmor::local::testing
