// Saved credentials and sign-ins in the real shell: a real keyring (run under
// tests/support/with-keyring.sh, which also gives the session bus that a
// second launch hands its links over), a stand-in for the user's web browser
// registered as the desktop's handler of http and https addresses, and a
// loopback share server that checks the PKCE verifier.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app/harness.h"
#include "app/project_files.h"
#include "app/startup.h"
#include "cloud/aws_endpoints.h"
#include "cloud/aws_test_support.h"
#include "cloud/secret_service/secret_service_store.h"
#include "core/base64.h"
#include "core/crypto.h"
#include "e2e/interface_actions.h"
#include "e2e/run_program.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/webview_window.h"
#include "support/files.h"
#include "support/keyring_daemon.h"
#include "support/page_driver.h"
#include "support/sockets.h"

namespace quillmor {
namespace {

namespace fs = std::filesystem;
using e2e::click;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;
using namespace std::chrono_literals;

constexpr const char* kHomeVariable = "E2E_SECRETS_HOME";
constexpr const char* kFirstRunVariable = "E2E_SECRETS_FIRST_RUN";
constexpr const char* kToken = "pk.e2e-mapbox-token-ÅØ";
constexpr std::string_view kReadOnce = "Saved credentials can only be read once, while Quillmor starts up.";

// The folders both runs share, with the stand-in browser registered in them.
fs::path prepare_home() {
  if (const char* existing = std::getenv(kHomeVariable)) return existing;
  fs::path home = fs::canonical(app::Harness::temporary_root());
  // Made once, by the first run: removed when that run ends.
  static const test_support::RemovedAtEnd made{home};
  for (auto [variable, folder] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
                                   std::pair{"XDG_CACHE_HOME", "cache"}}) {
    fs::create_directories(home / folder);
    setenv(variable, (home / folder).c_str(), 1);
  }
  fs::create_directories(home / "data" / "applications");
  // Notes every address it is asked to open; an authorisation page is followed
  // to its redirect, which it opens with the program, as a browser would once
  // the user signed in.
  std::ofstream(home / "browser.sh") << "#!/bin/sh\n"
                                     << "echo \"$1\" >> '" << (home / "opened.txt").string() << "'\n"
                                     << "case \"$1\" in *'/oauth/authorize?'*)\n"
                                     << "  target=$(curl -s -o /dev/null -D - \"$1\" | sed -n 's/^[Ll]ocation: *//p' | tr -d '\\r')\n"
                                     << "  [ -n \"$target\" ] && exec '" << QUILLMOR_DESKTOP_BIN << "' \"$target\" ;;\n"
                                     << "esac\n";
  fs::permissions(home / "browser.sh", fs::perms::owner_all);
  std::ofstream(home / "data" / "applications" / "e2e-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << (home / "browser.sh").string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
      << "x-scheme-handler/https=e2e-browser.desktop\n";
  setenv(kHomeVariable, home.c_str(), 1);
  return home;
}

// The program's shell for this process, single-instance so that a second
// launch hands its links over. Started after prepare_home().
shell::gtk::GtkBuilder* shell_of_this_run(bool single_instance) {
  static shell::gtk::GtkBuilder* builder = [&] {
    std::vector<std::string> args = {QUILLMOR_DESKTOP_BIN};
    auto* made = new shell::gtk::GtkBuilder(args, single_instance);  // lives to the end of the process
    app::configure(*made, {}, args);
    if (!made->build(config::build_app_context(assets::embedded_asset_table()))) return static_cast<shell::gtk::GtkBuilder*>(nullptr);
    made->set_run_event_handler(app::handle_run_event);
    if (!made->start()) return static_cast<shell::gtk::GtkBuilder*>(nullptr);
    return made;
  }();
  return builder;
}

WebKitWebView* ready_view(bool single_instance = true) {
  auto* builder = shell_of_this_run(single_instance);
  if (!builder) return nullptr;
  auto main = std::dynamic_pointer_cast<shell::gtk::GtkWebviewWindow>(builder->app()->window("main"));
  if (!main) return nullptr;
  WebKitWebView* view = main->web_view();
  bool ready = pump_until([&] {
    return run_js(view, "return document.querySelector('.map')?.dataset.mapState ?? null;") == "ready";
  }, 180s);
  return ready ? view : nullptr;
}

// Reloads the page and waits for its map; the mark tells the new page from the old one.
bool reload(WebKitWebView* view) {
  run_js(view, "window.__e2eBeforeReload = true; return null;");
  webkit_web_view_reload(view);
  return pump_until([&] {
    return run_js(view, "return !window.__e2eBeforeReload && document.querySelector('.map')?.dataset.mapState === 'ready';") == true;
  }, 180s);
}

bool open_accounts(WebKitWebView* view) {
  if (!click(view, ".toolbar button", "Settings")) return false;
  return pump_until([&] { return run_js(view, "return !!document.querySelector('.accounts-view');") == true; });
}

PageJson text_of(WebKitWebView* view, const std::string& selector) {
  return run_js(view, "return document.querySelector(" + PageJson(selector).dump() + ")?.textContent ?? null;");
}

bool has_stored(WebKitWebView* view, const std::string& account) {
  return run_js(view, "return !!document.querySelector('[data-account=" + PageJson(account).dump() + "]');") == true;
}

std::string keyring_item(const std::string& account) {
  auto read = cloud::secret_service_store("org.quillmor.desktop")->read(account);
  return read && *read ? **read : std::string();
}

// Enters the token in Settings → Accounts and presses "Save tokens". On a busy
// machine the settings dialog may still be laying out: it waits for the field
// and the button rather than acting on the first turn.
bool save_token(WebKitWebView* view) {
  return pump_until([&] {
           return run_js(view, "const input = document.querySelector('input[name=mapboxAccessToken]');"
                               "if (!input) return false;"
                               "input.value = " + PageJson(kToken).dump() + "; input.dispatchEvent(new Event('input', {bubbles: true}));"
                               "return true;") == true;
         }) &&
         pump_until([&] { return click(view, ".accounts-view button", "Save tokens"); });
}

// The first run of the program: the user saves a token in Settings → Accounts.
// Run by the test below as a process of its own, which then ends.
TEST(SecretsFirstRun, SavesATokenInSettings) {
  if (!std::getenv(kFirstRunVariable)) GTEST_SKIP() << "run by Secrets.TokenSurvivesARestartAndIsReadOncePerPageLoad";
  prepare_home();
  WebKitWebView* view = ready_view(false);
  ASSERT_TRUE(view);
  ASSERT_TRUE(open_accounts(view));
  ASSERT_TRUE(save_token(view));
  EXPECT_TRUE(pump_until([] { return keyring_item("settings.mapboxAccessToken") == kToken; }, 20s));
  EXPECT_EQ(text_of(view, "[data-testid=tokens-saved]"), "Saved in your system keychain.");
}

TEST(Secrets, TokenSurvivesARestartAndIsReadOncePerPageLoad) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring of with-keyring.sh";
  prepare_home();
  setenv(kFirstRunVariable, "1", 1);
  int first = e2e::run_program({"/proc/self/exe", "--gtest_filter=SecretsFirstRun.*"}, 300s);
  unsetenv(kFirstRunVariable);
  ASSERT_EQ(first, 0) << "the first run failed";
  ASSERT_EQ(keyring_item("settings.mapboxAccessToken"), kToken);

