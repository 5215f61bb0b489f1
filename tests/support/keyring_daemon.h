#pragma once
// The keyring daemon of a with-keyring.sh session, replaced under a running
// program: a new gnome-keyring-daemon takes over the Secret Service's name.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <thread>

namespace quillmor::test_support {

// What the session bus answers about the Secret Service's name to `method`
// of org.freedesktop.DBus, as dbus-send prints it.
inline std::string ask_bus_about_secret_service(const std::string& method) {
  std::string out;
  auto command = "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                 "org.freedesktop.DBus." + method + " string:org.freedesktop.secrets 2>/dev/null";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// The unique name that owns the Secret Service's name ("" when none).
inline std::string secret_service_owner_now() {
  std::string out = ask_bus_about_secret_service("GetNameOwner");
  auto open = out.find("string \"");
  if (open == std::string::npos) return "";
  open += 8;
  return out.substr(open, out.find('"', open) - open);
}

// The process that owns the Secret Service's name (0 when none).
inline int secret_service_pid_now() {
  std::string out = ask_bus_about_secret_service("GetConnectionUnixProcessID");
  auto at = out.find("uint32 ");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
}

// Ends the running keyring daemon, if one still runs (a daemon may end on
// its own at any moment, as after a prompt it showed was cancelled), and
// starts `start` (a shell command) in its place, then waits until a new
// daemon owns the Secret Service's name.
inline std::expected<void, std::string> replace_keyring_daemon(const std::string& start) {
  std::string before = secret_service_owner_now();
  // The old daemon ends first (its name has no owner for a moment), then the
  // new one starts. A daemon gone by the time its process is looked up
  // leaves nothing to end.
  int status = std::system(
      ("pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
       "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | "
       "awk '/uint32/ {print $2}'); "
       "if [ -n \"$pid\" ] && kill \"$pid\" 2>/dev/null; then while kill -0 \"$pid\" 2>/dev/null; do sleep 0.05; done; fi; " +
       start)
          .c_str());
  if (status != 0) return std::unexpected("the new keyring daemon did not start");
  for (int tries = 0; tries < 400; ++tries) {
    std::string now = secret_service_owner_now();
    if (!now.empty() && now != before) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected("the new daemon did not take the name within 20 s");
}

// Replaces the running keyring daemon by a new one, which takes over the
// Secret Service's name and serves a fresh keyring unlocked with a new
// password (in a folder the session's clean-up removes).
inline std::expected<void, std::string> restart_keyring_daemon() {
  return replace_keyring_daemon(
      "data=$(mktemp -d -p \"$XDG_RUNTIME_DIR\") && printf restarted | XDG_DATA_HOME=$data "
      "gnome-keyring-daemon --replace --daemonize --unlock --components=secrets >/dev/null 2>&1");
}

// Replaces the running keyring daemon by one that serves the same keyring
// folder without unlocking it, as the bus starts it after the first daemon
// ended: every item needs an unlock prompt, which it asks of the prompter
// that owns `prompter_name` on the bus.
inline std::expected<void, std::string> restart_keyring_daemon_locked(const std::string& prompter_name) {
  return replace_keyring_daemon("GNOME_KEYRING_TEST_PROMPTER='" + prompter_name +
                                "' gnome-keyring-daemon --replace --daemonize --components=secrets >/dev/null 2>&1");
}

}  // namespace quillmor::test_support
