#pragma once
// A scope of local files: the files and folders that page code may reach
// through a facility (the local-file scheme "asset:", or the file-system
// plugin). It holds glob patterns over resolved absolute paths ("*" within
// one component, "**" at any depth): allowed entries and forbidden ones, a
// forbidden match winning. Fixed entries come from the compiled
// configuration at each launch; run-time entries (what the user picked, what
// commands allowed, what earlier runs saved) are reported to a listener so
// that they can be saved.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/glob_pattern.h"

namespace quillmor::shell {

class AssetScope {
 public:
  // Entries are resolved (links, "." and "..") when added; a path that does
  // not exist yet is kept as given, normalised. A folder entry covers the
  // folder and its direct entries, or everything below it when recursive.
  void allow_file(const std::filesystem::path& file);
  void allow_directory(const std::filesystem::path& directory, bool recursive);
  // Run-time glob patterns, as saved by an earlier run.
  void allow_pattern(std::string pattern);
  void forbid_pattern(std::string pattern);
  // Entries of the compiled configuration: never reported or saved.
  void allow_fixed(std::string pattern);
  void forbid_fixed(std::string pattern);

  // Whether `path` may be reached: an absolute path without ".." parts whose
  // resolved form an allowed entry matches and no forbidden entry does.
  bool allows(std::string_view path) const;
  // The same for a path already in resolved form (see resolve).
  bool allows_resolved(const std::string& resolved) const;
  // Whether a forbidden entry matches the resolved form of `path`.
  bool forbids(std::string_view path) const;
  // Whether a forbidden entry may match something below the resolved
  // folder `path`: removing the folder with all it holds would reach it.
  bool forbids_below(std::string_view path) const;

  // The resolved form that entries are matched against: absolute, links
  // resolved as far as the path exists. None for a relative path, one with
  // a ".." part, or one holding NUL.
  static std::optional<std::string> resolve(std::string_view path);

  struct Entries {
    std::vector<std::string> allowed;
    std::vector<std::string> forbidden;
  };
  // The run-time entries, oldest first.
  Entries runtime_entries() const;
  // Called after every change of the run-time entries (not under the lock).
  void on_change(std::function<void()> listener);

 private:
  struct Entry {
    config::GlobPattern pattern;
    bool fixed = false;
  };
  void add(std::vector<Entry>& list, std::vector<std::string> patterns, bool fixed);
  bool matches(const std::vector<Entry>& list, const std::string& resolved) const;

  mutable std::mutex mutex_;
  std::vector<Entry> allowed_;
  std::vector<Entry> forbidden_;
  std::function<void()> listener_;
};

}  // namespace quillmor::shell