  // The program starts again: its page reads the token at start.
  WebKitWebView* view = ready_view();
  ASSERT_TRUE(view);
  ASSERT_TRUE(open_accounts(view));
  EXPECT_TRUE(has_stored(view, "settings.mapboxAccessToken"));
  // The field says it is saved, without the token coming back into the page's form.
  EXPECT_EQ(run_js(view, "const input = document.querySelector('input[name=mapboxAccessToken]');"
                         " return [input.value, input.placeholder];"),
            (PageJson{"", "Saved in your system keychain"}));
  EXPECT_EQ(text_of(view, "[data-testid=keychain-banner]"), nullptr);
  EXPECT_EQ(run_js(view, "return (localStorage.getItem('quillmor.desktopSettings') ?? '').includes('e2e-mapbox');"), false);
  // Nothing else on the page can read the keyring again.
  EXPECT_EQ(run_js(view, "try { await window.__QUILLMOR_INTERNALS__.invoke('secure_store_get_many',"
                         " {accounts: ['settings.mapboxAccessToken']}); return 'read'; } catch (e) { return String(e); }"),
            std::string(kReadOnce));

  // A reload reads it again.
  ASSERT_TRUE(reload(view));
  ASSERT_TRUE(open_accounts(view));
  EXPECT_TRUE(has_stored(view, "settings.mapboxAccessToken"));

