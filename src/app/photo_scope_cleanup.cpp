#include "app/photo_scope_cleanup.h"

#include <algorithm>
#include <array>

#include "core/atomic_write.h"
#include "core/text.h"
#include "local/whole_file.h"
#include "plugins/saved_scope.h"

namespace quillmor::app {

namespace {
constexpr std::array<std::string_view, 6> kImageSuffixes = {".jpg", ".jpeg", ".png", ".webp", ".heic", ".heif"};

bool names_an_image(const std::string& entry) {
  return std::ranges::any_of(kImageSuffixes, [&](auto suffix) { return core::ends_with_ascii_ci(entry, suffix); });
}
}  // namespace

std::expected<void, std::string> cleanup_photo_scope(shell::App& app) {
  auto data = app.dir(shell::AppDir::Data);
  if (!data) return {};
  for (auto name : {plugins::kFsScopeFile, plugins::kAssetScopeFile}) {
    auto file = *data / name;
    auto bytes = local::read_whole_file(file.string());
    if (!bytes) continue;
    auto saved = plugins::decode_saved_scope(*bytes);
    if (!saved) continue;
    auto removed = std::erase_if(saved->allowed, names_an_image);
    if (removed == 0) continue;
    // Replaced through a synced temporary file: a crash mid-write must not
    // lose every saved scope. A failed write is left for the next start.
    (void)core::write_atomically(file, plugins::encode_saved_scope(*saved));
  }
  return {};
}

}  // namespace quillmor::app
