#include "net/http_engine.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.h"
#include "net/http_client_core.h"
#include "net/http_response_head.h"
#include "runtime/runtime.h"

namespace quillmor::net::detail {

namespace {
// libcurl hands the body over in pieces of at most 16 KiB. Pieces that arrive
// while the reader has not yet taken the previous ones are joined up to this
// size, so a reader that falls behind catches up in a few large steps rather
// than in one wake-up and one write per 16 KiB.
constexpr std::size_t kLargestChunk = 1024 * 1024;
// The piece in which buffered body bytes are written to a file and counted.
constexpr std::size_t kCountedPiece = 64 * 1024;
// Idle connections a client keeps open for reuse, per engine.
constexpr long kIdleConnections = 256;

// The client thread's transfers whose readers are woken once its current
// pass over the sockets is over: a small answer's head, body and end then
// arrive in one wake-up of the reader, not three hand-overs to the runtime.
thread_local std::vector<std::shared_ptr<Transfer>>* deferred_wakes = nullptr;

// Wakes whoever waits on `transfer`; releases `lock` first.
void wake(Transfer& transfer, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  if (!deferred_wakes) return transfer.changed.set();
  if (std::exchange(transfer.wake_deferred, true)) return;
  deferred_wakes->push_back(transfer.shared_from_this());
}

void wake_deferred(std::vector<std::shared_ptr<Transfer>>& transfers) {
  for (auto& transfer : transfers) transfer->wake_deferred = false;
  // Waking a task hands it to the runtime, which often has to wake a worker
  // thread for it, a step that costs the client thread more than reading a
  // small answer. When a pass ends many transfers at once, blocking-pool
  // threads wake their readers side by side, and the client thread goes on
  // with the transfers still running. A share no pool thread can take at once
  // is woken here, so a full pool never holds a wake-up back.
  constexpr std::size_t kWokenHere = 8;
  constexpr std::size_t kLargestShares = 4;
  std::size_t shares = transfers.size() <= kWokenHere ? 0 : std::min(kLargestShares, transfers.size() / kWokenHere);
  for (std::size_t share = 0; share < shares; ++share) {
    std::vector<std::shared_ptr<Transfer>> taken;
    for (std::size_t i = share; i < transfers.size(); i += shares) taken.push_back(transfers[i]);
    auto handed = runtime::Runtime::get().blocking_pool().try_submit([taken = std::move(taken)] {
      for (const auto& transfer : taken) transfer->changed.set();
    });
    if (!handed) handed.error()();
  }
  if (!shares)
    for (auto& transfer : transfers) transfer->changed.set();
  transfers.clear();
}

void publish_head(Transfer& transfer) {
  if (transfer.head_published) return;
  transfer.head_published = true;
  std::string final_url = transfer.url;
  int status = transfer.block_status;
  if (transfer.native_redirects) {
    char* effective = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      final_url = effective;
    long code = 0;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code) status = static_cast<int>(code);
  }
  bool out_of_range = length_out_of_range(transfer.block_headers);
  for (const auto& [name, value] : transfer.block_headers)
    if (name == "content-length") transfer.body_left = stated_length(value).value_or(0);
  std::unique_lock lock(transfer.mutex);
  transfer.head_ready = true;
  transfer.length_out_of_range = out_of_range;
  transfer.status = status;
  transfer.response_headers = std::move(transfer.block_headers);
  transfer.final_url = std::move(final_url);
  wake(transfer, lock);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (transfer.head_published) return length;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim (1xx) answer, a hop, or the final one.
    auto space = line.find(' ');
    transfer.block_status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    transfer.block_headers.clear();
    return length;
  }
  if (line.empty()) {
    // With libcurl following redirects the final block is known only when
    // its body starts or the transfer ends.
    if (!transfer.native_redirects && transfer.block_status >= 200) publish_head(transfer);
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !transfer.block_headers.empty()) {
    transfer.block_headers.back().second += " " + std::string(trim_ows(line));
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer.block_headers.emplace_back(core::ascii_lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return length;
}

// Adds a written piece to the count; once the count has grown by a step or
// more since the last report, queues a report for the reader.
void count_written(Transfer& transfer, std::size_t length) {
  transfer.sink_written += length;
  if (transfer.sink_written - transfer.sink_reported < transfer.sink_step) return;
  transfer.sink_reported = transfer.sink_written;
  std::unique_lock lock(transfer.mutex);
  transfer.progress_counts.push_back(transfer.sink_written);
  wake(transfer, lock);
}

// Writes a piece of the body unless it would take the file past the limit.
int write_capped(const Transfer& transfer, const core::FileDescriptor& file, core::ByteView piece) {
  if (piece.size() > transfer.sink_limit - std::min(transfer.sink_written, transfer.sink_limit)) return EFBIG;
  return file.write_all(piece);
}

// A piece of a body that goes to a file: written here, on the client thread.
std::size_t sink_body(Transfer& transfer, const char* data, std::size_t length) {
  if (int error = write_capped(transfer, *transfer.sink, core::as_bytes(std::string_view(data, length)))) {
    transfer.sink_failure = error;
    return 0;  // anything but `length` ends the transfer with a write error
  }
  count_written(transfer, length);
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  publish_head(transfer);
  if (transfer.sink) return sink_body(transfer, data, length);
  std::unique_lock lock(transfer.mutex);
  if (transfer.buffered >= kPauseAtBuffered) {
    // libcurl keeps this data and delivers it again after the resume.
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (transfer.chunks.empty() || transfer.chunks.back().size() + length > kLargestChunk) {
    // Room for what the stated length still promises, within the largest
    // chunk (a coded body may be longer than stated: the chunk then grows).
    auto& chunk = transfer.chunks.emplace_back();
    chunk.reserve(std::max<std::size_t>(length, static_cast<std::size_t>(std::min<std::uint64_t>(transfer.body_left, kLargestChunk))));
  }
  transfer.chunks.back().insert(transfer.chunks.back().end(), bytes, bytes + length);
  transfer.body_left -= std::min<std::uint64_t>(transfer.body_left, length);
  transfer.buffered += length;
  wake(transfer, lock);
  return length;
}

}  // namespace

Engine::~Engine() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  if (multi_) curl_multi_cleanup(multi_);
  if (idle_watch_ >= 0) ::close(idle_watch_);
}

namespace {
std::string endpoints_key(std::string_view local_ip, long local_port, std::string_view remote_ip, long remote_port) {
  return std::string(local_ip) + " " + std::to_string(local_port) + " " + std::string(remote_ip) + " " +
         std::to_string(remote_port);
}
}  // namespace

int Engine::on_prerequest(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  // The connection is about to carry a request: its answer is no stray.
  auto& transfer = *static_cast<Transfer*>(user);
  auto& engine = *transfer.engine;
  engine.leave_connection(transfer, false);  // a redirect libcurl follows on another connection
  transfer.connection = endpoints_key(local_ip, local_port, primary_ip, primary_port);
  ++engine.in_use_[transfer.connection];
  auto found = engine.idle_by_endpoints_.find(transfer.connection);
  if (found != engine.idle_by_endpoints_.end()) engine.unwatch(found->second);
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Engine::on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && transfer.address_filter && *transfer.address_filter) {
    auto ip = IpAddress::of_sockaddr(&address->addr);
    if (!ip) return CURL_SOCKET_BAD;
    if (auto refused = (*transfer.address_filter)(*ip)) {
      transfer.refusal = std::move(*refused);
      return CURL_SOCKET_BAD;
    }
  }
  curl_socket_t opened = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (opened != CURL_SOCKET_BAD) transfer.engine->count_socket(opened, transfer.origin);
  return opened;
}