  // Removing it in the Accounts view deletes the keyring item.
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "document.querySelector('[data-account=\"settings.mapboxAccessToken\"] button')?.click();"
                        " return true;") == true;
  }));
  EXPECT_TRUE(pump_until([] { return keyring_item("settings.mapboxAccessToken").empty(); }, 20s));
  EXPECT_FALSE(has_stored(view, "settings.mapboxAccessToken"));
}

// A saved PostGIS connection whose keyring item was not there when the page
// started (a keyring restored or synced later) stays on the saved list when
// the person forgets another connection in Settings → Accounts: once its item
// is back, the next page load lists it again.
TEST(Secrets, AConnectionTheKeyringDidNotHandOverStaysSavedWhenAnotherIsForgotten) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring of with-keyring.sh";
  prepare_home();
  const std::string unread = "postgres.connection.5f0c2a1e-7d4b-4c3a-9e21-0a6b8c4d2e10";
  const std::string kept = "postgres.connection.9b7d3c52-1e4f-4a60-8b2d-6c1e0f9a3b47";
  auto keyring = cloud::secret_service_store("org.quillmor.desktop");
  WebKitWebView* view = ready_view();
  ASSERT_TRUE(view);
  // The later tests of this process start from an empty list and keyring.
  struct Cleanup {
    WebKitWebView* view;
    std::shared_ptr<cloud::SecretStore> keyring;
    std::vector<std::string> accounts;
    ~Cleanup() {
      run_js(view, "localStorage.removeItem('quillmor.postgres.connectionIds');"
                   " localStorage.removeItem('quillmor.postgres.pendingDeletionIds'); return null;");
      for (const auto& account : accounts) (void)keyring->erase(account);
    }
  } cleanup{view, keyring, {unread, kept}};
  ASSERT_TRUE(keyring->store(kept, "postgresql://reader:e2e-pw@db.example/gis"));
  const std::string index = PageJson{unread.substr(20), kept.substr(20)}.dump();
  run_js(view, "localStorage.setItem('quillmor.postgres.connectionIds', " + PageJson(index).dump() + "); return null;");
  ASSERT_TRUE(reload(view));
  EXPECT_EQ(run_js(view, "return document.querySelector('[data-testid=keychain-banner]')?.textContent.includes("
                         "'A saved PostGIS connection could not be restored from your system keychain.') ?? false;"),
            true);

  ASSERT_TRUE(open_accounts(view));
  ASSERT_TRUE(pump_until([&] { return has_stored(view, kept); }));
  EXPECT_FALSE(has_stored(view, unread));
  ASSERT_TRUE(run_js(view, "const button = document.querySelector('[data-account=" + PageJson(kept).dump() +
                               "] button'); button?.click(); return !!button;") == true);
  EXPECT_TRUE(pump_until([&] { return keyring_item(kept).empty(); }, 20s));
  EXPECT_TRUE(pump_until([&] { return !has_stored(view, kept); }));
  EXPECT_EQ(run_js(view, "return JSON.parse(localStorage.getItem('quillmor.postgres.connectionIds'));"),
            (PageJson{unread.substr(20)}));

  // The item comes back; the next load reads and lists it.
  ASSERT_TRUE(keyring->store(unread, "postgresql://field:e2e-pw@db.example/survey"));
  ASSERT_TRUE(reload(view));
  ASSERT_TRUE(open_accounts(view));
  EXPECT_TRUE(pump_until([&] { return has_stored(view, unread); }));
  EXPECT_EQ(text_of(view, "[data-account=" + PageJson(unread).dump() + "] .credential-name"),
            "postgresql://field:****@db.example/survey");
  EXPECT_EQ(text_of(view, "[data-testid=keychain-banner]"), nullptr);
}

