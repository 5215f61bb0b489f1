#include "plugins/fs_plugin.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/command_wrappers.h"
#include "core/atomic_write.h"
#include "core/json_writer.h"
#include "core/open_checked.h"
#include "core/os_error.h"
#include "core/text.h"
#include "local/whole_file.h"
#include "plugins/base_directories.h"
#include "plugins/fs_scope.h"
#include "plugins/fs_watch.h"
#include "plugins/resource_table.h"
#include "shell/json_fields.h"

namespace quillmor::plugins {

namespace {
using commands::ArgReader;
using commands::AsyncContext;
using commands::Outcome;
using core::Json;
using runtime::Task;

namespace fs = std::filesystem;

const Json kNull = nullptr;

std::unexpected<std::string> os_failure(int error) { return std::unexpected(core::os_error_text(error)); }

// The call's JSON body, or an empty object for a raw body.
Json body_of(const shell::CommandCall& call) {
  const auto* body = std::get_if<Json>(&call.body);
  return body && body->is_object() ? *body : Json::object();
}

Json options_of(const shell::CommandCall& call) {
  if (auto header = call.headers.find("options"); header != call.headers.end()) {
    auto parsed = core::parse_json(core::percent_decode(header->second));
    if (parsed && parsed->is_object()) return *parsed;
  }
  auto body = body_of(call);
  auto options = body.find("options");
  return options != body.end() && options->is_object() ? *options : Json::object();
}

bool flag(const Json& options, std::string_view name) {
  return shell::fields::member_or_none(options, name, shell::fields::boolean).value_or(false);
}

// The path argument (body or header), joined to its base folder, admitted by the scope.
std::expected<AdmittedPath, std::string> scoped_path(const shell::CommandCall& call, std::string text) {
  auto options = options_of(call);
  auto base = shell::fields::member_or_none(options, "baseDir", shell::fields::text);
  if (base && !text.starts_with('/')) {
    auto folder = base_directory(*call.webview.app, *base);
    if (!folder) return std::unexpected(folder.error());
    text = (*folder / text).string();
  }
  return admit_fs_path(*call.webview.app, call.scope_ids, text);
}

std::expected<AdmittedPath, std::string> path_argument(ArgReader& a, const shell::CommandCall& call) {
  auto text = a.text("path");
  if (a.failed()) return std::unexpected(a.failure());
  return scoped_path(call, std::move(text));
}

// Runs `body` with the admitted path on the blocking pool.
template <class Body>
void with_path(shell::CommandCall& call, std::string_view join, Body body) {
  commands::invoke_async(call, join, [body](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto path = path_argument(a, ctx.call());
    if (!path) co_return std::unexpected(path.error());
    auto options = options_of(ctx.call());
    shell::App& app = *ctx.call().webview.app;
    auto done = co_await ctx.blocking([&] {
      if constexpr (std::is_invocable_v<Body, const AdmittedPath&, const Json&, shell::App&>) return body(*path, options, app);
      else return body(*path, options);
    });
    if (!done) co_return std::unexpected(done.error());
    co_return std::move(*done);
  });
}

using local::LocalReadFailure;

// The checked file opened with no link followed and without waiting (a FIFO
// would hold a pool thread for ever, and enough of them every command run
// there), judged by its descriptor: only a regular file is taken.
std::expected<local::RegularFile, LocalReadFailure> open_regular(const AdmittedPath& path, int flags = O_RDONLY,
                                                                 mode_t mode = 0) {
  auto fd = core::open_checked(path.resolved, flags | O_NONBLOCK, path.identity, mode);
  if (!fd) return std::unexpected(LocalReadFailure{LocalReadFailure::Kind::System, fd.error()});
  return local::regular_file_of(core::FileDescriptor(*fd));
}

// The failure as the page sees it: a file refused (over the ceiling, or of
// a pseudo file system) in the words of read_local_file, anything else in
// the system's.
std::unexpected<std::string> read_failure(const AdmittedPath& path, const LocalReadFailure& failure) {
  if (failure.refused()) return std::unexpected(local::read_refusal(path.text, failure));
  return std::unexpected(failure.text());
}

// The checked file's bytes, no more than the local-file ceiling.
std::expected<core::Bytes, LocalReadFailure> read_checked(const AdmittedPath& path) {
  auto file = open_regular(path);
  if (!file) return std::unexpected(file.error());
  return local::read_regular_file(*file);
}

Outcome read_bytes(const AdmittedPath& path, const Json&) {
  auto bytes = read_checked(path);
  if (!bytes) return read_failure(path, bytes.error());
  return std::move(*bytes);
}

Outcome read_text(const AdmittedPath& path, const Json&) {
  auto bytes = read_checked(path);
  if (!bytes) return read_failure(path, bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return Json(std::move(text));
}

Json time_ms(const struct timespec& at) { return at.tv_sec * 1000 + at.tv_nsec / 1000000; }

std::unexpected<std::string> forbidden(const AdmittedPath& path) {
  return std::unexpected("forbidden path: " + path.text);
}

Outcome stat_path(const AdmittedPath& path, const Json&) {
  if (!path.identity) return os_failure(ENOENT);
  auto fd = core::open_checked(path.resolved, O_PATH, path.identity);
  if (!fd) return os_failure(fd.error());
  core::FileDescriptor file(*fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_failure(errno);
  // Whether the page's own path names a link: asked of the named entry in
  // its resolved folder.
  bool is_link = false;
  if (auto parent = core::open_parent(path.entry)) {
    struct stat link {};
    is_link = ::fstatat(parent->folder.get(), parent->name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISLNK(link.st_mode);
  }
  return Json{{"isFile", S_ISREG(info.st_mode)},
              {"isDirectory", S_ISDIR(info.st_mode)},
              {"isSymlink", is_link},
              {"size", info.st_size},
              {"mtime", time_ms(info.st_mtim)},
              {"atime", time_ms(info.st_atim)},
              {"birthtime", nullptr},
              {"readonly", (info.st_mode & 0222) == 0},
              {"mode", info.st_mode},
              {"uid", info.st_uid},
              {"gid", info.st_gid}};
}

Outcome read_dir(const AdmittedPath& path, const Json&) {
  auto fd = core::open_checked(path.resolved, O_RDONLY | O_DIRECTORY, path.identity);
  if (!fd) return os_failure(fd.error());
  DIR* listing = ::fdopendir(*fd);
  if (!listing) {
    int error = errno;
    ::close(*fd);
    return os_failure(error);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  Json entries = Json::array();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) return os_failure(errno);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {}, target {};
    bool is_link = ::fstatat(::dirfd(listing), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
    bool known = ::fstatat(::dirfd(listing), name.c_str(), &target, 0) == 0;
    entries.push_back(Json{{"name", core::utf8_lossy(name)},
                           {"isDirectory", known && S_ISDIR(target.st_mode)},
                           {"isFile", known && S_ISREG(target.st_mode)},
                           {"isSymlink", is_link}});
  }
  return entries;
}

Outcome make_dir(const AdmittedPath& path, const Json& options) {
  if (flag(options, "recursive")) {
    if (auto made = core::make_directories(path.resolved); !made) return os_failure(made.error());
    return kNull;
  }
  auto parent = core::open_parent(path.resolved);
  if (!parent) return os_failure(parent.error());
  if (::mkdirat(parent->folder.get(), parent->name.c_str(), 0777) != 0) return os_failure(errno);
  return kNull;
}

Outcome remove_path(const AdmittedPath& path, const Json& options, shell::App& app) {
  // The named entry is removed (a link itself, not what it leads to), so
  // the scope must admit that entry as well as what the path resolves to.
  if (!path.entry_admitted) return forbidden(path);
  bool recursive = flag(options, "recursive");
  // A folder that holds a denied entry (the data folder holds the saved
  // scopes and the program folders) is never removed with all it holds.
  if (recursive && app.fs_scope().forbids_below(path.resolved)) return forbidden(path);
  auto parent = core::open_parent(path.entry);
  if (!parent) return os_failure(parent.error());
  if (recursive) {
    if (auto removed = core::remove_tree(parent->folder.get(), parent->name); !removed)
      return os_failure(removed.error());
    return kNull;
  }
  if (::unlinkat(parent->folder.get(), parent->name.c_str(), 0) != 0) {
    if (errno != EISDIR || ::unlinkat(parent->folder.get(), parent->name.c_str(), AT_REMOVEDIR) != 0)
      return os_failure(errno);
  }
  return kNull;
}

// An open file the page reads or writes through its handle.
struct OpenFile : Resource {
  core::FileDescriptor fd;
};

// A text file read line by line, through a buffer of its own. A line is
// held whole before it is answered, so it is cut off past the local-file
// ceiling: a file that grows after it was opened (with no newline) would
// otherwise be read until memory ran out.
struct LineReader : Resource {
  static constexpr std::size_t kChunk = 64 << 10;

  std::mutex mutex;
  core::FileDescriptor fd;
  std::string path;  // as the page named it, for the refusal

  // The next line without its line break ("\n", "\r\n"); none at the end
  // of the file. After a line over the ceiling every call answers that.
  std::expected<std::optional<std::string>, std::string> next() {
    if (failure_) return std::unexpected(*failure_);
    for (;;) {
      if (auto newline = buffer_.find('\n', begin_ + scanned_); newline != std::string::npos) {
        std::string line = buffer_.substr(begin_, newline - begin_);
        begin_ = newline + 1;
        scanned_ = 0;
        return without_return(std::move(line));
      }
      scanned_ = buffer_.size() - begin_;
      if (scanned_ > local::kMaxLocalFileBytes) {
        std::string().swap(buffer_);
        failure_ = local::read_refusal(
            path, "a line is longer than the " + local::size_limit_text(local::kMaxLocalFileBytes) + " limit");
        return std::unexpected(*failure_);
      }
      if (at_end_) {
        if (scanned_ == 0) return std::nullopt;
        std::string line = buffer_.substr(begin_);
        begin_ = buffer_.size();
        scanned_ = 0;
        return without_return(std::move(line));
      }
      // What was answered goes before more is read; the line so far stays,
      // and never grows more than one byte past the ceiling.
      buffer_.erase(0, begin_);
      begin_ = 0;
      const std::size_t had = buffer_.size();
      const std::size_t room = std::min<std::size_t>(kChunk, local::kMaxLocalFileBytes + 1 - had);
      buffer_.resize(had + room);
      ssize_t got = ::read(fd.get(), buffer_.data() + had, room);
      int error = errno;
      buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0 && error == EINTR) continue;
      if (got < 0) return std::unexpected(core::os_error_text(error));
      if (got == 0) at_end_ = true;
    }
  }

 private:
  static std::string without_return(std::string line) {
    if (line.ends_with('\r')) line.pop_back();
    return line;
  }

  std::string buffer_;       // read from the file, not yet all answered
  std::size_t begin_ = 0;    // where the next line starts in `buffer_`
  std::size_t scanned_ = 0;  // bytes from `begin_` on known to hold no newline
  bool at_end_ = false;
  std::optional<std::string> failure_;
};

// Writes bytes (replacing the file atomically, or appending).
Outcome write_bytes(const AdmittedPath& path, const Json& options, const core::Bytes& data) {
  bool create = !options.contains("create") || flag(options, "create");
  if (flag(options, "append")) {
    auto file = open_regular(path, O_WRONLY | O_APPEND | (create ? O_CREAT : 0), 0666);
    if (!file) return std::unexpected(file.error().text());
    int error = file->fd.write_all(data);
    if (!error) error = file->fd.sync();
    if (error) return os_failure(error);
    return kNull;
  }
  auto parent = core::open_parent(path.resolved);
  if (!parent) return os_failure(parent.error());
  struct stat existing {};
  if (!create && ::fstatat(parent->folder.get(), parent->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
    return os_failure(errno);
  if (auto done = core::write_atomically_at(parent->folder.get(), parent->name, data); !done)
    return os_failure(done.error());
  return kNull;
}

// The path a write call names, as text: in its header for a raw body, else in its JSON body.
std::string write_path_text(const shell::CommandCall& call) {
  if (std::holds_alternative<core::Bytes>(call.body)) {
    auto header = call.headers.find("path");
    return header == call.headers.end() ? std::string() : core::percent_decode(header->second);
  }
  // Looked at in place: the body holds the whole file's text.
  const auto* body = std::get_if<Json>(&call.body);
  if (!body || !body->is_object()) return {};
  auto path = body->find("path");
  return path != body->end() && path->is_string() ? path->get<std::string>() : std::string();
}

// write_file / write_text_file: raw body with the path in a header, or JSON.
void write_file_command(shell::CommandCall& call, bool text) {
  // Writes of one file land in the order their calls arrived (a save sent
  // after another is never overwritten by it), and a page loaded again after
  // its process ended waits for them.
  auto turn = call.webview.app->pending_writes().turn(write_path_text(call));
  commands::invoke_async(call, "{}", [text, turn = std::move(turn)](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto& request = ctx.call();
    std::string path_text;
    core::Bytes data;
    if (const auto* raw = std::get_if<core::Bytes>(&request.body)) {
      auto header = request.headers.find("path");
      if (header == request.headers.end())
        co_return std::unexpected("invalid args `path` for command `" + request.command + "`: missing header path");
      path_text = core::percent_decode(header->second);
      data = *raw;
    } else {
      path_text = a.text("path");
      if (a.failed()) co_return commands::argument_failure(a);
      auto body = body_of(request);
      const auto& value = body["data"];
      if (text && value.is_string()) {
        auto s = value.get<std::string>();
        data.assign(s.begin(), s.end());
      } else if (auto bytes = core::parse_byte_array_json(value)) {
        data = std::move(*bytes);
      } else {
        co_return std::unexpected("invalid args `data` for command `" + request.command + "`: " + bytes.error());
      }
    }
    auto path = scoped_path(request, path_text);
    if (!path) co_return std::unexpected(path.error());
    auto options = options_of(request);
    auto done = co_await ctx.blocking([&] {
      turn.wait();
      return write_bytes(*path, options, data);
    });
    if (!done) co_return std::unexpected(done.error());
    co_return std::move(*done);
  });
}

void open_file(shell::CommandCall& call) {
  with_path(call, "{}", [](const AdmittedPath& path, const Json& options, shell::App& app) -> Outcome {
    int flags = O_CLOEXEC;
    bool read = !options.contains("read") || flag(options, "read");
    bool write = flag(options, "write") || flag(options, "append");
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (flag(options, "append")) flags |= O_APPEND;
    if (flag(options, "truncate")) flags |= O_TRUNC;
    if (flag(options, "create")) flags |= O_CREAT;
    if (flag(options, "createNew")) flags |= O_CREAT | O_EXCL;
    auto opened = open_regular(path, flags, 0666);
    if (!opened) return std::unexpected(opened.error().text());
    auto file = std::make_shared<OpenFile>();
    file->fd = std::move(opened->fd);
    return Json(resource_table(app).add(file));
  });
}

// Commands on an open handle.
void handle_command(shell::CommandCall& call, std::string_view name) {
  // The task outlives the call's command text that `name` views: keep a copy.
  commands::invoke_async(call, "{}", [name = std::string(name)](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto rid = a.u32("rid");
    if (a.failed()) co_return commands::argument_failure(a);
    auto body = body_of(ctx.call());
    auto& table = resource_table(*ctx.call().webview.app);
    if (name == "read_text_file_lines_next") {
      auto reader = table.get<LineReader>(rid);
      if (!reader) co_return std::unexpected(invalid_resource(rid));
      auto line = co_await ctx.blocking([&]() -> Outcome {
        std::lock_guard lock(reader->mutex);
        auto text = reader->next();
        if (!text) return std::unexpected(std::move(text.error()));
        if (!*text) return Json{{"line", nullptr}, {"done", true}};
        return Json{{"line", core::utf8_lossy(**text)}, {"done", false}};
      });
      if (!line) co_return std::unexpected(line.error());
      co_return std::move(*line);
    }
    auto file = table.get<OpenFile>(rid);
    if (!file) co_return std::unexpected(invalid_resource(rid));
    auto done = co_await ctx.blocking([&]() -> Outcome {
      if (name == "read") {
        auto len = body.value("len", std::uint64_t{0});
        core::Bytes data(static_cast<std::size_t>(std::min<std::uint64_t>(len, 256u << 20)));
        auto got = ::read(file->fd.get(), data.data(), data.size());
        if (got < 0) return os_failure(errno);
        data.resize(static_cast<std::size_t>(got));
        return data;
      }
      if (name == "seek") {
        auto whence = body.value("whence", 0);
        auto offset = ::lseek(file->fd.get(), body.value("offset", std::int64_t{0}),
                              whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET);
        if (offset < 0) return os_failure(errno);
        return Json(offset);
      }
      auto data = core::parse_byte_array_json(body.contains("data") ? body["data"] : Json::array());
      if (!data) return std::unexpected("invalid args `data` for command `plugin:fs|write`: " + data.error());
      auto wrote = ::write(file->fd.get(), data->data(), data->size());
      if (wrote < 0) return os_failure(errno);
      return Json(wrote);
    });
    if (!done) co_return std::unexpected(done.error());
    co_return std::move(*done);
  });
}

void watch(shell::CommandCall& call) {
  commands::invoke_async(call, "{}", [](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
    auto texts = a.text_list("paths");
    auto channel = a.channel("onEvent");
    if (a.failed()) co_return commands::argument_failure(a);
    std::vector<fs::path> paths;
    for (const auto& text : texts) {
      auto path = scoped_path(ctx.call(), text);
      if (!path) co_return std::unexpected(path.error());
      paths.push_back(path->path);
    }
    auto options = options_of(ctx.call());
    auto delay = std::chrono::milliseconds(options.value("delayMs", 0));
    auto watch = FileWatch::start(std::move(paths), flag(options, "recursive"), delay, std::move(channel));
    if (!watch) co_return std::unexpected(watch.error());
    co_return Json(resource_table(*ctx.call().webview.app).add(*watch));
  });
}

Outcome exists(const AdmittedPath& path, const Json&) {
  auto fd = core::open_checked(path.resolved, O_PATH, std::nullopt);
  if (fd) ::close(*fd);
  return Json(fd.has_value());
}

Outcome open_lines(const AdmittedPath& path, const Json&, shell::App& app) {
  auto file = open_regular(path);
  if (!file) return read_failure(path, file.error());
  // A line is no longer than its file: the ceiling bounds what one read holds.
  if (file->size() > local::kMaxLocalFileBytes)
    return read_failure(path, {LocalReadFailure::Kind::TooLarge, 0, file->size(), local::kMaxLocalFileBytes});
  auto reader = std::make_shared<LineReader>();
  reader->fd = std::move(file->fd);
  reader->path = path.text;
  return Json(resource_table(app).add(reader));
}

void unwatch(shell::CommandCall& call) {
  commands::invoke_sync(call, [app = call.webview.app](ArgReader& a) -> Outcome {
    auto rid = a.u32("rid");
    if (a.failed()) return commands::argument_failure(a);
    if (!resource_table(*app).close(rid)) return std::unexpected(invalid_resource(rid));
    return kNull;
  });
}

// A command that runs `body` on the admitted path argument.
template <auto body>
void path_command(shell::CommandCall& call) {
  with_path(call, "{}", body);
}

template <bool text>
void write_command(shell::CommandCall& call) {
  write_file_command(call, text);
}

void handle_command_of(shell::CommandCall& call) {
  handle_command(call, std::string_view(call.command).substr(std::string_view("plugin:fs|").size()));
}
}  // namespace

shell::Plugin fs_plugin() {
  return shell::Plugin{.name = "fs",
                       .setup = seed_fs_scope,
                       .commands = {
                           {"plugin:fs|read_file", path_command<read_bytes>},
                           {"plugin:fs|read_text_file", path_command<read_text>},
                           {"plugin:fs|exists", path_command<exists>},
                           {"plugin:fs|stat", path_command<stat_path>},
                           {"plugin:fs|read_dir", path_command<read_dir>},
                           {"plugin:fs|mkdir", path_command<make_dir>},
                           {"plugin:fs|remove", path_command<remove_path>},
                           {"plugin:fs|read_text_file_lines", path_command<open_lines>},
                           {"plugin:fs|open", open_file},
                           {"plugin:fs|read", handle_command_of},
                           {"plugin:fs|seek", handle_command_of},
                           {"plugin:fs|write", handle_command_of},
                           {"plugin:fs|read_text_file_lines_next", handle_command_of},
                           {"plugin:fs|write_file", write_command<false>},
                           {"plugin:fs|write_text_file", write_command<true>},
                           {"plugin:fs|watch", watch},
                           {"plugin:fs|unwatch", unwatch},
                       }};
}

}  // namespace quillmor::plugins