int Engine::on_close_socket(void* user, curl_socket_t socket) {
  auto& engine = *static_cast<Engine*>(user);
  engine.unwatch(socket);
  engine.uncount_socket(socket);
  return ::close(socket);
}

std::ptrdiff_t Engine::spare(const std::string& origin) const {
  std::lock_guard lock(use_mutex_);
  auto found = use_.find(origin);
  if (found == use_.end()) return 0;
  return static_cast<std::ptrdiff_t>(found->second.kept) - static_cast<std::ptrdiff_t>(found->second.busy);
}

void Engine::count_start(const std::string& origin) {
  load_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(use_mutex_);
  ++use_[origin].busy;
}

void Engine::count_end(const std::string& origin) {
  load_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(use_mutex_);
  auto found = use_.find(origin);
  if (found == use_.end()) return;
  if (found->second.busy) --found->second.busy;
  if (!found->second.busy && !found->second.kept) use_.erase(found);
}

void Engine::count_socket(curl_socket_t socket, const std::string& origin) {
  socket_origin_[socket] = origin;
  std::lock_guard lock(use_mutex_);
  ++use_[origin].kept;
}

void Engine::uncount_socket(curl_socket_t socket) {
  auto known = socket_origin_.find(socket);
  if (known == socket_origin_.end()) return;
  std::lock_guard lock(use_mutex_);
  auto found = use_.find(known->second);
  if (found != use_.end()) {
    if (found->second.kept) --found->second.kept;
    if (!found->second.busy && !found->second.kept) use_.erase(found);
  }
  socket_origin_.erase(known);
}