// The keyring daemon restarts while the program runs (a desktop session's
// keyring restarted, an update): the next page load reads the new daemon's
// keyring, a token saved then reaches it, and the load after reads it back.
// Then the daemon stops answering while the token is removed.
TEST(Secrets, ATokenIsSavedAndReadAfterTheKeyringDaemonRestarts) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring of with-keyring.sh";
  prepare_home();
  WebKitWebView* view = ready_view();
  ASSERT_TRUE(view);
  auto restarted = test_support::restart_keyring_daemon();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();

  // The next page load reads the new daemon's keyring, then saves into it.
  ASSERT_TRUE(reload(view));
  EXPECT_EQ(text_of(view, "[data-testid=keychain-banner]"), nullptr);
  ASSERT_TRUE(open_accounts(view));
  ASSERT_TRUE(save_token(view));
  EXPECT_TRUE(pump_until([] { return keyring_item("settings.mapboxAccessToken") == kToken; }, 20s))
      << text_of(view, "[data-testid=keychain-banner]").dump();

  ASSERT_TRUE(reload(view));
  ASSERT_TRUE(open_accounts(view));
  EXPECT_TRUE(pump_until([&] { return has_stored(view, "settings.mapboxAccessToken"); }));
  EXPECT_EQ(text_of(view, "[data-testid=keychain-banner]"), nullptr);
  // The daemon stops answering (stopped, as a hung keyring is): past the
  // bus's own limit on a call, the removal's failure says the keyring did
  // not answer.
  int pid = test_support::secret_service_pid_now();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "document.querySelector('[data-account=\"settings.mapboxAccessToken\"] button')?.click();"
                        " return true;") == true;
  }));
  bool said = pump_until([&] {
    return text_of(view, "[data-testid=keychain-banner] .keychain-reason") ==
           "Reason: Your system keyring did not answer in time. If it asked for a password, answer it, then try again.";
  }, 150s);
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(said) << text_of(view, "[data-testid=keychain-banner]").dump();
  // Removed again for the later tests of this process, which start from a
  // page that reads the keyring again.
  EXPECT_TRUE(pump_until([] { return cloud::secret_service_store("org.quillmor.desktop")->erase("settings.mapboxAccessToken").has_value(); }, 60s));
  EXPECT_TRUE(keyring_item("settings.mapboxAccessToken").empty());
  ASSERT_TRUE(reload(view));
}

