#pragma once
// The Earth Engine sign-in: a small HTTP/1.1 service on the loopback port
// 5173 serves the sign-in page under "http://localhost:5173" and receives the
// access token that page obtains from Google. `start_earth_engine_oauth`
// starts the service on first use and registers a pending sign-in;
// `poll_earth_engine_oauth` hands the token over once, after it arrived.
//
// A browser may reach "localhost" on 127.0.0.1 or on ::1, so the service
// listens on both and does not start while another program holds either: no
// one else can receive the sign-in. It holds ::1 even while that address is
// missing from the loopback interface, so that no other program takes it when
// it comes back; only a system without IPv6 at all leaves ::1 out, and each
// start tries it again.
// A sign-in ends when the page stops polling for it (after
// `kEarthEngineSignInLifetime`): its page and its token are refused then.
//
// The service answers only requests addressed to localhost or 127.0.0.1 on
// its own port (a web page that rebinds its host name to the loopback address
// is refused), serves a bounded number of connections at a time, each for a
// bounded time, and compares state values in constant time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/sign_in_http.h"
#include "core/json.h"

namespace quillmor::cloud {

inline constexpr std::uint16_t kEarthEnginePort = 5173;
inline constexpr std::string_view kEarthEngineAuthPath = "/__quillmor_ee_auth";
inline constexpr std::string_view kEarthEngineTokenPath = "/__quillmor_ee_token";
inline constexpr std::size_t kEarthEnginePendingLimit = 16;
inline constexpr std::size_t kEarthEngineClientIdMaxBytes = 256;
// Connections served at the same time. From the limit less the headroom on,
// connections that have sent nothing for a while
// (`SignInHttpLimits::quiet_close`) are closed to make room; at the limit,
// the one served longest is closed for a newcomer.
inline constexpr int kEarthEngineConnectionLimit = 32;
inline constexpr int kEarthEngineQuietHeadroom = 8;
// How long the page polls for a sign-in's token (300 polls a second apart)
// before it says the sign-in timed out.
inline constexpr std::chrono::seconds kEarthEngineSignInLifetime{300};

// The record the sign-in page posts and the poll answers.
struct EarthEngineOAuthToken {
  std::string state;
  std::optional<std::string> access_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> error;

  // {state, accessToken, tokenType, expiresIn, error}, absent ones null.
  core::Json to_json() const;
};

// What the accept thread, the connection threads and the commands share.
struct EarthEngineOAuthShared {
  explicit EarthEngineOAuthShared(std::uint16_t listen_port) : port(listen_port) {}
  struct PendingSignIn {
    std::string state;
    std::chrono::steady_clock::time_point given_up;  // when the page stops polling
  };
  std::mutex pending_mutex;
  std::deque<PendingSignIn> pending;  // sign-ins waiting for a token, oldest first
  // For the sign-ins started from now on; read by the commands only (tests
  // shorten it).
  std::chrono::steady_clock::duration sign_in_lifetime = kEarthEngineSignInLifetime;
  std::mutex tokens_mutex;
  std::map<std::string, EarthEngineOAuthToken, std::less<>> tokens;  // by state id, until polled
  std::atomic<std::uint16_t> port;  // the port listened on (set when bound)
  std::atomic<int> connections{0};
  SignInHttpLimits limits;
  // The connections being served, by number: each socket and when it last
  // delivered bytes. An entry leaves before its socket is closed, so a socket
  // shut from here is always still the connection's own.
  struct LiveConnection {
    int fd = -1;
    std::shared_ptr<LastHeard> heard;
    bool shut = false;
  };
  std::mutex live_mutex;
  std::map<std::uint64_t, LiveConnection> live;
  std::uint64_t next_live = 0;
};

struct EarthEngineOAuthState {
  static constexpr std::string_view type_name = "quillmor_desktop_lib::earth_engine_oauth::EarthEngineOAuthState";
  // The service listens on 5173; only the test harness names another port
  // (0: any free one).
  explicit EarthEngineOAuthState(std::uint16_t port = kEarthEnginePort)
      : shared(std::make_shared<EarthEngineOAuthShared>(port)) {}
  std::shared_ptr<EarthEngineOAuthShared> shared;
  std::mutex listen_mutex;       // held while a start binds the listeners
  bool listener_started = false;  // guarded by `listen_mutex`
  bool holds_ipv6 = false;        // ... and whether ::1 is among them
};

// A started sign-in: the page to open and the state that names it.
struct EarthEngineSignIn {
  std::string url;
  std::string state;
};

// Starts the helper service on first use and registers a new sign-in.
std::expected<EarthEngineSignIn, std::string> start_earth_engine_oauth(EarthEngineOAuthState& state,
                                                                       std::string_view client_id);
// The sign-in's token record, once, when it has arrived; none before.
std::optional<EarthEngineOAuthToken> poll_earth_engine_oauth(EarthEngineOAuthState& state, std::string_view state_id);

// Serves one request on the connection `fd` (which the caller closes);
// `heard` (when given) follows the reads.
void handle_earth_engine_request(EarthEngineOAuthShared& shared, int fd, LastHeard* heard = nullptr);

std::expected<EarthEngineOAuthToken, std::string> parse_earth_engine_token(std::string_view body);
bool is_valid_client_id(std::string_view text);
bool is_earth_engine_state_id(std::string_view text);
std::string url_query_encode(std::string_view text);
std::string decode_query_component(std::string_view text);

}  // namespace quillmor::cloud