void Engine::unwatch(curl_socket_t socket) {
  auto found = idle_by_socket_.find(socket);
  if (found == idle_by_socket_.end()) return;
  ::epoll_ctl(idle_watch_, EPOLL_CTL_DEL, socket, nullptr);
  idle_by_endpoints_.erase(found->second);
  idle_by_socket_.erase(found);
}

void Engine::leave_connection(Transfer& transfer, bool reusable) {
  if (transfer.connection.empty()) return;
  auto key = std::exchange(transfer.connection, {});
  auto found = in_use_.find(key);
  if (found == in_use_.end() || --found->second > 0) return;  // another transfer shares it
  in_use_.erase(found);
  if (reusable) watch_idle(transfer.easy, key);
}

void Engine::watch_idle(CURL* easy, const std::string& key) {
  // HTTP/2 frames its streams and TLS its records (a session ticket may come
  // after the answer): only plain HTTP/1 has nothing to say between requests.
  long version = 0;
  char* scheme = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (!easy || curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3 ||
      curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme || core::ascii_lower(scheme) != "http" ||
      curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
    return;
  unwatch(socket);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = socket;
  if (::epoll_ctl(idle_watch_, EPOLL_CTL_ADD, socket, &event) != 0) return;
  idle_by_endpoints_[key] = socket;
  idle_by_socket_[socket] = key;
}

void Engine::end_written_idle() {
  epoll_event events[64];
  int count = ::epoll_wait(idle_watch_, events, 64, 0);
  for (int i = 0; i < count; ++i) {
    curl_socket_t socket = events[i].data.fd;
    char byte;
    ssize_t peeked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
      // Ended and emptied: the pool's check before a reuse then finds it
      // closed (libcurl counts a connection with unread bytes as alive).
      ::shutdown(socket, SHUT_RDWR);
      char sink[16384];
      for (int reads = 0; reads < 64 && ::recv(socket, sink, sizeof sink, MSG_DONTWAIT) > 0; ++reads) {
      }
    }
    // A close by the server is the pool's to find; either way the connection
    // is watched no more.
    unwatch(socket);
  }
}

std::expected<void, std::string> Engine::open() {
  multi_ = curl_multi_init();
  if (!multi_) return std::unexpected("could not create the transfer engine");
  // libcurl otherwise sizes the idle pool from the transfers in flight, so
  // a burst that ends closes most of the connections it opened.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
  idle_watch_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (idle_watch_ < 0) return std::unexpected("could not create the transfer engine");
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("could not start the client thread: ") + error.what());
  }
  return {};
}

