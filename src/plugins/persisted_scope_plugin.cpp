#include "plugins/persisted_scope_plugin.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/atomic_write.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "local/whole_file.h"
#include "plugins/saved_scope.h"

namespace quillmor::plugins {

namespace {
void restore(shell::AssetScope& scope, const std::filesystem::path& file) {
  auto bytes = local::read_whole_file(file.string());
  if (!bytes) return;
  auto saved = decode_saved_scope(*bytes);
  if (!saved) return;
  // An allowed entry holding NUL was not written by this program: it is left
  // out. Forbidden entries all stay.
  for (auto& pattern : saved->allowed)
    if (!core::holds_nul(pattern)) scope.allow_pattern(std::move(pattern));
  for (auto& pattern : saved->forbidden) scope.forbid_pattern(std::move(pattern));
}

void save(const shell::AssetScope& scope, const std::filesystem::path& file) {
  // One save at a time, so that an older snapshot never lands after a newer one.
  static std::mutex saving;
  std::lock_guard lock(saving);
  auto entries = scope.runtime_entries();
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  auto written = core::write_atomically(file, encode_saved_scope({entries.allowed, entries.forbidden}));
  if (!written)
    std::fprintf(stderr, "persisted-scope: could not save %s: %s\n", file.c_str(),
                 core::os_error_text(written.error()).c_str());
}

std::expected<void, std::string> set_up(shell::App& app) {
  auto data = app.dir(shell::AppDir::Data);
  if (!data) return {};
  for (auto [scope, name] : {std::pair{&app.fs_scope(), kFsScopeFile}, std::pair{&app.asset_scope(), kAssetScopeFile}}) {
    auto file = *data / name;
    restore(*scope, file);
    scope->on_change([scope, file] { save(*scope, file); });
  }
  return {};
}
}  // namespace

shell::Plugin persisted_scope_plugin() { return shell::Plugin{.name = "persisted-scope", .setup = set_up}; }

}  // namespace quillmor::plugins
