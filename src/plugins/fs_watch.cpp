#include "plugins/fs_watch.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "core/os_error.h"

namespace quillmor::plugins {

// What one watch has asked for and gathered; guarded by the watcher's lock.
struct FileWatch::State {
  bool recursive = false;
  std::chrono::milliseconds delay{0};
  shell::Channel channel;
  std::map<int, std::filesystem::path> watched;
  std::string kind;
  std::vector<std::string> paths;
  bool pending = false;
  bool ended = false;
  std::chrono::steady_clock::time_point due;
};

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB;

const char* kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return "create";
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return "remove";
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return "rename";
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return "modify";
  return "any";
}

// One inotify instance and one thread serve every watch of the process: an
// instance, a wake-up descriptor and a thread per watch ran out of the
// user's inotify instances and the process's descriptors with a project of
// thousands of followed files.
class Watcher {
 public:
  using State = FileWatch::State;

  // The process's watcher, started on first use; an error when it cannot start.
  static std::expected<Watcher*, std::string> shared() {
    static std::mutex starting;
    static Watcher* watcher = nullptr;
    std::lock_guard lock(starting);
    if (watcher) return watcher;
    int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify < 0) return std::unexpected(core::os_error_text(errno));
    // Kept for the life of the process, as its thread is.
    watcher = new Watcher(inotify);
    std::thread([watcher = watcher] { watcher->run(); }).detach();
    return watcher;
  }

  void begin(State* state, const std::vector<std::filesystem::path>& paths) {
    std::lock_guard lock(mutex_);
    live_.insert(state);
    // The new paths' events come on the descriptor the thread already polls.
    for (const auto& path : paths) add(state, path);
  }

  // After this the thread never touches `state` again.
  void end(State* state) {
    std::lock_guard lock(mutex_);
    live_.erase(state);
    for (const auto& [wd, path] : state->watched) {
      auto users = by_wd_.find(wd);
      if (users == by_wd_.end()) continue;
      users->second.erase(state);
      if (users->second.empty()) {
        inotify_rm_watch(inotify_, wd);
        by_wd_.erase(users);
      }
    }
    state->watched.clear();
  }

 private:
  explicit Watcher(int inotify) : inotify_(inotify) {}

  void add(State* state, const std::filesystem::path& path) {
    int wd = inotify_add_watch(inotify_, path.c_str(), kMask);
    if (wd >= 0) {
      state->watched[wd] = path;
      by_wd_[wd].insert(state);
    }
    std::error_code error;
    if (!state->recursive || !std::filesystem::is_directory(path, error)) return;
    for (auto it = std::filesystem::directory_iterator(path, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
      if (it->is_directory(error) && !it->is_symlink(error)) add(state, it->path());
  }

  void note(State* state, const inotify_event& event) {
    auto dir = state->watched.find(event.wd);
    if (dir == state->watched.end()) return;
    auto path = event.len ? dir->second / event.name : dir->second;
    if (state->recursive && (event.mask & IN_CREATE) && (event.mask & IN_ISDIR)) add(state, path);
    std::string this_kind = kind_of(event.mask);
    state->kind = state->kind.empty() || state->kind == this_kind ? this_kind : "any";
    if (std::ranges::find(state->paths, path.string()) == state->paths.end()) state->paths.push_back(path.string());
    if (!state->pending) state->due = std::chrono::steady_clock::now() + state->delay;
    state->pending = true;
  }

  // A watch that the kernel dropped (its file is gone) frees its number for another path.
  void forget(int wd) {
    auto users = by_wd_.find(wd);
    if (users == by_wd_.end()) return;
    for (State* state : users->second) state->watched.erase(wd);
    by_wd_.erase(users);
  }

  void run() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      int wait = -1;
      {
        std::lock_guard lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        for (State* state : live_)
          if (state->pending && !state->ended) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state->due - now).count();
            int ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
            wait = wait < 0 ? ms : std::min(wait, ms);
          }
      }
      pollfd events{inotify_, POLLIN, 0};
      if (::poll(&events, 1, wait) < 0 && errno != EINTR) return;
      std::lock_guard lock(mutex_);
      if (events.revents & POLLIN) {
        auto got = ::read(inotify_, buffer, sizeof buffer);
        for (ssize_t at = 0; got > 0 && at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          auto users = by_wd_.find(event->wd);
          if (users == by_wd_.end()) continue;
          // Copied: a recursive watch may add numbers while the event is handed out.
          std::vector<State*> states(users->second.begin(), users->second.end());
          for (State* state : states) note(state, *event);
          if (event->mask & IN_IGNORED) forget(event->wd);
        }
      }
      auto now = std::chrono::steady_clock::now();
      for (State* state : live_) send_if_due(state, now);
    }
  }

  void send_if_due(State* state, std::chrono::steady_clock::time_point now) {
    if (!state->pending || state->ended || now < state->due) return;
    // A page that is gone ends the watch.
    if (!state->channel.send(core::Json{{"kind", state->kind}, {"paths", state->paths}})) state->ended = true;
    state->kind.clear();
    state->paths.clear();
    state->pending = false;
  }

  int inotify_;
  std::mutex mutex_;
  std::map<int, std::set<State*>> by_wd_;
  // Every watch not yet ended, including those whose paths the kernel dropped.
  std::set<State*> live_;
};

}  // namespace

std::expected<std::shared_ptr<FileWatch>, std::string> FileWatch::start(std::vector<std::filesystem::path> paths,
                                                                        bool recursive,
                                                                        std::chrono::milliseconds delay,
                                                                        shell::Channel channel) {
  auto watcher = Watcher::shared();
  if (!watcher) return std::unexpected(watcher.error());
  for (const auto& path : paths) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::unexpected(core::os_error_text(ENOENT));
  }
  auto state = std::make_shared<State>();
  state->recursive = recursive;
  state->delay = delay;
  state->channel = std::move(channel);
  (*watcher)->begin(state.get(), paths);
  return std::shared_ptr<FileWatch>(new FileWatch(std::move(state)));
}

FileWatch::~FileWatch() {
  if (auto watcher = Watcher::shared()) (*watcher)->end(state_.get());
}

}  // namespace quillmor::plugins
