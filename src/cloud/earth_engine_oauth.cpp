#include "cloud/earth_engine_oauth.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cloud/earth_engine_sign_in_page.h"
#include "core/crypto.h"
#include "core/os_error.h"
#include "core/random.h"
#include "core/text.h"

namespace quillmor::cloud {

namespace {

constexpr std::string_view kStatePrefix = "quillmor-";
constexpr std::string_view kInvalidRequest = "Invalid or expired Earth Engine sign-in request.";
// The page's own words once it stopped polling, and what the person can do.
constexpr std::string_view kSignInTimedOut = "Earth Engine sign-in timed out. Start sign-in again from Quillmor.";

std::string origin_of(std::uint16_t port) { return "http://localhost:" + std::to_string(port); }

std::string random_hex_token() { return core::random_hex(16); }

void answer_text(int fd, int status, std::string_view body) { write_sign_in_response(fd, status, "text/plain", body); }

enum class SignInStatus { unknown, pending, timed_out };

// Where the sign-in `state_id` stands. Every queued entry is compared in
// full, so that the time taken tells nothing about how much of it matched.
SignInStatus sign_in_status(EarthEngineOAuthShared& shared, std::string_view state_id) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(shared.pending_mutex);
  auto status = SignInStatus::unknown;
  for (const auto& entry : shared.pending)
    if (core::constant_time_equal(entry.state, state_id) && status == SignInStatus::unknown)
      status = now < entry.given_up ? SignInStatus::pending : SignInStatus::timed_out;
  return status;
}

// Takes a pending sign-in off the queue for its token; one that timed out
// stays, so that its page goes on saying so.
SignInStatus accept_earth_engine_token(EarthEngineOAuthShared& shared, std::string_view state_id) {
  if (!is_earth_engine_state_id(state_id)) return SignInStatus::unknown;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(shared.pending_mutex);
  auto match = shared.pending.end();
  for (auto it = shared.pending.begin(); it != shared.pending.end(); ++it)
    if (core::constant_time_equal(it->state, state_id) && match == shared.pending.end()) match = it;
  if (match == shared.pending.end()) return SignInStatus::unknown;
  if (now >= match->given_up) return SignInStatus::timed_out;
  shared.pending.erase(match);
  return SignInStatus::pending;
}

void store_earth_engine_token(EarthEngineOAuthShared& shared, EarthEngineOAuthToken token) {
  std::lock_guard lock(shared.tokens_mutex);
  auto id = token.state;
  shared.tokens.insert_or_assign(std::move(id), std::move(token));
}

// A request must name the service itself: "localhost" or "127.0.0.1" with
// its port. Anything else is a page whose host name was pointed at the
// loopback address, or no browser at all.
bool is_own_host(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return false;
  auto value = core::ascii_lower(*host);
  auto suffix = ":" + std::to_string(port);
  return value == "localhost" + suffix || value == "127.0.0.1" + suffix;
}

// The media type (before any ";") is application/json, in any case.
bool is_json_media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  auto media = core::trim_white_space(content_type->substr(0, content_type->find(';')));
  return media.size() == 16 && core::ascii_lower(media) == "application/json";
}

void serve_token_post(EarthEngineOAuthShared& shared, int fd, const SignInHttpRequest& request) {
  auto origin = request.header("origin");
  if (!origin || *origin != origin_of(shared.port.load()) || !is_json_media_type(request.header("content-type")))
    return answer_text(fd, 403, "Forbidden");
  auto token = parse_earth_engine_token(request.body);
  if (!token) return answer_text(fd, 400, "Bad request");
  bool has_answer = (token->error && !token->error->empty()) || (token->access_token && !token->access_token->empty());
  if (!has_answer) return answer_text(fd, 400, "Bad request");
  auto status = accept_earth_engine_token(shared, token->state);
  if (status == SignInStatus::timed_out) return answer_text(fd, 410, kSignInTimedOut);
  if (status != SignInStatus::pending) return answer_text(fd, 400, "Bad request");
  store_earth_engine_token(shared, std::move(*token));
  answer_text(fd, 204, "");
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> values;
  for (auto [name, value] : core::split_query_pairs(query)) {
    values.insert_or_assign(decode_query_component(name), decode_query_component(value));
  }
  return values;
}