// A share server with the OAuth endpoints the page uses; it accepts a code
// only with the verifier whose S256 challenge came with the authorisation.
class FakeShareServer {
 public:
  FakeShareServer() {
    server_.Get("/oauth/authorize", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      challenge_ = request.get_param_value("code_challenge");
      authorize_params_ = request.params;
      std::string location = request.get_param_value("redirect_uri") + "?code=e2e-code&state=" +
                             httplib::detail::encode_query_param(request.get_param_value("state")) +
                             "&iss=" + httplib::detail::encode_query_param(issuer());
      response.status = 302;
      response.set_header("Location", location);
    });
    server_.Post("/oauth/token", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.set_header("Access-Control-Allow-Origin", "*");
      auto verifier = request.get_param_value("code_verifier");
      auto digest = core::sha256(core::ByteView(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
      auto expected = core::base64url_encode(core::ByteView(digest.data(), digest.size()));
      while (expected.ends_with('=')) expected.pop_back();
      if (request.get_param_value("grant_type") != "authorization_code" || request.get_param_value("code") != "e2e-code" ||
          expected != challenge_) {
        response.status = 400;
        response.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      verified_ = true;
      response.set_content(R"({"access_token":"at-e2e","refresh_token":"rt-e2e","expires_in":600})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeShareServer() {
    server_.stop();
    thread_.join();
  }
  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool verified() {
    std::lock_guard lock(mutex_);
    return verified_;
  }
  httplib::Params authorize_params() {
    std::lock_guard lock(mutex_);
    return authorize_params_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string challenge_;
  httplib::Params authorize_params_;
  bool verified_ = false;
};

TEST(SignIn, ShareServerRoundTripThroughTheSystemBrowserAndASecondLaunch) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring and bus of with-keyring.sh";
  prepare_home();
  WebKitWebView* view = ready_view();
  ASSERT_TRUE(view);
  FakeShareServer server;
  // The deployment names this share server; the page reads its policy at start.
  run_js(view, "window.__QUILLMOR_DEPLOYMENT_ENV__ = {VITE_QUILLMOR_SHARE_URL: " + PageJson(server.issuer()).dump() +
                   "}; return null;");
  ASSERT_TRUE(open_accounts(view));
  ASSERT_TRUE(pump_until([&] { return click(view, ".accounts-view button", "Sign in to Quillmor sharing"); }));
  ASSERT_TRUE(pump_until([&] { return text_of(view, "[data-testid=share-state]") == "Signed in to " + server.issuer() + "."; },
                         60s))
      << text_of(view, "[data-testid=share-state]").dump() << " " << text_of(view, "[data-testid=share-error]").dump() << run_js(view, "return document.querySelector('[data-testid=share-error]')?.dataset.code ?? null;").dump();
  EXPECT_TRUE(server.verified());
  auto params = server.authorize_params();
  auto param = [&](const char* key) { auto found = params.find(key); return found == params.end() ? std::string() : found->second; };
  EXPECT_EQ(param("client_id"), "quillmor-desktop");
  EXPECT_EQ(param("redirect_uri"), "org.quillmor.desktop:/oauth/callback");
  EXPECT_EQ(param("code_challenge_method"), "S256");
  EXPECT_EQ(param("scope"), "read:projects write:projects share:public");
  auto account = "share.oauth.refreshToken." + server.issuer();
  EXPECT_TRUE(pump_until([&] { return keyring_item(account) == "rt-e2e"; }, 20s));
  EXPECT_TRUE(has_stored(view, account));

  ASSERT_TRUE(pump_until([&] { return click(view, ".accounts-view button", "Sign out"); }));
  EXPECT_TRUE(pump_until([&] { return keyring_item(account).empty(); }, 20s))
      << text_of(view, "[data-testid=share-state]").dump() << " " << text_of(view, "[data-testid=share-error]").dump();
}

// One request to the loopback port, on 127.0.0.1 or (`ipv6`) on ::1, the two
// addresses a browser may use for "localhost".
std::string http_exchange(std::uint16_t port, const std::string& raw, bool ipv6 = false) {
  int family = ipv6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = test_support::loopback_address(family, port);
  std::string answer;
  if (::connect(fd, address.get(), address.length) == 0) {
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Another program listening on ::1 at the sign-in port would receive the
// sign-in of a browser that opens "localhost" there: while it does, the sign-in
// does not start and says which port to free. Once it is free, the sign-in
// page and the token travel over either loopback address.
TEST(SignIn, EarthEngineTokenFromTheLoopbackPageReachesThePage) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the bus of with-keyring.sh";
  fs::path home = prepare_home();
  WebKitWebView* view = ready_view();
  ASSERT_TRUE(view);
  ASSERT_TRUE(open_accounts(view));

  int foreign = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto ipv6_loopback = test_support::loopback_address(AF_INET6, 5173);
  bool has_ipv6 = ::bind(foreign, ipv6_loopback.get(), ipv6_loopback.length) == 0 && ::listen(foreign, 8) == 0;
  if (has_ipv6) {
    ASSERT_TRUE(pump_until([&] { return click(view, ".accounts-view button", "Sign in with Google"); }));
    EXPECT_TRUE(pump_until([&] {
      auto message = text_of(view, "[data-testid=earth-engine-message]");
      return message.is_string() && message.get<std::string>().find("port 5173") != std::string::npos;
    }, 30s)) << text_of(view, "[data-testid=earth-engine-message]").dump();
  }
  ::close(foreign);
  ASSERT_TRUE(pump_until([&] { return click(view, ".accounts-view button", "Sign in with Google"); }));

  // The system browser is asked to open the loopback sign-in page.
  std::smatch match;
  std::string opened;
  const std::regex page_address(R"(http://localhost:5173/__quillmor_ee_auth\?client_id=[^&]+&state=(quillmor-[0-9a-f]{32}))");
  ASSERT_TRUE(pump_until([&] {
    opened = test_support::read_text(home / "opened.txt");
    return std::regex_search(opened, match, page_address);
  }, 30s)) << opened;
  std::string target = match[0].str().substr(std::string("http://localhost:5173").size());
  std::string state = match[1];
  for (bool ipv6 : {false, has_ipv6}) {
    auto page = http_exchange(5173, "GET " + target + " HTTP/1.1\r\nHost: localhost:5173\r\n\r\n", ipv6);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << (ipv6 ? "[::1] " : "127.0.0.1 ") << page.substr(0, 200);
    EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'; script-src 'nonce-"), std::string::npos);
  }

  // What Google's library hands the sign-in page, posted as that page does.
  std::string body = R"({"state":")" + state + R"(","accessToken":"ya29.e2e","tokenType":"Bearer","expiresIn":3600})";
  auto posted = http_exchange(5173, "POST /__quillmor_ee_token HTTP/1.1\r\nHost: localhost:5173\r\nOrigin: "
                                    "http://localhost:5173\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body, has_ipv6);
  EXPECT_TRUE(posted.starts_with("HTTP/1.1 204 No Content\r\n")) << posted;
  EXPECT_TRUE(pump_until([&] {
    return text_of(view, "[data-testid=earth-engine-state]") == "Signed in. The access token expires in 60 minutes.";
  }, 20s)) << text_of(view, "[data-testid=earth-engine-state]").dump() << text_of(view, "[data-testid=earth-engine-message]").dump();
}

// An S3 connection on an SSO profile signs in from Settings → Cloud storage:
// the device page opens in the system browser, the page polls the loopback
// SSO OIDC service until the user has confirmed, and the connection test then
// resolves role credentials from the loopback SSO portal with the cached token.
TEST(SignIn, AwsSsoProfileSignsInThroughTheSystemBrowser) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the bus of with-keyring.sh";
  fs::path home = prepare_home();
  cloud::testing::AwsHome aws;
  aws.config("[profile field]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Reader\n"
             "region = eu-central-1\n[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
             "sso_region = eu-west-1\n");
  std::atomic<bool> confirmed = false;
  cloud::testing::Fixture oidc, portal;
  oidc.route("POST", "/client/register", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"clientId":"cid","clientSecret":"csecret","clientSecretExpiresAt":4102444800})", "application/json");
  });
  oidc.route("POST", "/device_authorization", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"deviceCode":"dev-code","userCode":"WXYZ-1234","verificationUri":")" + oidc.base() +
                        R"(/device","verificationUriComplete":")" + oidc.base() +
                        R"(/device?user_code=WXYZ-1234","expiresIn":600,"interval":1})",
                    "application/json");
  });
  oidc.route("POST", "/token", [&](const httplib::Request&, httplib::Response& res) {
    if (!confirmed) {
      res.status = 400;
      res.set_content(R"({"error":"authorization_pending"})", "application/json");
      return;
    }
    res.set_content(R"({"accessToken":"sso-access-e2e","expiresIn":3600,"refreshToken":"sso-refresh-e2e","tokenType":"Bearer"})",
                    "application/json");
  });
  oidc.start();
  portal.route("GET", "/federation/credentials", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("x-amz-sso_bearer_token") != "sso-access-e2e") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"roleCredentials":{"accessKeyId":"ASIASSOE2E1","secretAccessKey":"sso-secret","sessionToken":"sso-token",)"
                    R"("expiration":4102444800000}})",
                    "application/json");
  });
  portal.start();
  cloud::AwsEndpoints endpoints;
  endpoints.sso_oidc_base = oidc.base();
  endpoints.sso_portal_base = portal.base();

  WebKitWebView* view = ready_view();
  ASSERT_TRUE(view);
  app::place_aws_endpoints(*shell_of_this_run(true)->app(), endpoints);
  ASSERT_TRUE(reload(view));
  ASSERT_TRUE(click(view, ".toolbar button", "Settings"));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog [role=tab]", "Cloud storage"); }));
  ASSERT_TRUE(pump_until([&] { return click(view, "dialog button", "Add S3 connection"); }));
  ASSERT_TRUE(pump_until([&] { return e2e::set_field(view, "Credentials", "profile"); }));
  ASSERT_TRUE(pump_until([&] { return e2e::set_field(view, "Profile", "field"); }));
  ASSERT_TRUE(pump_until([&] { return text_of(view, "dialog .cloud-hint") == "Found in your AWS config (IAM Identity Center)."; }))
      << text_of(view, "dialog form").dump();
  ASSERT_TRUE(click(view, "dialog button", "Sign in with SSO"));

  ASSERT_TRUE(pump_until([&] {
    return text_of(view, "dialog .cloud-sso-code") ==
           "Confirm code WXYZ-1234 in your browser to finish signing in. Open the sign-in page again";
  }, 30s)) << text_of(view, "dialog form").dump();
  std::string device_page = oidc.base() + "/device?user_code=WXYZ-1234";
  ASSERT_TRUE(pump_until([&] { return test_support::read_text(home / "opened.txt").find(device_page) != std::string::npos; }, 30s))
      << test_support::read_text(home / "opened.txt");

  // The user confirms the code in the browser; the next poll completes.
  confirmed = true;
  ASSERT_TRUE(pump_until([&] {
    auto status = text_of(view, "[data-testid=s3-status]");
    return status.is_string() && status != "Testing…";
  }, 60s)) << text_of(view, "dialog form").dump();
  EXPECT_EQ(text_of(view, "[data-testid=s3-status]"),
            "Credentials resolved (access key …E2E1). Add a bucket name to test access.");
  EXPECT_EQ(text_of(view, "dialog .cloud-sso-code"), nullptr);
  // The token is cached where the AWS command-line tools look for it.
  auto cached = fs::directory_iterator(aws.cache_dir());
  ASSERT_NE(cached, fs::directory_iterator());
  EXPECT_NE(test_support::read_text(cached->path()).find("sso-access-e2e"), std::string::npos);
  ASSERT_TRUE(click(view, "dialog button", "×"));
}

