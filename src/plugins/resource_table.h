#pragma once
// Native handles the page holds by number: open files, line readers of text
// files, file watchers. "plugin:resources|close" releases one; a released
// handle's resource ends when its last user lets go.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace quillmor::plugins {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  static constexpr std::string_view type_name = "quillmor::ResourceTable";

  std::uint32_t add(std::shared_ptr<Resource> resource);
  // The resource under `rid` if it is of type T.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(rid);
    return it == resources_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  // False when no resource has that id.
  bool close(std::uint32_t rid);

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Resource>> resources_;
};

// The refusal of a handle id the table does not hold.
std::string invalid_resource(std::uint32_t rid);

// The application's table, registered on first use.
ResourceTable& resource_table(shell::App& app);

}  // namespace quillmor::plugins