void serve_sign_in_page(EarthEngineOAuthShared& shared, int fd, const SignInHttpRequest& request) {
  auto query = parse_query(request.query);
  const std::string& client_id = query["client_id"];
  const std::string& state_id = query["state"];
  bool valid = !client_id.empty() && client_id.size() <= kEarthEngineClientIdMaxBytes && is_valid_client_id(client_id) &&
               is_earth_engine_state_id(state_id);
  auto status = valid ? sign_in_status(shared, state_id) : SignInStatus::unknown;
  if (status == SignInStatus::timed_out) return answer_text(fd, 410, kSignInTimedOut);
  if (status != SignInStatus::pending) return answer_text(fd, 400, kInvalidRequest);
  auto nonce = random_hex_token();
  write_sign_in_response(fd, 200, "text/html", render_sign_in_page(nonce, client_id, state_id),
                        {{"Content-Security-Policy", sign_in_page_policy(nonce)},
                         {"X-Frame-Options", "DENY"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"},
                         {"Cache-Control", "no-store"}});
}

// Shuts every served connection that has sent nothing for the quiet time;
// their threads then end at once. Answers how many were shut.
int close_quiet_connections(EarthEngineOAuthShared& shared) {
  auto quiet = std::chrono::duration_cast<std::chrono::steady_clock::duration>(shared.limits.quiet_close).count();
  auto now = sign_in_clock_now();
  int shut = 0;
  std::lock_guard lock(shared.live_mutex);
  for (auto& [number, connection] : shared.live) {
    if (connection.shut || now - connection.heard->load() < quiet) continue;
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.shut = true;
    ++shut;
  }
  return shut;
}

// Shuts the connection served longest (a slow or idle one: a browser sends
// its request as soon as it connects); answers whether there was one.
bool close_oldest_connection(EarthEngineOAuthShared& shared) {
  std::lock_guard lock(shared.live_mutex);
  for (auto& [number, connection] : shared.live) {
    if (connection.shut) continue;
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.shut = true;
    return true;
  }
  return false;
}

std::uint64_t enter_live(EarthEngineOAuthShared& shared, int fd, std::shared_ptr<LastHeard> heard) {
  std::lock_guard lock(shared.live_mutex);
  auto number = shared.next_live++;
  shared.live.emplace(number, EarthEngineOAuthShared::LiveConnection{fd, std::move(heard)});
  return number;
}

void leave_live(EarthEngineOAuthShared& shared, std::uint64_t number) {
  std::lock_guard lock(shared.live_mutex);
  shared.live.erase(number);
}

// Serves one accepted connection on a thread of its own.
void serve_connection(const std::shared_ptr<EarthEngineOAuthShared>& shared, int connection) {
  // Near the cap, quiet connections make room; at the cap the connection
  // served longest does when none is quiet, so that a flood of slow or idle
  // connections cannot keep the browser's return out. Shut connections
  // end at once; only when that many have not yet ended is a newcomer
  // closed unanswered.
  int before = shared->connections.fetch_add(1);
  bool made_room = before + 1 >= kEarthEngineConnectionLimit - kEarthEngineQuietHeadroom &&
                   close_quiet_connections(*shared) > 0;
  if (before >= kEarthEngineConnectionLimit && !made_room)
    made_room = before < 2 * kEarthEngineConnectionLimit && close_oldest_connection(*shared);
  if (before >= kEarthEngineConnectionLimit && !made_room) {
    shared->connections.fetch_sub(1);
    ::close(connection);
    return;
  }
  auto heard = std::make_shared<LastHeard>(sign_in_clock_now());
  auto number = enter_live(*shared, connection, heard);
  try {
    std::thread([shared, connection, heard, number] {
      handle_earth_engine_request(*shared, connection, heard.get());
      leave_live(*shared, number);
      close_sign_in_connection(connection);
      shared->connections.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    leave_live(*shared, number);
    ::close(connection);
    shared->connections.fetch_sub(1);
  }
}

// Accepts connections on every listener for the life of the process.
void earth_engine_accept_loop(std::shared_ptr<EarthEngineOAuthShared> shared, std::vector<int> listeners) {
  std::vector<pollfd> watched;
  for (int fd : listeners) watched.push_back({fd, POLLIN, 0});
  while (true) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    for (const auto& entry : watched) {
      if (!(entry.revents & POLLIN)) {
        // A listener in error: wait a moment rather than spin.
        if (entry.revents) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // The listeners do not block: a connection gone before its accept
      // leaves nothing to wait for.
      int connection = ::accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        serve_connection(shared, connection);
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
        // Out of descriptors and the like: wait a moment rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
}

std::string port_in_use_message(std::uint16_t port) {
  auto text = std::to_string(port);
  return "Could not start Earth Engine OAuth helper on http://localhost:" + text +
         " because the port is already in use. Close any running Quillmor dev server or other app using port " + text +
         ", then try again.";
}

// The answer to a start whose listener on `port` failed with `error`.
std::unexpected<std::string> listen_failure(std::uint16_t port, int error) {
  if (error == EADDRINUSE) return std::unexpected(port_in_use_message(port));
  return std::unexpected("Could not start Earth Engine OAuth helper on http://localhost:" + std::to_string(port) + ": " +
                         core::os_error_text(error));
}

// A listening socket on one loopback address and `port` (0: any free one),
// or the errno of the step that failed.
std::expected<int, int> listen_on(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // ::1 is bound even while it is missing from the loopback interface, so
    // that no other program can take the port there when the address returns.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on) != 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    address->sin6_addr = in6addr_loopback;
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *address;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 128) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// Binds the state's port on 127.0.0.1 and on ::1, the two addresses a
// browser may use for "localhost"; answers the listening sockets. Only a
// system without IPv6 (no socket of that family at all) has the first alone:
// no browser and no other program reaches ::1 there.
std::expected<std::vector<int>, std::string> bind_listeners(EarthEngineOAuthShared& shared) {
  auto wanted = shared.port.load();
  // A free port taken for 127.0.0.1 may be held on ::1: a few tries.
  for (int tries = 0;; ++tries) {
    auto v4 = listen_on(AF_INET, wanted);
    if (!v4) return listen_failure(wanted, v4.error());
    auto port = bound_port(*v4);
    auto v6 = listen_on(AF_INET6, port);
    if (v6 || v6.error() == EAFNOSUPPORT) {
      shared.port = port;
      return v6 ? std::vector<int>{*v4, *v6} : std::vector<int>{*v4};
    }
    ::close(*v4);
    if (v6.error() != EADDRINUSE || wanted != 0 || tries >= 8) return listen_failure(wanted != 0 ? wanted : port, v6.error());
  }
}

bool start_accept_thread(const std::shared_ptr<EarthEngineOAuthShared>& shared, const std::vector<int>& listeners) {
  try {
    std::thread(earth_engine_accept_loop, shared, listeners).detach();
    return true;
  } catch (const std::system_error&) {
    for (int fd : listeners) ::close(fd);
    return false;
  }
}

// Makes sure the service listens on both loopback addresses: the first start
// binds them; a later one binds ::1 where the system had no IPv6 before, and
// refuses while another program holds it.
std::expected<void, std::string> hold_listeners(EarthEngineOAuthState& state) {
  std::lock_guard lock(state.listen_mutex);
  auto& shared = state.shared;
  if (state.listener_started && state.holds_ipv6) return {};
  std::vector<int> listeners;
  if (!state.listener_started) {
    auto bound = bind_listeners(*shared);
    if (!bound) return std::unexpected(std::move(bound.error()));
    listeners = std::move(*bound);
  } else {
    auto v6 = listen_on(AF_INET6, shared->port.load());
    if (!v6 && v6.error() == EAFNOSUPPORT) return {};
    if (!v6) return listen_failure(shared->port.load(), v6.error());
    listeners.push_back(*v6);
  }
  bool with_ipv6 = listeners.size() == 2 || state.listener_started;
  if (!start_accept_thread(shared, listeners))
    return std::unexpected("Could not start Earth Engine OAuth helper on " + origin_of(shared->port.load()) +
                           ": no thread could be started.");
  state.listener_started = true;
  state.holds_ipv6 = with_ipv6;
  return {};
}

}  // namespace

core::Json EarthEngineOAuthToken::to_json() const {
  auto or_null = [](const auto& value) { return value ? core::Json(*value) : core::Json(nullptr); };
  core::Json record = core::Json::object();
  record["state"] = state;
  record["accessToken"] = or_null(access_token);
  record["tokenType"] = or_null(token_type);
  record["expiresIn"] = or_null(expires_in);
  record["error"] = or_null(error);
  return record;
}

std::expected<EarthEngineOAuthToken, std::string> parse_earth_engine_token(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected("expected an object");
  auto text = [&](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    auto found = parsed->find(key);
    if (found == parsed->end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) return std::unexpected("`" + std::string(key) + "` must be a string");
    return found->get<std::string>();
  };
  EarthEngineOAuthToken token;
  auto state = text("state");
  if (!state) return std::unexpected(state.error());
  if (!*state) return std::unexpected("missing field `state`");
  token.state = std::move(**state);
  for (auto [key, field] : {std::pair{"accessToken", &token.access_token}, std::pair{"tokenType", &token.token_type},
                            std::pair{"error", &token.error}}) {
    auto value = text(key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  if (auto found = parsed->find("expiresIn"); found != parsed->end() && !found->is_null()) {
    // Whole seconds only: a fraction or a sign makes the record unreadable.
    if (!found->is_number_unsigned()) return std::unexpected("`expiresIn` must be a non-negative integer");
    token.expires_in = found->get<std::uint64_t>();
  }
  return token;
}

bool is_valid_client_id(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_earth_engine_state_id(std::string_view text) {
  if (text.size() != kStatePrefix.size() + 32 || !text.starts_with(kStatePrefix)) return false;
  for (char c : text.substr(kStatePrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string url_query_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string decode_query_component(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      // Two digits, or (as the unsigned parser reads them) "+" and one digit.
      int high = hex(text[i + 1]), low = hex(text[i + 2]);
      int value = high >= 0 && low >= 0 ? high * 16 + low : (text[i + 1] == '+' && low >= 0 ? low : -1);
      if (value < 0) {
        out += '%';
        continue;
      }
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += c;
    }
  }
  return core::utf8_lossy(out);
}

void handle_earth_engine_request(EarthEngineOAuthShared& shared, int fd, LastHeard* heard) {
  auto request = read_sign_in_request(fd, shared.limits, heard);
  if (!request) return answer_text(fd, 400, "Bad request");
  if (!is_own_host(request->header("host"), shared.port.load())) return answer_text(fd, 403, "Forbidden");
  if (request->method == "POST" && request->path == kEarthEngineTokenPath) return serve_token_post(shared, fd, *request);
  if (request->method == "GET" && request->path == kEarthEngineAuthPath) return serve_sign_in_page(shared, fd, *request);
  answer_text(fd, 404, "Not found");
}

std::expected<EarthEngineSignIn, std::string> start_earth_engine_oauth(EarthEngineOAuthState& state,
                                                                       std::string_view client_id_arg) {
  auto client_id = core::trim_white_space(client_id_arg);
  if (client_id.empty()) return std::unexpected("Earth Engine OAuth client ID is required.");
  if (client_id.size() > kEarthEngineClientIdMaxBytes || !is_valid_client_id(client_id))
    return std::unexpected("Earth Engine OAuth client ID contains unexpected characters.");

  if (auto held = hold_listeners(state); !held) return std::unexpected(std::move(held.error()));

  auto state_id = std::string(kStatePrefix) + random_hex_token();
  {
    std::lock_guard lock(state.shared->pending_mutex);
    while (state.shared->pending.size() >= kEarthEnginePendingLimit) state.shared->pending.pop_front();
    state.shared->pending.push_back({state_id, std::chrono::steady_clock::now() + state.shared->sign_in_lifetime});
  }
  auto url = origin_of(state.shared->port.load()) + std::string(kEarthEngineAuthPath) +
             "?client_id=" + url_query_encode(client_id) + "&state=" + url_query_encode(state_id);
  return EarthEngineSignIn{std::move(url), std::move(state_id)};
}

std::optional<EarthEngineOAuthToken> poll_earth_engine_oauth(EarthEngineOAuthState& state, std::string_view state_id) {
  std::lock_guard lock(state.shared->tokens_mutex);
  auto found = state.shared->tokens.find(state_id);
  if (found == state.shared->tokens.end()) return std::nullopt;
  auto record = std::move(found->second);
  state.shared->tokens.erase(found);
  return record;
}

}  // namespace quillmor::cloud