TEST(SignIn, RelayPageInAPopupReportsToItsOpener) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "runs with the other sign-in tests";
  prepare_home();
  WebKitWebView* view = ready_view();
  ASSERT_TRUE(view);
  // A fresh page: the popup clean-up passes that an earlier sign-in left on
  // timers would close this popup too.
  ASSERT_TRUE(reload(view));
  run_js(view,
         "window.__relayMessage = null;"
         "window.addEventListener('message', (e) => { window.__relayMessage = {origin: e.origin, data: e.data}; }, {once: true});"
         "window.open('/oauth-callback.html?code=c1&state=s1&iss=https%3A%2F%2Fshare.example',"
         " 'quillmor-share-oauth', 'popup,width=480,height=680');"
         "return null;");
  auto* builder = shell_of_this_run(true);
  PageJson message;
  bool got = pump_until([&] {
    message = run_js(view, "return window.__relayMessage;");
    return !message.is_null();
  }, 15s);
  ASSERT_TRUE(got) << "the opener got no message from the relay page";
  EXPECT_EQ(message["origin"], "quillmor://localhost");
  EXPECT_EQ(message["data"],
            (PageJson{{"type", "quillmor-share-oauth"}, {"code", "c1"}, {"state", "s1"}, {"iss", "https://share.example"}}));
  // The relay closes itself.
  EXPECT_TRUE(pump_until([&] {
    for (const auto& window : builder->app()->windows())
      if (window->label().starts_with("oauthPopup")) return false;
    return true;
  }, 10s));
}

