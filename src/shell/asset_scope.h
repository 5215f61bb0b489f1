#pragma once
// The scope of the local-file scheme "asset:": the local files the page may
// load by URL. It starts empty and grows at run time.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmor::shell {

class AssetScope {
 public:
  // Entries are resolved (links, "." and "..") when added; a path that does
  // not exist yet is kept as given, normalised.
  void allow_file(const std::filesystem::path& file);
  void allow_directory(const std::filesystem::path& directory, bool recursive);

  // Whether `path` may be served: an absolute path without ".." parts whose
  // resolved form is an allowed file or lies in an allowed directory.
  bool allows(std::string_view path) const;

 private:
  struct Entry {
    std::filesystem::path path;
    bool directory = false;
    bool recursive = false;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace quillmor::shell
