// The notebook server (port 8766) and the processing server (port 8765)
// started through the uv stand-in, which runs Debian's python3. These ports
// are fixed, so CTest runs this program alone on them (RESOURCE_LOCK).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/harness.h"
#include "core/text.h"
#include "net/fixture_servers.h"
#include "servers/child_supervision.h"
#include "servers/jupyter_server.h"
#include "servers/sidecar_server.h"
#include "servers/server_states.h"

namespace quillmor::servers {
namespace {

namespace fs = std::filesystem;
using core::Json;
using net::testing::ScopedEnv;

const fs::path kFixtures = QUILLMOR_TEST_FIXTURES;
const fs::path kFakeUv = kFixtures / "servers" / "uv";

Json json_of(const shell::CommandReply& reply) { return Json::parse(reply.json_text); }

std::string read_all(std::istream&& in) {
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::string proc_text(pid_t pid, const char* file) {
  std::string text = read_all(std::ifstream("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary));
  std::replace(text.begin(), text.end(), '\0', '\n');
  return text;
}

bool answers(const std::string& url, const net::HeaderList& headers = {}) {
  auto client = readiness_probe_client();
  return client && probe_ok(*client, url, headers);
}

// Whether the child ends within a generous bound; one that does not is stopped.
bool ends_soon(runtime::ChildProcess& child) {
  for (int i = 0; i < 300; ++i) {
    auto waited = child.try_wait();
    if (waited && *waited) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  terminate_process_group(child);
  return false;
}

// A server command, given the time the program itself gives it: a start
// waits up to 240 probes (notebook) or 180 (processing) for its server to
// become ready, each a second apart and up to 0.5 s long, after clearing the
// port; a first processing-server start imports the tool modules its workers
// are forked from. A start on a busy machine takes minutes.
constexpr auto kServerCallWait = std::chrono::minutes(8);
shell::CommandReply server_call(app::Harness& harness, const std::string& command) {
  return harness.invoke(command).wait(kServerCallWait);
}

class FixedPortServers : public ::testing::Test {
 protected:
  ScopedEnv uv_{"QUILLMOR_UV", kFakeUv.string()};
};

TEST_F(FixedPortServers, JupyterStartedTwiceIsOneServerWithOneTokenThatNoCommandLineShows) {
  app::Harness harness;
  fs::path runtime = *runtime_dir(harness.app());
  fs::create_directories(runtime / "notebooks");
  std::ofstream(runtime / "notebooks" / "Welcome.ipynb") << "{\"edited\": true}";
  ScopedEnv log("FAKE_UV_LOG", (*harness.root() / "uv.log").string());

  auto first = server_call(harness, "start_jupyter_server");
  ASSERT_TRUE(first.ok()) << first.error_message();
  auto info = json_of(first);
  std::string token = info["token"];
  EXPECT_EQ(info, (Json{{"url", "http://127.0.0.1:8766"}, {"port", 8766}, {"token", token}}));
  auto jupyter = harness.app().states().get<JupyterServerState>();
  ASSERT_TRUE(jupyter);
  auto& slot = jupyter->child;
  ASSERT_TRUE(slot);
  pid_t pid = slot->pid();
  EXPECT_EQ(json_of(server_call(harness, "start_jupyter_server")), info);
  EXPECT_EQ(slot->pid(), pid);

  EXPECT_TRUE(answers("http://127.0.0.1:8766/api/status", {{"Authorization", "token " + token}}));
  EXPECT_FALSE(answers("http://127.0.0.1:8766/api/status", {{"Authorization", "token wrong"}}));
  EXPECT_EQ(proc_text(pid, "cmdline").find(token), std::string::npos);
  auto uv_lines = read_all(std::ifstream(*harness.root() / "uv.log"));
  EXPECT_NE(uv_lines.find("\"lab\""), std::string::npos);
  EXPECT_EQ(uv_lines.find(token), std::string::npos);
  EXPECT_NE(proc_text(pid, "environ").find("\nJUPYTER_TOKEN=" + token + "\n"), std::string::npos);
  EXPECT_EQ(::getpgid(pid), pid);

  // Seeded notebooks: an edited one is kept, a missing one is copied.
  EXPECT_EQ(read_all(std::ifstream(runtime / "notebooks" / "Welcome.ipynb")), "{\"edited\": true}");
  EXPECT_TRUE(fs::exists(runtime / "notebooks" / "Explore_Quillmor.ipynb"));
  EXPECT_TRUE(fs::exists(runtime / "notebook-lib" / "quillmor.py"));

  EXPECT_EQ(json_of(server_call(harness, "stop_jupyter_server")), nullptr);
  EXPECT_FALSE(slot);
  EXPECT_FALSE(answers("http://127.0.0.1:8766/api/status", {{"Authorization", "token " + token}}));

  auto again = server_call(harness, "start_jupyter_server");
  ASSERT_TRUE(again.ok()) << again.error_message();
  EXPECT_NE(json_of(again)["token"], token);
  EXPECT_EQ(json_of(server_call(harness, "stop_jupyter_server")), nullptr);
}

// Starts `command` and waits until the port 8765 answers "/health".
runtime::ChildProcess health_answered(runtime::ChildCommand command) {
  command.pipe_stdout = command.pipe_stderr = false;
  auto child = runtime::ChildProcess::spawn(command);
  if (!child) throw std::runtime_error(child.error());
  // A server's imports (GDAL, rasterio, GeoPandas) take a while on a busy machine.
  for (int i = 0; i < 1200 && !sidecar_health_ok("http://127.0.0.1:8765"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return std::move(*child);
}

// A processing server run outside the application, as one left by an earlier
// run would be: its own process group and token.
runtime::ChildProcess stray_sidecar(const std::string& token) {
  runtime::ChildCommand command;
  command.program = kFakeUv.string();
  command.args = {"run", "--project", QUILLMOR_SIDECAR_PROJECT, "uvicorn", "quillmor_server.app.main:app", "--host",
                  "127.0.0.1", "--port", "8765"};
  command.set_env("QUILLMOR_SIDECAR_TOKEN", token);
  command.new_process_group = true;
  return health_answered(std::move(command));
}

TEST_F(FixedPortServers, SidecarStartsOnceIsAdoptedByItsOwnRunAndStops) {
  app::Harness harness;
  // The first start imports the tool modules its workers are forked from,
  // which takes longer than a call's usual wait on a busy machine.
  auto first = server_call(harness, "start_quillmor_sidecar");
  ASSERT_TRUE(first.ok()) << first.error_message();
  auto info = json_of(first);
  EXPECT_EQ(info, (Json{{"baseUrl", "http://127.0.0.1:8765"}, {"port", 8765}, {"token", sidecar_session_token()}}));
  EXPECT_EQ(json_of(server_call(harness, "start_quillmor_sidecar")), info);
  EXPECT_TRUE(answers("http://127.0.0.1:8765/algorithms", {{"x-quillmor-token", sidecar_session_token()}}));
  auto sidecar = harness.app().states().get<SidecarServerState>();
  ASSERT_TRUE(sidecar);
  auto& slot = sidecar->child;
  ASSERT_TRUE(slot);
  EXPECT_EQ(::getpgid(slot->pid()), slot->pid());
  EXPECT_EQ(proc_text(slot->pid(), "cmdline").find(sidecar_session_token()), std::string::npos);

  // Another application state of the same run finds the server and adopts it.
  app::Harness other;
  EXPECT_EQ(json_of(server_call(other, "start_quillmor_sidecar")), info);
  auto adopted = other.app().states().get<SidecarServerState>();
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(adopted->child);
  // Its stop has no child: it asks the server to shut down.
  EXPECT_EQ(json_of(server_call(other, "stop_quillmor_sidecar")), nullptr);
  EXPECT_FALSE(sidecar_health_ok("http://127.0.0.1:8765"));
  // The stop answers once the server has released its port, so a start (or
  // another program) right after it can listen there.
  EXPECT_TRUE(port_is_free(8765));
  EXPECT_EQ(json_of(server_call(harness, "stop_quillmor_sidecar")), nullptr);
  EXPECT_FALSE(slot);
}

TEST_F(FixedPortServers, SidecarClearsAServerOfAnEarlierRun) {
  auto stray = stray_sidecar("token-of-an-earlier-run");
  ASSERT_TRUE(sidecar_health_ok("http://127.0.0.1:8765"));
  app::Harness harness;
  auto started = server_call(harness, "start_quillmor_sidecar");
  ASSERT_TRUE(started.ok()) << started.error_message();
  EXPECT_TRUE(stray.wait());  // it was ended (TERM, then KILL when needed)
  EXPECT_TRUE(answers("http://127.0.0.1:8765/algorithms", {{"x-quillmor-token", sidecar_session_token()}}));
  EXPECT_EQ(json_of(server_call(harness, "stop_quillmor_sidecar")), nullptr);
  EXPECT_TRUE(port_is_free(8765));
}

// Another program on a server's port: it answers 200 to every request (with
// a made-up token proof) and notes whether it was ever sent a token: the
// processing server's run token, or any Authorization or token header. Its
// command line does not name the server's module, so it is left alone.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port = 8765) : port_(port) {
    auto anything = [this](const httplib::Request& request, httplib::Response& r) {
      for (const auto& [name, value] : request.headers)
        if (value.find(sidecar_session_token()) != std::string::npos || core::ascii_lower(name) == "authorization" ||
            core::ascii_lower(name) == "x-quillmor-token")
          token_seen = true;
      if (request.target.find(sidecar_session_token()) != std::string::npos ||
          request.target.find("token=") != std::string::npos)
        token_seen = true;
      ++requests;
      r.set_content("{\"proof\":\"ok\",\"status\":\"ok\"}", "application/json");
    };
    server_.Get(".*", anything);
    server_.Post(".*", anything);
    // It binds as the servers do (SO_REUSEADDR). The library's own default
    // (SO_REUSEPORT alone) cannot bind while a connection of the previous
    // test's server waits out TIME_WAIT on the port, which can take a minute.
    server_.set_socket_options([](int socket) {
      int on = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
  }
  ~ForeignListener() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  // Binds the port and serves; false when the port stayed taken.
  bool listen() {
    // The previous test's server may still be letting go of the port.
    bool bound = false;
    for (int i = 0; i < 100 && !(bound = server_.bind_to_port("127.0.0.1", port_)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (bound) serving_ = std::thread([this] { server_.listen_after_bind(); });
    return bound;
  }

  std::atomic<bool> token_seen = false;
  std::atomic<int> requests = 0;

 private:
  std::uint16_t port_;
  httplib::Server server_;
  std::thread serving_;
};

const std::string kForeignProgram =
    "Another program holds port 8765 and does not accept this session's token, so the processing server cannot "
    "start. Quit that program and try again.";

TEST_F(FixedPortServers, SidecarRefusesToTouchAForeignListener) {
  app::Harness harness;
  EXPECT_EQ(json_of(server_call(harness, "stop_quillmor_sidecar")), nullptr);  // nothing there

  // It is neither adopted nor ever sent the run's token.
  ForeignListener foreign;
  ASSERT_TRUE(foreign.listen());
  auto started = std::chrono::steady_clock::now();
  // It is named as what it is: another program, not a server of ours.
  EXPECT_EQ(server_call(harness, "start_quillmor_sidecar").error_message(), kForeignProgram);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  EXPECT_EQ(server_call(harness, "stop_quillmor_sidecar").error_message(),
            "Another program holds port 8765; it is not the Quillmor processing server and was left running.");
  EXPECT_FALSE(foreign.token_seen);
}

// A stand-in for a processing server left on the port: it answers every GET
// with 200 (its health included, but no token proof) and its command line
// names the server's module. Run as `user` when given (through setpriv).
runtime::ChildProcess stale_sidecar_stand_in(std::optional<std::string> user) {
  const std::string script =
      "import http.server\n"
      "class Answer(http.server.BaseHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers()\n"
      "        self.wfile.write(b'{}')\n"
      "    def log_message(self, *args): pass\n"
      "http.server.HTTPServer.allow_reuse_address = True\n"
      "http.server.HTTPServer(('127.0.0.1', 8765), Answer).serve_forever()\n";
  runtime::ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {"-c", script, "quillmor_server.app.main"};
  if (user) {
    const passwd* entry = ::getpwnam(user->c_str());
    if (!entry) throw std::runtime_error("no user " + *user);
    command.args.insert(command.args.begin(), {"--reuid=" + std::to_string(entry->pw_uid),
                                               "--regid=" + std::to_string(entry->pw_gid), "--clear-groups",
                                               command.program});
    command.program = "/usr/bin/setpriv";
  }
  return health_answered(std::move(command));
}

TEST_F(FixedPortServers, SidecarEndsOnlyAStaleServerOfItsOwnUser) {
  // A uv that fails at once: the start ends right after clearing the port.
  ScopedEnv uv("QUILLMOR_UV", "/bin/false");
  const struct {
    const char* name;
    std::optional<std::string> user;  // none: this program's own
  } cases[] = {{"of this user", std::nullopt}, {"of another user", "nobody"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user && ::getuid() != 0) {
      std::printf("skipped the case %s: only root starts a process as another user\n", c.name);
      continue;
    }
    auto stand_in = stale_sidecar_stand_in(c.user);
    ASSERT_TRUE(sidecar_health_ok("http://127.0.0.1:8765"));
    app::Harness harness;
    auto reply = server_call(harness, "start_quillmor_sidecar");
    if (!c.user) {
      EXPECT_TRUE(ends_soon(stand_in)) << "the stale server of this user was left running";
      EXPECT_TRUE(reply.error_message().starts_with("Quillmor sidecar exited before it was ready"))
          << reply.error_message();
      continue;
    }
    // Another user's process is no server of this program's: left running,
    // and the port named as another program's.
    EXPECT_EQ(reply.error_message(), kForeignProgram);
    EXPECT_EQ(server_call(harness, "stop_quillmor_sidecar").error_message(),
              "Another program holds port 8765; it is not the Quillmor processing server and was left running.");
    EXPECT_FALSE(*stand_in.try_wait()) << "another user's process was ended";
    (void)stand_in.kill(SIGKILL);
    (void)stand_in.wait();
  }
}

// A uv that takes its time, as a first run installing Python would, writing
// its process id to `pid_file` first.
fs::path slow_uv(const fs::path& folder, const fs::path& pid_file) {
  fs::path uv = folder / "slow-uv";
  std::ofstream(uv) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nsleep 20\nexec '" << kFakeUv.string()
                    << "' \"$@\"\n";
  fs::permissions(uv, fs::perms::owner_all);
  return uv;
}

TEST_F(FixedPortServers, SidecarNeverAdoptsAListenerThatTakesThePortDuringTheStart) {
  app::Harness harness;
  fs::path pid_file = *harness.root() / "uv.pid";
  ScopedEnv uv("QUILLMOR_UV", slow_uv(*harness.root(), pid_file).string());

  shell::CommandReply reply;
  std::thread starting([&] { reply = server_call(harness, "start_quillmor_sidecar"); });
  // The start found the port free and started its child; another program
  // binds the port before that child does.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ForeignListener foreign;
  ASSERT_TRUE(foreign.listen());
  starting.join();
  EXPECT_EQ(reply.error_message(), kForeignProgram);
  EXPECT_FALSE(foreign.token_seen);
  // The child started is stopped, and none is kept.
  auto sidecar = harness.app().states().get<SidecarServerState>();
  ASSERT_TRUE(sidecar);
  EXPECT_FALSE(sidecar->child);
  pid_t child = std::stoi(read_all(std::ifstream(pid_file)));
  EXPECT_NE(::kill(child, 0), 0) << "process " << child << " still runs";
}

TEST_F(FixedPortServers, JupyterNeverSendsItsTokenToAnotherProgramOnItsPort) {
  const std::string taken =
      "Another program holds port 8766, so the notebook server cannot start. Quit that program (it may be a notebook "
      "server left running by an earlier session) and try again.";
  // When the other program binds the port: before the start, or while the
  // started child is still getting ready.
  const std::pair<const char*, std::optional<std::chrono::milliseconds>> cases[] = {
      {"present before the start", std::nullopt},
      {"binding 0.3 s after the start began", std::chrono::milliseconds(300)},
      {"binding 1 s after the start began", std::chrono::milliseconds(1000)},
  };
  for (const auto& [name, after] : cases) {
    SCOPED_TRACE(name);
    app::Harness harness;
    fs::path pid_file = *harness.root() / "uv.pid";
    ScopedEnv uv("QUILLMOR_UV", slow_uv(*harness.root(), pid_file).string());
    ForeignListener foreign(kJupyterPort);
    if (!after) {
      ASSERT_TRUE(foreign.listen());
    }
    shell::CommandReply reply;
    std::thread starting([&] { reply = server_call(harness, "start_jupyter_server"); });
    if (after) {
      std::this_thread::sleep_for(*after);
      ASSERT_TRUE(foreign.listen());
    }
    starting.join();
    // Neither handed to the page nor sent the token; named as what it is.
    EXPECT_EQ(reply.error_message(), taken);
    EXPECT_FALSE(foreign.token_seen);
    // The child started is stopped, and no server or token is kept.
    auto jupyter = harness.app().states().get<JupyterServerState>();
    ASSERT_TRUE(jupyter);
    EXPECT_FALSE(jupyter->child);
    EXPECT_FALSE(jupyter->token);
    // (A child stopped before its first line wrote no process id.)
    std::string written = read_all(std::ifstream(pid_file));
    if (written.empty()) continue;
    pid_t child = std::stoi(written);
    EXPECT_NE(::kill(child, 0), 0) << "process " << child << " still runs";
  }
}

// Application folders shared by the runs of the program that a test starts
// one after another, removed at its end.
struct SharedRoot {
  fs::path path = app::Harness::temporary_root();
  ~SharedRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST_F(FixedPortServers, JupyterLeftByAnEndedProgramIsClearedByTheNextStartAndByStop) {
  SharedRoot root;
  for (const char* next : {"start_jupyter_server", "stop_jupyter_server"}) {
    SCOPED_TRACE(next);
    // A program starts its notebook server and ends without stopping it
    // (servers outlive the program): no program records the server now.
    ChildSlot left;
    struct StoppedAtEnd {  // whatever a failure leaves running
      ChildSlot& slot;
      ~StoppedAtEnd() {
        if (slot && !slot->status()) stop_group_child(slot);
      }
    } stopped_at_end{left};
    std::string old_token;
    {
      app::Harness ended({}, root.path);
      auto started = server_call(ended, "start_jupyter_server");
      ASSERT_TRUE(started.ok()) << started.error_message();
      old_token = json_of(started)["token"];
      left.swap(ended.app().states().get<JupyterServerState>()->child);
    }
    ASSERT_TRUE(answers("http://127.0.0.1:8766/api/status", {{"Authorization", "token " + old_token}}));

    app::Harness later({}, root.path);
    auto reply = server_call(later, next);
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    EXPECT_TRUE(ends_soon(*left));
    if (!reply.ok()) continue;
    if (std::string_view(next) == "start_jupyter_server") {
      std::string token = json_of(reply)["token"];
      EXPECT_NE(token, old_token);
      EXPECT_TRUE(answers("http://127.0.0.1:8766/api/status", {{"Authorization", "token " + token}}));
      EXPECT_EQ(json_of(server_call(later, "stop_jupyter_server")), nullptr);
    } else {
      EXPECT_EQ(json_of(reply), nullptr);
    }
    EXPECT_TRUE(port_is_free(kJupyterPort));
  }

  // A program of this user on the port that is no notebook server of this
  // program's folders (here it names another program's notebook
  // environment) is refused by the start and left running by the stop.
  runtime::ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(kJupyterPort)};
  command.set_env("UV_PROJECT_ENVIRONMENT", (root.path / "other" / "runtime" / "jupyter-server").string());
  command.pipe_stdout = command.pipe_stderr = false;
  auto foreign = runtime::ChildProcess::spawn(command);
  ASSERT_TRUE(foreign) << foreign.error();
  for (int i = 0; i < 600 && port_is_free(kJupyterPort); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  app::Harness later({}, root.path);
  EXPECT_EQ(server_call(later, "start_jupyter_server").error_message(),
            "Another program holds port 8766, so the notebook server cannot start. Quit that program (it may be a "
            "notebook server left running by an earlier session) and try again.");
  EXPECT_EQ(json_of(server_call(later, "stop_jupyter_server")), nullptr);
  EXPECT_FALSE(*foreign->try_wait()) << "the other program was ended";
  (void)foreign->kill(SIGKILL);
  (void)foreign->wait();
}

TEST_F(FixedPortServers, ANotebookStartItsTestGaveUpOnLeavesNothingRunningOnceTheTestProgramEnds) {
  // The folder is shared with the test program run below, which runs this
  // test again up to that point.
  constexpr char kShared[] = "QUILLMOR_TEST_GAVE_UP_FOLDER";
  std::optional<SharedRoot> own;
  if (!std::getenv(kShared)) own.emplace();
  fs::path folder = own ? own->path : fs::path(std::getenv(kShared));
  ScopedEnv shared(kShared, folder.string());
  fs::path pid_file = folder / "uv.pid";
  ScopedEnv uv("QUILLMOR_UV", slow_uv(folder, pid_file).string());

  // A test program that stops waiting for a notebook start once the start
  // has started its child, and ends.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          app::Harness harness;
          auto start = harness.invoke("start_jupyter_server");
          while (read_all(std::ifstream(pid_file)).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          (void)start.wait(std::chrono::milliseconds(1));
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  pid_t child = std::stoi(read_all(std::ifstream(pid_file)));
  bool running = ::kill(child, 0) == 0;
  if (running) (void)::kill(-child, SIGKILL);  // it leads its own process group
  EXPECT_FALSE(running) << "the start's child " << child << " outlived the test program";
  EXPECT_TRUE(port_is_free(kJupyterPort));
}

}  // namespace
}  // namespace quillmor::servers