// No web browser can be opened (none is registered): "Sign in with Google"
// says so and shows the sign-in address; the person opens it by hand and the
// sign-in completes.
TEST(SignIn, EarthEngineWithoutABrowserShowsTheAddressToOpenByHand) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the bus of with-keyring.sh";
  fs::path home = prepare_home();
  WebKitWebView* view = ready_view();
  ASSERT_TRUE(view);
  ASSERT_TRUE(reload(view));
  const fs::path entry = home / "data" / "applications" / "e2e-browser.desktop";
  const fs::path defaults = home / "config" / "mimeapps.list";
  fs::rename(entry, home / "browser.desktop.off");
  fs::rename(defaults, home / "mimeapps.list.off");
  struct Restore {
    fs::path home, entry, defaults;
    ~Restore() {
      fs::rename(home / "browser.desktop.off", entry);
      fs::rename(home / "mimeapps.list.off", defaults);
    }
  } restore{home, entry, defaults};
  std::string opened_before = test_support::read_text(home / "opened.txt");

  ASSERT_TRUE(open_accounts(view));
  ASSERT_TRUE(pump_until([&] { return click(view, ".accounts-view button", "Sign in with Google"); }));
  const std::regex page_address(R"(^http://localhost:5173(/__quillmor_ee_auth\?client_id=[^&]+&state=(quillmor-[0-9a-f]{32}))$)");
  std::smatch match;
  std::string address;
  ASSERT_TRUE(pump_until([&] {
    auto shown = text_of(view, "[data-testid=earth-engine-address]");
    address = shown.is_string() ? shown.get<std::string>() : "";
    return std::regex_match(address, match, page_address);
  }, 30s)) << text_of(view, "[data-testid=earth-engine-message]").dump();
  EXPECT_EQ(text_of(view, "[data-testid=earth-engine-message]"),
            "No web browser could be opened. To sign in, open this address in a web browser on this computer:");
  EXPECT_EQ(test_support::read_text(home / "opened.txt"), opened_before);

  // The person opens the address by hand; Google's library hands the page the token.
  auto page = http_exchange(5173, "GET " + match[1].str() + " HTTP/1.1\r\nHost: localhost:5173\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 200);
  std::string body = R"({"state":")" + match[2].str() + R"(","accessToken":"ya29.by-hand","tokenType":"Bearer","expiresIn":3600})";
  auto posted = http_exchange(5173, "POST /__quillmor_ee_token HTTP/1.1\r\nHost: localhost:5173\r\nOrigin: "
                                    "http://localhost:5173\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(posted.starts_with("HTTP/1.1 204 No Content\r\n")) << posted;
  EXPECT_TRUE(pump_until([&] {
    return text_of(view, "[data-testid=earth-engine-message]") == "Earth Engine sign-in complete." &&
           text_of(view, "[data-testid=earth-engine-address]").is_null();
  }, 20s)) << text_of(view, "[data-testid=earth-engine-message]").dump();
}

}  // namespace
}  // namespace quillmor
