#include "local/geojson_save.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_write.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/text.h"
#include "local/local_paths.h"
#include "local/whole_file.h"

namespace quillmor::local {
namespace {

// Counts the saves of this process that reached the naming of their
// temporary file; part of the temporary name.
std::atomic<std::uint64_t> save_counter{0};

std::string refusal(std::string_view path, std::string_view reason) {
  return "Refusing to write \"" + core::repeated_value(path) + "\": " + std::string(reason);
}

std::string save_failure(int error) { return "Could not save to source file: " + core::os_error_text(error); }

bool has_geojson_suffix(std::string_view lower) {
  return (lower.ends_with(".geojson") || lower.ends_with(".json")) && !lower.ends_with(".quillmor.json");
}

bool is_network_path(std::string_view lower) {
  if (lower.starts_with("\\\\?\\") || lower.starts_with("\\\\.\\")) return lower.substr(4).starts_with("unc\\");
  return lower.starts_with("\\\\") || lower.starts_with("//");
}

// An object whose member "type" is the string `type`.
bool has_type(const core::Json& value, std::string_view type) {
  if (!value.is_object() || !value.contains("type")) return false;
  const core::Json& member = value.at("type");
  return member.is_string() && member.get_ref<const std::string&>() == type;
}

}  // namespace

bool is_feature_collection(std::string_view bytes) {
  if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto value = core::parse_json(bytes, {.reject_duplicate_members = false});
  if (!value || !has_type(*value, "FeatureCollection") || !value->contains("features")) return false;
  const core::Json& features = value->at("features");
  if (!features.is_array()) return false;
  return std::ranges::all_of(features, [](const core::Json& feature) { return has_type(feature, "Feature"); });
}

std::expected<void, std::string> write_local_geojson_file(std::string_view path, std::string_view contents) {
  if (!core::is_safe_absolute_local_path(path) || !is_posix_absolute(path) ||
      !has_geojson_suffix(core::ascii_lower(path)))
    return std::unexpected(refusal(path, "not an absolute local GeoJSON file path"));

  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(save_failure(errno));
  const std::string canonical(resolved.get());
  const auto lower = core::ascii_lower(core::utf8_lossy(canonical));
  if (is_network_path(lower)) return std::unexpected(refusal(path, "resolves to a network path"));
  if (lower.size() < 2 || !has_geojson_suffix(lower)) return std::unexpected(refusal(path, "resolves to a non-GeoJSON file"));

  // The file is judged and read through one descriptor opened without
  // waiting: a FIFO swapped in after a look at the path would block the save.
  auto current_file = open_regular_file(canonical);
  if (!current_file && current_file.error().kind == LocalReadFailure::Kind::NotRegular)
    return std::unexpected(refusal(path, "not a file"));
  if (!is_feature_collection(contents))
    return std::unexpected(std::string("Refusing to write: the edited layer is not a GeoJSON FeatureCollection"));
  if (!current_file) return std::unexpected(save_failure(current_file.error().error));

  auto current = read_regular_file(*current_file);
  if (!current) {
    if (current.error().kind == LocalReadFailure::Kind::TooLarge) return std::unexpected(refusal(path, current.error().text()));
    return std::unexpected("Could not save to source file: " + current.error().text());
  }
  std::string_view current_text(reinterpret_cast<const char*>(current->data()), current->size());
  if (!is_feature_collection(current_text))
    return std::unexpected(refusal(path, "the file is not a GeoJSON FeatureCollection"));
  const mode_t mode = current_file->info.st_mode & 07777;
  current_file->fd.close();

  const std::filesystem::path target(canonical);
  const std::string temporary = "." + target.filename().string() + ".quillmor-" + std::to_string(::getpid()) + "-" +
                                std::to_string(save_counter.fetch_add(1)) + ".tmp";
  auto file = core::AtomicFile::create(target, temporary);
  if (!file) return std::unexpected(save_failure(file.error()));
  if (int error = file->write(core::as_bytes(contents))) return std::unexpected(save_failure(error));
  if (auto done = file->commit(mode); !done) return std::unexpected(save_failure(done.error()));
  // The rename is durable only once the folder itself reaches the disk. The
  // file is replaced by now whatever happens: a folder that cannot be synced
  // is reported here, not as a failed save.
  if (int folder_error = file->folder_sync_error())
    std::fprintf(stderr, "GeoJSON save: replaced %s but could not sync its folder: %s\n", canonical.c_str(),
                 core::os_error_text(folder_error).c_str());
  return {};
}

}  // namespace quillmor::local
