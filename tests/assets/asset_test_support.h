#pragma once
// Helpers shared by the asset tests: the fixture dist folder, temporary
// folders, and tables assembled by hand for faults the packer never makes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "assets/embedded_asset_table.h"
#include "core/bytes.h"

namespace quillmor::assets::test_support {

inline std::filesystem::path fixture_dist() { return QUILLMOR_ASSETS_FIXTURE_DIST; }

inline core::Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string text_of(const core::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmor-assets-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The stored (compressed) bytes of a key of this program's (fixture) table.
inline core::Bytes fixture_stored(std::string_view key) {
  const auto* entry = embedded_asset_table().assets.find(key);
  if (entry == nullptr) throw std::runtime_error("no fixture asset " + std::string(key));
  return {entry->value.begin(), entry->value.end()};
}

// A table of the given keys and stored bytes, without digests or pages.
class HandTable {
 public:
  explicit HandTable(std::vector<std::pair<std::string, core::Bytes>> files) : files_(std::move(files)) {
    std::vector<std::vector<std::string>> sets(1);
    for (const auto& file : files_) sets[0].push_back(file.first);
    auto layouts = build_perfect_hashes(sets);
    if (!layouts) throw std::runtime_error(layouts.error());
    displacements_ = (*layouts)[0].displacements;
    for (const std::size_t i : (*layouts)[0].slot_keys) entries_.push_back({files_[i].first, files_[i].second});
    table_.assets = {(*layouts)[0].hash_key, displacements_, entries_};
  }
  HandTable(const HandTable&) = delete;
  HandTable& operator=(const HandTable&) = delete;
  const EmbeddedAssetTable& table() const { return table_; }

 private:
  std::vector<std::pair<std::string, core::Bytes>> files_;
  std::vector<DisplacementPair> displacements_;
  std::vector<StoredAsset> entries_;
  EmbeddedAssetTable table_;
};

}  // namespace quillmor::assets::test_support
