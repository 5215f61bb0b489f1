/*
 * Writes bytes into a folder the user picked earlier, under a checked file name and an optional
 * single subfolder. remember_picked_folder stores the chosen place under a generated id.
 * folder_write_of reads that id, the file name and the subfolder from percent-encoded request
 * headers, together with the body, into a FolderWrite. write_into_folder then validates the names,
 * reopens the folder, and writes through a temporary file that is renamed into place. A folder
 * must be remembered before a write naming its id can find it.
 */
#include "net/picked_folders.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "core/atomic_write.h"
#include "core/file_url.h"
#include "core/json_writer.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/text.h"
#include "net/download_name.h"
#include "net/folder_handle.h"

// GCC 12 pairs a large coroutine frame's pooled allocation with the wrong
// delete when it inlines it (a false report, GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmor::net {

namespace {
// The most code points an escaped name may have; the byte bound is kMaxFileNameBytes.
constexpr std::size_t kMaxEscapedName = 120;
constexpr int kTemporaryTries = 10;
constexpr std::string_view kNoFolder = "The chosen folder does not exist or is no longer accessible.";

// Folder ids start at folder-1 and are never reused within a process; the atomic keeps concurrent
// picks apart.
std::atomic<std::uint64_t> g_next_folder{1};
std::atomic<std::uint64_t> g_next_temporary{0};

// The code points of valid UTF-8 text.
std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  // The sequence length comes from the lead byte alone, and continuation bytes past the end are
  // not read. For example, C3 A9 is two bytes: 0xC3 & 0x1f is 3, which shifted by six and joined
  // with 0x29 gives U+00E9.
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    int length = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    char32_t point = length == 1 ? c : length == 2 ? (c & 0x1f) : length == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < length && i + k < utf8.size(); ++k) point = (point << 6) | (utf8[i + k] & 0x3f);
    out.push_back(point);
    i += length;
  }
  return out;
}

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

// Returns what follows the last slash or backslash: "a/b\c.txt" gives "c.txt".
std::string_view last_component(std::string_view text) {
  auto separator = text.find_last_of("/\\");
  return separator == std::string_view::npos ? text : text.substr(separator + 1);
}

// Compares the part before the first dot, ASCII-uppercased, with the Windows device names:
// "con.txt" and "Com1" are reserved, while "console" and "COM0" are not. COM and LPT take one
// digit from 1 to 9, or a superscript one, two or three, each of which is two bytes in UTF-8.
bool reserved_stem(std::string_view t) {
  std::string stem(t.substr(0, t.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end()) return true;
  if (stem.size() < 4 || (!stem.starts_with("COM") && !stem.starts_with("LPT"))) return false;
  std::string_view number = std::string_view(stem).substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "\u00b9" || number == "\u00b2" || number == "\u00b3";
}

// A temporary name for the write, from the secure random source or, when
// that fails, from the process id and a counter.
std::string temporary_name() {
  std::array<unsigned char, 8> random{};
  // GRND_NONBLOCK keeps this from waiting, and a short or failed read falls back to the name built
  // from the pid and the counter.
  if (::getrandom(random.data(), random.size(), GRND_NONBLOCK) == static_cast<ssize_t>(random.size())) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : random) {
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    return ".quillmor-write-tmp-" + hex;
  }
  return ".quillmor-write-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_next_temporary++);
}

