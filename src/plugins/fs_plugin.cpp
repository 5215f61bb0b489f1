#include "plugins/fs_plugin.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/command_wrappers.h"
#include "core/json_writer.h"
#include "core/os_error.h"
#include "core/text.h"
#include "local/whole_file.h"
#include "plugins/atomic_write.h"
#include "plugins/base_directories.h"
#include "plugins/fs_scope.h"
#include "plugins/fs_watch.h"
#include "plugins/resource_table.h"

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

bool flag(const Json& options, const char* name) {
  auto it = options.find(name);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// The path argument (body or header), joined to its base folder, admitted by the scope.
std::expected<AdmittedPath, std::string> scoped_path(const shell::CommandCall& call, std::string text) {
  auto options = options_of(call);
  if (auto base = options.find("baseDir"); base != options.end() && base->is_string() && !text.starts_with('/')) {
    auto folder = base_directory(*call.webview.app, base->get<std::string>());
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

// The checked file's bytes: the resolved path opened with no link followed.
std::expected<core::Bytes, int> read_checked(const AdmittedPath& path) {
  auto fd = core::open_checked(path.resolved, O_RDONLY, path.identity);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = local::read_whole_fd(*fd);
  ::close(*fd);
  return bytes;
}

Outcome read_bytes(const AdmittedPath& path, const Json&) {
  auto bytes = read_checked(path);
  if (!bytes) return os_failure(bytes.error());
  return std::move(*bytes);
}

Outcome read_text(const AdmittedPath& path, const Json&) {
  auto bytes = read_checked(path);
  if (!bytes) return os_failure(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return Json(std::move(text));
}

Json time_ms(const struct timespec& at) { return at.tv_sec * 1000 + at.tv_nsec / 1000000; }

Outcome stat_path(const fs::path& path, const Json&) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return os_failure(errno);
  struct stat link {};
  bool is_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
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

Outcome read_dir(const fs::path& path, const Json&) {
  std::error_code error;
  Json entries = Json::array();
  for (auto it = fs::directory_iterator(path, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    entries.push_back(Json{{"name", core::utf8_lossy(it->path().filename().string())},
                           {"isDirectory", it->is_directory(ignored)},
                           {"isFile", it->is_regular_file(ignored)},
                           {"isSymlink", it->is_symlink(ignored)}});
  }
  if (error) return os_failure(error.value());
  return entries;
}

Outcome make_dir(const fs::path& path, const Json& options) {
  std::error_code error;
  if (flag(options, "recursive")) fs::create_directories(path, error);
  else if (::mkdir(path.c_str(), 0777) != 0) return os_failure(errno);
  if (error) return os_failure(error.value());
  return kNull;
}

Outcome remove_path(const fs::path& path, const Json& options, shell::App& app) {
  std::error_code error;
  // A folder that holds a denied entry (the data folder holds the saved
  // scopes and the program folders) is never removed with all it holds.
  if (flag(options, "recursive") && app.fs_scope().forbids_below(path.string()))
    return std::unexpected("forbidden path: " + path.string());
  if (flag(options, "recursive")) fs::remove_all(path, error);
  else if (::remove(path.c_str()) != 0) return os_failure(errno);
  if (error) return os_failure(error.value());
  return kNull;
}

// An open file the page reads or writes through its handle.
struct OpenFile : Resource {
  int fd = -1;
  ~OpenFile() override {
    if (fd >= 0) ::close(fd);
  }
};

// A text file read line by line.
struct LineReader : Resource {
  std::mutex mutex;
  std::ifstream in;
};

// Writes bytes (replacing the file atomically, or appending).
Outcome write_bytes(const fs::path& path, const Json& options, const core::Bytes& data) {
  bool create = !options.contains("create") || flag(options, "create");
  std::error_code error;
  if (!create && !fs::exists(path, error)) return os_failure(ENOENT);
  if (flag(options, "append")) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0) return os_failure(errno);
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    if (!ok) return os_failure(saved);
    return kNull;
  }
  if (auto done = write_atomically(path, data); !done) return os_failure(done.error());
  return kNull;
}

// write_file / write_text_file: raw body with the path in a header, or JSON.
void write_file_command(shell::CommandCall& call, bool text) {
  commands::invoke_async(call, "{}", [text](ArgReader& a, AsyncContext& ctx) -> Task<Outcome> {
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
    auto done = co_await ctx.blocking([&] { return write_bytes(*path, options, data); });
    if (!done) co_return std::unexpected(done.error());
    co_return std::move(*done);
  });
}

void open_file(shell::CommandCall& call) {
  with_path(call, "{}", [](const fs::path& path, const Json& options, shell::App& app) -> Outcome {
    int flags = O_CLOEXEC;
    bool read = !options.contains("read") || flag(options, "read");
    bool write = flag(options, "write") || flag(options, "append");
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (flag(options, "append")) flags |= O_APPEND;
    if (flag(options, "truncate")) flags |= O_TRUNC;
    if (flag(options, "create")) flags |= O_CREAT;
    if (flag(options, "createNew")) flags |= O_CREAT | O_EXCL;
    auto file = std::make_shared<OpenFile>();
    file->fd = ::open(path.c_str(), flags, 0666);
    if (file->fd < 0) return os_failure(errno);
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
        std::string text;
        if (!std::getline(reader->in, text)) return Json{{"line", nullptr}, {"done", true}};
        if (text.ends_with('\r')) text.pop_back();
        return Json{{"line", core::utf8_lossy(text)}, {"done", false}};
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
        auto got = ::read(file->fd, data.data(), data.size());
        if (got < 0) return os_failure(errno);
        data.resize(static_cast<std::size_t>(got));
        return data;
      }
      if (name == "seek") {
        auto whence = body.value("whence", 0);
        auto offset = ::lseek(file->fd, body.value("offset", std::int64_t{0}),
                              whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET);
        if (offset < 0) return os_failure(errno);
        return Json(offset);
      }
      auto data = core::parse_byte_array_json(body.contains("data") ? body["data"] : Json::array());
      if (!data) return std::unexpected("invalid args `data` for command `plugin:fs|write`: " + data.error());
      auto wrote = ::write(file->fd, data->data(), data->size());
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
      paths.push_back(*path);
    }
    auto options = options_of(ctx.call());
    auto delay = std::chrono::milliseconds(options.value("delayMs", 0));
    auto watch = FileWatch::start(std::move(paths), flag(options, "recursive"), delay, std::move(channel));
    if (!watch) co_return std::unexpected(watch.error());
    co_return Json(resource_table(*ctx.call().webview.app).add(*watch));
  });
}

Outcome exists(const fs::path& path, const Json&) { return Json(::access(path.c_str(), F_OK) == 0); }

Outcome open_lines(const fs::path& path, const Json&, shell::App& app) {
  auto reader = std::make_shared<LineReader>();
  reader->in.open(path, std::ios::binary);
  if (!reader->in) return os_failure(errno ? errno : ENOENT);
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
