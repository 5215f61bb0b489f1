#include "plugins/fs_watch.h"

#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "core/os_error.h"

namespace quillmor::plugins {

struct FileWatch::State {
  int inotify = -1;
  int stop = -1;
  bool recursive = false;
  std::chrono::milliseconds delay{0};
  shell::Channel channel;
  std::map<int, std::filesystem::path> watched;
  std::thread thread;

  ~State() {
    if (inotify >= 0) ::close(inotify);
    if (stop >= 0) ::close(stop);
  }

  void add(const std::filesystem::path& path) {
    constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB;
    int wd = inotify_add_watch(inotify, path.c_str(), kMask);
    if (wd >= 0) watched[wd] = path;
    std::error_code error;
    if (!recursive || !std::filesystem::is_directory(path, error)) return;
    for (auto it = std::filesystem::directory_iterator(path, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
      if (it->is_directory(error) && !it->is_symlink(error)) add(it->path());
  }

  static const char* kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return "create";
    if (mask & (IN_DELETE | IN_DELETE_SELF)) return "remove";
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return "rename";
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return "modify";
    return "any";
  }

  void run() {
    std::string kind;
    std::vector<std::string> paths;
    bool pending = false;
    auto due = std::chrono::steady_clock::now();
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      int wait = -1;
      if (pending) wait = static_cast<int>(std::max<std::int64_t>(
                   0, std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count()));
      pollfd fds[2] = {{stop, POLLIN, 0}, {inotify, POLLIN, 0}};
      if (::poll(fds, 2, wait) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        auto got = ::read(inotify, buffer, sizeof buffer);
        for (ssize_t at = 0; got > 0 && at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          auto dir = watched.find(event->wd);
          if (dir == watched.end()) continue;
          auto path = event->len ? dir->second / event->name : dir->second;
          if (recursive && (event->mask & IN_CREATE) && (event->mask & IN_ISDIR)) add(path);
          std::string this_kind = kind_of(event->mask);
          kind = kind.empty() || kind == this_kind ? this_kind : "any";
          if (std::ranges::find(paths, path.string()) == paths.end()) paths.push_back(path.string());
          if (!pending) due = std::chrono::steady_clock::now() + delay;
          pending = true;
        }
      }
      if (pending && std::chrono::steady_clock::now() >= due) {
        // A page that is gone ends the watch.
        if (!channel.send(core::Json{{"kind", kind}, {"paths", paths}})) return;
        kind.clear();
        paths.clear();
        pending = false;
      }
    }
  }
};

std::expected<std::shared_ptr<FileWatch>, std::string> FileWatch::start(std::vector<std::filesystem::path> paths,
                                                                        bool recursive,
                                                                        std::chrono::milliseconds delay,
                                                                        shell::Channel channel) {
  auto state = std::make_shared<State>();
  state->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  state->stop = eventfd(0, EFD_CLOEXEC);
  if (state->inotify < 0 || state->stop < 0) return std::unexpected(core::os_error_text(errno));
  state->recursive = recursive;
  state->delay = delay;
  state->channel = std::move(channel);
  for (const auto& path : paths) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::unexpected(core::os_error_text(ENOENT));
    state->add(path);
  }
  state->thread = std::thread([raw = state.get()] { raw->run(); });
  return std::shared_ptr<FileWatch>(new FileWatch(std::move(state)));
}

FileWatch::~FileWatch() {
  std::uint64_t one = 1;
  (void)!::write(state_->stop, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace quillmor::plugins