void Engine::start(std::shared_ptr<Transfer> transfer) {
  post({Op::Start, std::move(transfer)});
}

void Engine::post(Command command) {
  bool wake;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(command));
    // A busy client thread looks at the queue again before it sleeps; only
    // a sleeping one needs waking, and only once.
    wake = sleeping_ && !std::exchange(woken_, true);
  }
  if (wake) curl_multi_wakeup(multi_);
}

void Engine::attach_sink(const std::shared_ptr<Transfer>& held, core::FileDescriptor file, std::uint64_t step,
                         std::uint64_t limit) {
  Transfer& transfer = *held;
  std::deque<core::Bytes> chunks;
  bool paused = false;
  {
    std::lock_guard lock(transfer.mutex);
    chunks.swap(transfer.chunks);
    transfer.buffered = 0;
    paused = std::exchange(transfer.paused, false);
  }
  transfer.sink_step = step;
  transfer.sink_limit = limit;
  int error = 0;
  // Buffered chunks are large (up to a mebibyte each): written and counted
  // in pieces no larger than the transport's, so that a report still comes
  // close after each further step.
  for (const auto& chunk : chunks) {
    for (std::size_t at = 0; at < chunk.size() && !error; at += kCountedPiece) {
      std::size_t piece = std::min(kCountedPiece, chunk.size() - at);
      if (!(error = write_capped(transfer, file, core::ByteView(chunk).subspan(at, piece)))) count_written(transfer, piece);
    }
    if (error) break;
  }
  transfer.sink_failure = error;
  bool running = transfer.easy != nullptr;
  if (running && !error) transfer.sink.emplace(std::move(file));
  {
    std::unique_lock lock(transfer.mutex);
    transfer.sink_attached = true;
    transfer.sunk = transfer.sink_written;
    transfer.sink_error = error;
    wake(transfer, lock);
  }
  if (running && error) end(held, CURLE_WRITE_ERROR, curl_easy_strerror(CURLE_WRITE_ERROR), false);
  else if (running && paused) curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
}

void Engine::run() {
  std::vector<std::shared_ptr<Transfer>> woken;
  deferred_wakes = &woken;
  for (;;) {
    std::deque<Command> commands;
    {
      std::lock_guard lock(queue_mutex_);
      if (stopping_) break;
      commands.swap(queue_);
    }
    // Before any request may reuse a connection.
    if (!idle_by_socket_.empty()) end_written_idle();
    for (auto& command : commands) {
      switch (command.op) {
        case Op::Start: begin(std::move(command.transfer)); break;
        case Op::Cancel: end(command.transfer, CURLE_ABORTED_BY_CALLBACK, "the request was cancelled", true); break;
        case Op::Resume:
          if (command.transfer->easy) curl_easy_pause(command.transfer->easy, CURLPAUSE_CONT);
          break;
        case Op::Sink: attach_sink(command.transfer, std::move(*command.file), command.step, command.limit); break;
      }
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = active_.find(message->easy_handle);
      if (found == active_.end()) continue;
      auto transfer = found->second;
      CURLcode result = message->data.result;
      if (result == CURLE_OK) publish_head(*transfer);
      end(transfer, result, transfer->error_buffer[0] ? transfer->error_buffer : curl_easy_strerror(result), false);
    }
    wake_deferred(woken);
    {
      std::lock_guard lock(queue_mutex_);
      if (!queue_.empty() || stopping_) continue;
      sleeping_ = true;
    }
    curl_waitfd idle{idle_watch_, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi_, &idle, 1, 1000, nullptr);
    std::lock_guard lock(queue_mutex_);
    sleeping_ = false;
    woken_ = false;
  }
  // The client is going away: every transfer still running ends.
  while (!active_.empty()) end(active_.begin()->second, CURLE_ABORTED_BY_CALLBACK, "the client was closed", true);
  wake_deferred(woken);
  deferred_wakes = nullptr;
}

