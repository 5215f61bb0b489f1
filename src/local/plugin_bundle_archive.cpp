/*
 * Loads a plugin bundle from a zip archive. The archive is opened read-only with a consistency
 * check, and its entry names are gathered; two names that fold to the same path are refused. The
 * manifest is taken from the root if it is there, otherwise from the shallowest plain folder. Its
 * folder becomes a prefix under which the manifest's entry script and optional style are read.
 * Each text entry is capped at FILE_SIZE_LIMIT_BYTES and refused when it names a folder or a Unix
 * symbolic link, and every failure returns a message rather than a partial bundle.
 */
#include "local/plugin_bundle_archive.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <sys/stat.h>

#include <zip.h>

#include "core/os_error.h"
#include "local/limited_text.h"

namespace quillmor::local {
namespace {

constexpr std::string_view kMissingManifest = "Plugin archive is missing a plugin.json";
// Names under this root folder are never taken as a nested manifest.
constexpr std::string_view kMacMetadata = "__MACOSX/";
constexpr std::string_view kNestedManifest = "/plugin.json";

// The text is copied into a std::string before zip_error_fini, because the string from
// zip_error_strerror belongs to the error it was made from.
std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Discarding closes the archive without writing anything back to it.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// The parts of an entry name with "\" read as "/" and empty and "." parts left out.
std::vector<std::string_view> name_parts(std::string_view name, std::string& folded) {
  // Backslashes are folded first so that "a\b" and "a/b" give the same parts, and "./a//b" gives
  // just "a" and "b". The views point into `folded`, so the caller must keep it alive while it
  // uses the parts.
  folded.assign(name);
  std::ranges::replace(folded, '\\', '/');
  std::vector<std::string_view> parts;
  std::string_view rest = folded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return parts;
}

// Rejoins the folded parts, so "a\.\b/" becomes "a/b"; this is the key that duplicate names are
// compared by.
std::string normalised_name(std::string_view name) {
  std::string folded, joined;
  for (auto part : name_parts(name, folded)) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// A name that stays inside the archive's root on every reader.
bool is_plain_name(std::string_view name) {
  // Refuses a name that is rooted by either separator or holds a colon anywhere, and then any ".."
  // part after folding.
  if (name.empty() || name.front() == '/' || name.front() == '\\' || name.find(':') != std::string_view::npos)
    return false;
  std::string folded;
  return std::ranges::none_of(name_parts(name, folded), [](std::string_view part) { return part == ".."; });
}

bool is_link_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  // For entries made on Unix, the upper 16 bits of the external attributes carry the file mode. If
  // the attributes cannot be read, the entry counts as not a link.
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

std::expected<std::string, std::string> read_archive_text_entry(zip_t* archive, const std::string& name,
                                                                 std::string_view label) {
  // The lookup uses the name exactly as stored, not its normalised form.
  zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  if (index < 0)
    return std::unexpected(
        bundle_text_message(BundleTextProblem::Unreadable, label, name, zip_error_strerror(zip_get_error(archive))));
  // A name ending in either separator is a folder entry, with nothing to read.
  if (name.ends_with('/') || name.ends_with('\\') || is_link_entry(archive, static_cast<zip_uint64_t>(index)))
    return std::unexpected(bundle_text_message(BundleTextProblem::NotAFile, label, name));
  Entry entry(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!entry)
    return std::unexpected(
        bundle_text_message(BundleTextProblem::Unreadable, label, name, zip_error_strerror(zip_get_error(archive))));
  // The inflated bytes are counted as they come: an entry that claims a small
  // size but inflates past the limit stops at limit + 1 bytes.
  auto text = read_text(
      [&entry](char* into, std::size_t room) -> std::expected<std::size_t, std::string> {
        zip_int64_t got = zip_fread(entry.get(), into, room);
        if (got < 0) return std::unexpected(std::string(zip_file_strerror(entry.get())));
        return static_cast<std::size_t>(got);
      },
      FILE_SIZE_LIMIT_BYTES);
  if (!text) {
    // Every read failure other than TooLarge is reported as NotUtf8.
    auto problem = text.error().failure == TextReadFailure::TooLarge ? BundleTextProblem::TooLarge
                                                                      : BundleTextProblem::NotUtf8;
    return std::unexpected(bundle_text_message(problem, label, name, text.error().detail));
  }
  return std::move(*text);
}

// The entry names in central-directory order; an archive naming one entry
// twice is refused.
std::expected<std::vector<std::string>, std::string> entry_names(zip_t* archive) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (!name) return std::unexpected("Could not read zip: " + std::string(zip_error_strerror(zip_get_error(archive))));
    auto key = normalised_name(name);
    // An empty key, from a name made only of separators and "." parts, is not checked. For
    // example, "a/b" and "a\b" share the key "a/b", so the archive is refused.
    if (!key.empty() && !seen.insert(key).second)
      return std::unexpected("Could not read zip: the archive holds more than one entry named '" + key + "'");
    // Names are kept as stored so that later exact lookups with zip_name_locate find them.
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

std::expected<std::string, std::string> locate_bundle_manifest(std::span<const std::string> entry_names) {
  // A manifest at the root wins over any nested one.
  if (std::ranges::find(entry_names, BUNDLE_MANIFEST_NAME) != entry_names.end()) return std::string(BUNDLE_MANIFEST_NAME);
  const std::string* best = nullptr;
  std::ptrdiff_t best_depth = 0;
  for (const auto& name : entry_names) {
    if (name.size() < kNestedManifest.size() || name.starts_with(kMacMetadata) || !name.ends_with(kNestedManifest) ||
        !is_plain_name(name))
      continue;
    auto depth = std::ranges::count(name, '/');
    // The fewest separators wins, so "x/plugin.json" beats "a/b/plugin.json". A tie goes to the
    // smaller name, so the choice does not depend on the order of the central directory.
    if (!best || depth < best_depth || (depth == best_depth && name < *best)) {
      best = &name;
      best_depth = depth;
    }
  }
  if (!best) return std::unexpected(std::string(kMissingManifest));
  return *best;
}

std::expected<PluginBundle, std::string> load_bundle_archive(const std::string& path, std::string name) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected("Could not open zip: " + core::os_error_text(fd.error()));
  int error = 0;
  Archive archive(zip_fdopen(*fd, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    FileDescriptor unused(*fd);  // zip_fdopen keeps the descriptor only when it succeeds
    return std::unexpected("Could not read zip: " + zip_error_text(error));
  }
  auto names = entry_names(archive.get());
  if (!names) return std::unexpected(names.error());
  auto manifest_name = locate_bundle_manifest(*names);
  if (!manifest_name) return std::unexpected(manifest_name.error());
  // Everything before the manifest's own name: its folder with the trailing slash, or empty for a
  // root manifest.
  const std::string prefix = manifest_name->substr(0, manifest_name->size() - BUNDLE_MANIFEST_NAME.size());

  auto manifest_text = read_archive_text_entry(archive.get(), *manifest_name, MANIFEST_LABEL);
  if (!manifest_text) return std::unexpected(manifest_text.error());
  auto manifest = parse_bundle_manifest(*manifest_text);
  if (!manifest) return std::unexpected("Could not parse plugin.json: " + manifest.error());
  if (auto broken = validate_bundle_manifest(*manifest)) return std::unexpected(*broken);

  PluginBundle bundle{std::move(name), std::move(*manifest), {}, std::nullopt};
  // The manifest's entry path is read relative to the manifest's folder and looked up by exact
  // name.
  auto entry = read_archive_text_entry(archive.get(), prefix + bundle.manifest.entry, ENTRY_LABEL);
  if (!entry) return std::unexpected(entry.error());
  bundle.entry_source = std::move(*entry);
  // Without a style in the manifest, style_source stays empty.
  if (bundle.manifest.style) {
    auto style = read_archive_text_entry(archive.get(), prefix + *bundle.manifest.style, STYLE_LABEL);
    if (!style) return std::unexpected(style.error());
    bundle.style_source = std::move(*style);
  }
  return bundle;
}

}  // namespace quillmor::local