bool still_there(const FolderHandle& folder) {
  struct stat info {};
  // A link count of zero means the folder was removed while still open, which counts as gone.
  return ::fstat(folder.fd(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_nlink > 0;
}

std::string subfolder_failure(int error) {
  return "Refusing to write: could not use the subfolder: " + core::os_error_text(error);
}

// The subfolder `name` of `folder`, created when missing; an entry there that
// is not itself a folder (a link to one included) is refused.
std::expected<FolderHandle, std::string> use_subfolder(const FolderHandle& folder, const std::string& name) {
  // EEXIST means an entry is already there, and it is accepted only when it is a folder; any other
  // error refuses.
  if (int error = folder.make_child(name, 0777); error && error != EEXIST) return std::unexpected(subfolder_failure(error));
  else if (error == EEXIST) {
    auto entry = folder.entry(name);
    if (!entry) return std::unexpected(subfolder_failure(entry.error()));
    if (!S_ISDIR(entry->st_mode)) return std::unexpected(subfolder_failure(EEXIST));
  }
  // Opened without following a link, so one put there since is refused too.
  auto child = folder.open_child(name);
  if (!child) return std::unexpected(subfolder_failure(child.error()));
  return std::move(*child);
}

std::string write_failure(int error) { return "Could not write file to folder: " + core::os_error_text(error); }
}  // namespace

// A header that is absent, or that holds anything but tabs and printable ASCII, is reported as
// missing. The value is then percent-decoded and must be valid UTF-8: "caf%C3%A9" gives "café".
std::expected<std::string, std::string> read_required_header(const shell::Headers& headers, std::string_view name) {
  auto found = headers.find(std::string(name));
  bool printable = found != headers.end() && std::all_of(found->second.begin(), found->second.end(), [](unsigned char c) {
                     return c == '\t' || (c >= 32 && c <= 126);
                   });
  if (!printable) return std::unexpected("Missing " + std::string(name) + " header.");
  auto decoded = core::percent_decode(found->second);
  if (!core::is_valid_utf8(decoded)) return std::unexpected("The " + std::string(name) + " header is not valid UTF-8.");
  return decoded;
}

// Percent-encodes seven characters Windows refuses in names, and also '%' itself, so an escape
// already in the name stays apart from one added here: "a:b?.txt" becomes "a%3Ab%3F.txt".
std::string escape_file_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "%22"; break;
      case '%': out += "%25"; break;
      case '*': out += "%2A"; break;
      case ':': out += "%3A"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      case '?': out += "%3F"; break;
      case '|': out += "%7C"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<std::string, std::string> validate_file_name(std::string_view text) {
  // A bidirectional control would show the name in another order
  // ("\u202Etxt.exe" as "exe.txt"): it becomes "_", as in download names.
  const std::string shown = replace_bidi_controls(last_component(text));
  std::string_view name = shown;
  // Only the last path component counts. White space is trimmed and leading dots are dropped, so
  // "..hidden" is written as "hidden" and "..." is refused as empty.
  auto t = core::trim_white_space(name);
  t.remove_prefix(std::min(t.find_first_not_of('.'), t.size()));
  if (t.empty()) return std::unexpected("Refusing to write: file name cannot be empty.");
  auto points = code_points(t);
  for (char32_t c : points)
    if (c <= 0x1f || is_separator(c) || (c >= 0x7f && c <= 0x9f))
      return std::unexpected("Refusing to write: invalid characters in file name.");
  auto name_points = code_points(name);
  // Trailing white space is judged on the untrimmed name, so "a.txt " is refused rather than
  // trimmed.
  bool trailing_space = !name_points.empty() && core::is_white_space(name_points.back());
  // A name ending in a dot, such as "file.", is refused.
  if (reserved_stem(t) || t.back() == '.' || trailing_space)
    return std::unexpected("Refusing to write: reserved or invalid file name on Windows.");
  auto escaped = escape_file_name(t);
  // The file system counts bytes: 100 emoji are 400.
  if (code_points(escaped).size() > kMaxEscapedName || escaped.size() > kMaxFileNameBytes)
    return std::unexpected("Refusing to write: file name exceeds maximum length.");
  // The result is the trimmed, escaped name, not the text as given.
  return escaped;
}

std::expected<WrittenFile, std::string> write_into_folder(const PickedFolderPlace& picked,
                                                          std::string_view file_name,
                                                          const std::optional<std::string>& subfolder,
                                                          core::ByteView bytes) {
  // The system would read a name only up to a NUL, so no check on the whole
  // text would hold for the file it names.
  if (core::holds_nul(file_name) || (subfolder && core::holds_nul(*subfolder)))
    return std::unexpected("Refusing to write: invalid characters in file name.");
  auto n = validate_file_name(file_name);
  if (!n) return std::unexpected(n.error());
  auto folder = open_picked_folder(picked);
  if (!folder) return std::unexpected(std::string(kNoFolder));
  std::optional<FolderHandle> base;
  if (subfolder) {
    // Checked before validation, which would keep only the last component, so a path is refused
    // rather than shortened.
    if (subfolder->find_first_of("/\\") != std::string::npos)
      return std::unexpected("Refusing to write: a subfolder must be a single name.");
    // A blank subfolder gets its own message before validation would call it empty.
    if (core::trim_white_space(*subfolder).empty()) return std::unexpected("Refusing to write: a subfolder needs a name.");
    auto s = validate_file_name(*subfolder);
    if (!s) return std::unexpected(s.error());
    auto child = use_subfolder(*folder, *s);
    if (!child) return std::unexpected(child.error());
    base = std::move(*child);
  } else {
    base = std::move(*folder);
  }
  // Checked after any subfolder is opened, so the folder the file goes into is the one confirmed.
  if (!still_there(*base)) return std::unexpected(std::string(kNoFolder));
  if (n->find('/') != std::string::npos || *n == "." || *n == "..")
    return std::unexpected("Refusing to write: file name resolves outside the picked folder.");
  // A symbolic link already at the name is refused here; the rename below covers one placed later.
  if (auto existing = base->entry(*n); existing && S_ISLNK(existing->st_mode))
    return std::unexpected("Refusing to write: destination is a symlink.");

  std::optional<core::AtomicFile> file;
  // Up to ten random names are tried. Only EEXIST moves on to the next name; any other error ends
  // the write.
  for (int i = 0; i < kTemporaryTries && !file; ++i) {
    auto created = core::AtomicFile::create(base->fd(), *n, temporary_name());
    if (created) file = std::move(*created);
    else if (created.error() != EEXIST)
      return std::unexpected("Could not create temporary file in folder: " + core::os_error_text(created.error()));
  }
  if (!file) return std::unexpected("Could not allocate a unique temporary file in the chosen folder.");
  // The rename replaces whatever is at the name, a link put there since the
  // check included, and never writes through it. The file stays owner-only.
  if (int error = file->write(bytes)) return std::unexpected(write_failure(error));
  if (auto done = file->commit(0600); !done) return std::unexpected(write_failure(done.error()));
  // The reported path joins the folder's path and the escaped name, converted lossily to UTF-8,
  // along with the number of bytes written.
  return WrittenFile{core::utf8_lossy((base->path() / *n).string()), bytes.size()};
}

std::expected<std::optional<PickedFolder>, std::string> remember_picked_folder(
    const RemoteDownloads& downloads, const std::optional<std::vector<std::string>>& chosen) {
  // No choice, or an empty list, is not an error, and nothing is remembered. Only the first path
  // chosen is used.
  if (!chosen || chosen->empty()) return std::nullopt;
  std::string path = chosen->front();
  // A "file:" prefix, in any case, is turned into a local path first.
  if (core::ascii_lower(path.substr(0, 5)) == "file:") {
    auto local = core::local_path_of_file_url(path);
    if (!local) return std::unexpected("Could not resolve the folder: not a local file URL");
    path = *local;
  }
  if (core::holds_nul(path)) return std::unexpected("Could not resolve the folder: the path holds a NUL character");
  auto place = pick_folder_place(path);
  if (!place) return std::unexpected("The chosen folder does not exist.");
  std::string id = "folder-" + std::to_string(g_next_folder++);
  {
    std::lock_guard lock(downloads.folders->mutex);
    // Each call makes a fresh id, so no earlier folder is replaced.
    downloads.folders->entries.insert_or_assign(id, std::move(*place));
  }
  return PickedFolder{std::move(id), std::move(path)};
}

std::expected<FolderWrite, std::string> folder_write_of(const RemoteDownloads& downloads,
                                                        const shell::Headers& headers,
                                                        std::variant<core::Json, core::Bytes> body) {
  auto folder_id = read_required_header(headers, "x-folder-id");
  if (!folder_id) return std::unexpected(folder_id.error());
  auto file_name = read_required_header(headers, "x-file-name");
  if (!file_name) return std::unexpected(file_name.error());
  std::optional<std::string> subfolder;
  // x-subfolder is optional, but when present it must pass the same header checks as the required
  // ones.
  if (headers.contains("x-subfolder")) {
    auto read = read_required_header(headers, "x-subfolder");
    if (!read) return std::unexpected(read.error());
    subfolder = std::move(*read);
  }
  core::Bytes bytes;
  // The body is raw bytes, or JSON that must parse as a list of bytes.
  if (auto* raw = std::get_if<core::Bytes>(&body)) {
    bytes = std::move(*raw);
  } else {
    auto parsed = core::parse_byte_array_json(std::get<core::Json>(body));
    if (!parsed) return std::unexpected("write_file_to_folder expects a list of bytes.");
    bytes = std::move(*parsed);
  }
  // The names are only decoded here; validate_file_name checks them when write_into_folder runs.
  auto folder = downloads.folder(*folder_id);
  if (!folder) return std::unexpected("Unknown download folder id; call pick_download_folder first.");
  return FolderWrite{std::move(*folder), std::move(*file_name), std::move(subfolder), std::move(bytes)};
}

}  // namespace quillmor::net