void Engine::end(std::shared_ptr<Transfer> held, CURLcode result, std::string detail, bool cancelled) {
  Transfer& transfer = *held;
  // A finished exchange leaves its connection in the pool (unless the
  // transfer forbade reuse); a cut one is closed by the removal below.
  leave_connection(transfer, result == CURLE_OK && !cancelled);
  if (transfer.easy) {
    curl_multi_remove_handle(multi_, transfer.easy);
    curl_easy_cleanup(transfer.easy);
    active_.erase(transfer.easy);
    transfer.easy = nullptr;
  }
  curl_slist_free_all(std::exchange(transfer.header_list, nullptr));
  curl_slist_free_all(std::exchange(transfer.resolve_list, nullptr));
  transfer.sink.reset();  // closes the transfer's own descriptor of the file
  std::unique_lock lock(transfer.mutex);
  if (transfer.done) return;
  transfer.done = true;
  count_end(transfer.origin);
  transfer.sunk = transfer.sink_written;
  transfer.sink_error = transfer.sink_failure;
  transfer.cancelled = cancelled;
  transfer.result = result;
  transfer.error_detail = std::move(detail);
  if (result == CURLE_COULDNT_CONNECT && transfer.refusal) transfer.refused_because = transfer.refusal;
  wake(transfer, lock);
}

void Engine::begin(std::shared_ptr<Transfer> transfer) {
  CURL* easy = curl_easy_init();
  if (!easy) return end(transfer, CURLE_OUT_OF_MEMORY, "out of memory", false);
  transfer->easy = easy;
  active_[easy] = transfer;
  if (!configure(*transfer)) return end(transfer, CURLE_FAILED_INIT, "the request could not be set up", false);
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK)
    return end(transfer, CURLE_FAILED_INIT, "the request could not be started", false);
}

bool Engine::configure(Transfer& t) {
  const auto& settings = core_.settings();
  CURL* e = t.easy;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (settings.decode_content) set(CURLOPT_ACCEPT_ENCODING, "");
  else set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &Engine::on_prerequest);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
  if (!settings.use_proxies) set(CURLOPT_PROXY, "");
  if (!settings.user_agent.empty()) set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  if (settings.connect_timeout.count() > 0)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  if (t.timeout_ms > 0) set(CURLOPT_TIMEOUT_MS, t.timeout_ms);
  if (settings.read_timeout) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.read_timeout->count()));
  }
  if (settings.receive_buffer) set(CURLOPT_BUFFERSIZE, *settings.receive_buffer);
  if (t.native_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
  }
  if (CURLSH* share = core_.cookie_share()) {
    set(CURLOPT_SHARE, share);
    set(CURLOPT_COOKIEFILE, "");
  }
  if (core_.has_tls_material()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &ClientCore::on_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(&core_)));
  }
  for (const auto& entry : t.resolve) t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
  if (t.resolve_list) set(CURLOPT_RESOLVE, t.resolve_list);

  // Headers: the caller's, plus blanks that keep libcurl from adding its own
  // Expect and (for bodies) form Content-Type.
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : t.headers) {
    auto lower = core::ascii_lower(name);
    has_content_type = has_content_type || lower == "content-type";
    has_expect = has_expect || lower == "expect";
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (t.body && !has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  set(CURLOPT_HTTPHEADER, t.header_list);

  if (t.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
    // What follows a HEAD answer cannot be told from a stray body, and a
    // later request on the connection would read it as its own answer.
    set(CURLOPT_FORBID_REUSE, 1L);
  } else if (t.method == "POST" || t.body) {
    if (t.method != "POST") set(CURLOPT_CUSTOMREQUEST, t.method.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body ? t.body->size() : 0));
    set(CURLOPT_POSTFIELDS, t.body && !t.body->empty() ? reinterpret_cast<const char*>(t.body->data()) : "");
  } else if (t.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }
  return ok;
}

}  // namespace quillmor::net::detail
