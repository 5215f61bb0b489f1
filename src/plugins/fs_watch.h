#pragma once
// A watch over files and folders (inotify): changes are gathered for a
// delay, then sent to the page's channel as one message {"kind": "create" |
// "modify" | "remove" | "rename" | "any", "paths": [...]} per delay. Every
// watch of the process is served by one inotify instance and one thread; a
// watch starts on request and stops when it is released.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugins/resource_table.h"
#include "shell/command.h"

namespace quillmor::plugins {

class FileWatch : public Resource {
 public:
  static std::expected<std::shared_ptr<FileWatch>, std::string> start(std::vector<std::filesystem::path> paths,
                                                                      bool recursive,
                                                                      std::chrono::milliseconds delay,
                                                                      shell::Channel channel);
  ~FileWatch() override;

  struct State;

 private:
  explicit FileWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillmor::plugins
