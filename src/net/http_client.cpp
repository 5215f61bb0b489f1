#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/openssl.h"
#include "core/text.h"
#include "net/request_headers.h"
#include "runtime/ready_signal.h"

namespace quillmor::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// Bytes a reader may fall behind before the transfer pauses, and the level
// below which it resumes: a slow reader never makes the body pile up.
constexpr std::size_t kPauseAtBuffered = 2 * 1024 * 1024;
constexpr std::size_t kResumeBelowBuffered = 512 * 1024;
// libcurl hands the body over in pieces of at most 16 KiB. Pieces that arrive
// while the reader has not yet taken the previous ones are joined up to this
// size, so a reader that falls behind catches up in a few large steps rather
// than in one wake-up and one write per 16 KiB.
constexpr std::size_t kLargestChunk = 1024 * 1024;
// The piece in which buffered body bytes are written to a file and counted.
constexpr std::size_t kCountedPiece = 64 * 1024;
// Idle connections a client keeps open for reuse, per engine.
constexpr long kIdleConnections = 256;
// Processors a machine needs before a client runs a second engine.
constexpr unsigned kProcessorsForTwoEngines = 4;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_header_value(std::string_view text) {
  for (unsigned char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The length a Content-Length value states: none unless it is all digits,
// and none for 2^63 or more, which the transfer engine cannot count (it would
// read such a body to the end of the connection and call a cut-off complete).
std::optional<std::uint64_t> stated_length(std::string_view value) {
  constexpr std::uint64_t kLargest = INT64_MAX;
  value = trim_ows(value);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (kLargest - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

// A Content-Length of digits that states 2^63 or more.
bool length_out_of_range(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    auto digits = trim_ows(value);
    bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits && !stated_length(digits)) return true;
  }
  return false;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL without a user name or password, for error texts.
std::string url_for_text(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  auto authority = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority);
  auto at = url.rfind('@', authority_end == std::string::npos ? url.size() : authority_end);
  if (at == std::string::npos || at < authority) return url;
  return url.substr(0, authority) + url.substr(at + 1);
}

using core::openssl_error;
using core::OpenSslPtr;
using core::x509_of;
}  // namespace

// ---- Errors ----

namespace {
std::string_view kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder: return "builder error";
    case HttpError::Kind::Request: return "error sending request";
    case HttpError::Kind::Redirect: return "error following redirect";
    case HttpError::Kind::Body: return "error reading the response body";
    case HttpError::Kind::Cancelled: return "request cancelled";
  }
  return "request failed";
}
}  // namespace

std::string HttpError::text() const {
  std::string out(kind_text(kind));
  if (!url.empty()) out += " for url (" + url_for_text(url) + ")";
  if (!detail.empty()) out += ": " + detail;
  return out;
}

std::string HttpError::text_without_url() const {
  std::string out(kind_text(kind));
  if (!detail.empty()) out += ": " + detail;
  return out;
}

std::vector<std::string> HttpError::chain() const {
  std::vector<std::string> all{text()};
  all.insert(all.end(), causes.begin(), causes.end());
  return all;
}

// ---- Transfers and the client thread ----

namespace detail {

struct Transfer : std::enable_shared_from_this<Transfer> {
  // Fixed before the transfer starts.
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<core::Bytes> body;
  long timeout_ms = 0;
  std::vector<std::string> resolve;  // "host:port:address,…"
  bool native_redirects = false;
  const AddressFilter* address_filter = nullptr;
  class Engine* engine = nullptr;  // set when it starts

  // The client thread's own.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  int block_status = 0;
  HeaderList block_headers;
  bool head_published = false;
  std::uint64_t body_left = 0;  // what the stated length still promises; sizes new chunks
  std::optional<std::string> refusal;
  // Once `write_body_to` handed the body a file: the file, the bytes written
  // to it, the count at the last progress report, and the error of a failed write.
  std::optional<core::FileDescriptor> sink;
  std::uint64_t sink_written = 0;
  std::uint64_t sink_step = 1;
  std::uint64_t sink_reported = 0;
  int sink_failure = 0;
  bool wake_deferred = false;  // queued to be woken at the end of the client thread's pass

  // Shared with the reader, under `mutex`; `changed` is set after each change.
  std::mutex mutex;
  runtime::ReadySignal changed;
  bool head_ready = false;
  int status = 0;
  HeaderList response_headers;
  std::string final_url;
  std::deque<core::Bytes> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool done = false;
  bool cancelled = false;
  bool length_out_of_range = false;  // the body cannot be read
  CURLcode result = CURLE_OK;
  std::string error_detail;
  std::optional<std::string> refused_because;
  bool sink_attached = false;  // the pieces buffered before were written; the body goes to the file
  std::uint64_t sunk = 0;      // bytes written to the file, once the transfer ended
  std::vector<std::uint64_t> progress_counts;  // counts to report, oldest first
  int sink_error = 0;
};

namespace {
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

// A piece of a body that goes to a file: written here, on the client thread.
std::size_t sink_body(Transfer& transfer, const char* data, std::size_t length) {
  if (int error = transfer.sink->write_all(core::as_bytes(std::string_view(data, length)))) {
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

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && transfer.address_filter && *transfer.address_filter) {
    auto ip = IpAddress::of_sockaddr(&address->addr);
    if (!ip) return CURL_SOCKET_BAD;
    if (auto refused = (*transfer.address_filter)(*ip)) {
      transfer.refusal = std::move(*refused);
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}
}  // namespace

class Engine;

class ClientCore {
 public:
  explicit ClientCore(HttpClientBuilder settings) : settings_(std::move(settings)) {}
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  ~ClientCore();

  std::expected<void, std::string> open();

  const HttpClientBuilder& settings() const { return settings_; }
  CURLSH* cookie_share() const { return share_; }
  bool has_tls_material() const { return !roots_.empty() || key_; }

  void start(std::shared_ptr<Transfer> transfer);
  void cancel(std::shared_ptr<Transfer> transfer);
  void resume(std::shared_ptr<Transfer> transfer);
  // Hands the rest of the body to `file`, telling the reader after every
  // further `step` bytes written.
  void write_to(std::shared_ptr<Transfer> transfer, core::FileDescriptor file, std::uint64_t step);

  static CURLcode on_ssl_context(CURL*, void* context, void* user) {
    const auto& self = *static_cast<const ClientCore*>(user);
    auto* ssl = static_cast<SSL_CTX*>(context);
    X509_STORE* store = SSL_CTX_get_cert_store(ssl);
    for (const auto& root : self.roots_) X509_STORE_add_cert(store, root.get());  // a duplicate is harmless
    ERR_clear_error();
    if (self.key_) {
      bool ok = SSL_CTX_use_certificate(ssl, self.chain_.front().get()) == 1;
      for (std::size_t i = 1; ok && i < self.chain_.size(); ++i)
        ok = SSL_CTX_add1_chain_cert(ssl, self.chain_[i].get()) == 1;
      ok = ok && SSL_CTX_use_PrivateKey(ssl, self.key_.get()) == 1;
      if (!ok) {
        ERR_clear_error();
        return CURLE_SSL_CERTPROBLEM;
      }
    }
    return CURLE_OK;
  }

 private:
  HttpClientBuilder settings_;
  std::vector<OpenSslPtr<X509>> roots_;
  std::vector<OpenSslPtr<X509>> chain_;
  OpenSslPtr<EVP_PKEY> key_;
  CURLSH* share_ = nullptr;
  std::unique_ptr<Engine> first_;
  // A second engine, started the first time a transfer finds the first one
  // busy (a client that carries one request at a time never starts it).
  bool may_spread_ = false;
  std::once_flag second_once_;
  std::unique_ptr<Engine> second_owned_;
  std::atomic<Engine*> second_{nullptr};
  Engine* second();
};

// One thread of a client and the libcurl multi handle it drives, with its
// own pool of connections. A transfer stays on the engine it started on.
class Engine {
 public:
  enum class Op { Start, Cancel, Resume, Sink };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
    std::optional<core::FileDescriptor> file = std::nullopt;
    std::uint64_t step = 0;
  };

  explicit Engine(const ClientCore& core) : core_(core) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ~Engine() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
      }
      curl_multi_wakeup(multi_);
      thread_.join();
    }
    if (multi_) curl_multi_cleanup(multi_);
  }

  std::expected<void, std::string> open() {
    multi_ = curl_multi_init();
    if (!multi_) return std::unexpected("could not create the transfer engine");
    // libcurl otherwise sizes the idle pool from the transfers in flight, so
    // a burst that ends closes most of the connections it opened.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      return std::unexpected(std::string("could not start the client thread: ") + error.what());
    }
    return {};
  }

  // Transfers started here and not yet ended.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }

  void start(std::shared_ptr<Transfer> transfer) {
    load_.fetch_add(1, std::memory_order_relaxed);
    post({Op::Start, std::move(transfer)});
  }

  void post(Command command) {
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

  // The client-thread side of `write_to`: what was buffered is written
  // first, then every further piece as it arrives.
  void attach_sink(const std::shared_ptr<Transfer>& held, core::FileDescriptor file, std::uint64_t step) {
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
    int error = 0;
    // Buffered chunks are large (up to a mebibyte each): written and counted
    // in pieces no larger than the transport's, so that a report still comes
    // close after each further step.
    for (const auto& chunk : chunks) {
      for (std::size_t at = 0; at < chunk.size() && !error; at += kCountedPiece) {
        std::size_t piece = std::min(kCountedPiece, chunk.size() - at);
        if (!(error = file.write_all(core::ByteView(chunk).subspan(at, piece)))) count_written(transfer, piece);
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

  void run() {
    std::vector<std::shared_ptr<Transfer>> woken;
    deferred_wakes = &woken;
    for (;;) {
      std::deque<Command> commands;
      {
        std::lock_guard lock(queue_mutex_);
        if (stopping_) break;
        commands.swap(queue_);
      }
      for (auto& command : commands) {
        switch (command.op) {
          case Op::Start: begin(std::move(command.transfer)); break;
          case Op::Cancel: end(command.transfer, CURLE_ABORTED_BY_CALLBACK, "the request was cancelled", true); break;
          case Op::Resume:
            if (command.transfer->easy) curl_easy_pause(command.transfer->easy, CURLPAUSE_CONT);
            break;
          case Op::Sink: attach_sink(command.transfer, std::move(*command.file), command.step); break;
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
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      std::lock_guard lock(queue_mutex_);
      sleeping_ = false;
      woken_ = false;
    }
    // The client is going away: every transfer still running ends.
    while (!active_.empty()) end(active_.begin()->second, CURLE_ABORTED_BY_CALLBACK, "the client was closed", true);
    wake_deferred(woken);
    deferred_wakes = nullptr;
  }

  // Ends a transfer (if it has not ended yet) and tells its reader.
  void end(std::shared_ptr<Transfer> held, CURLcode result, std::string detail, bool cancelled) {
    Transfer& transfer = *held;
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
    load_.fetch_sub(1, std::memory_order_relaxed);
    transfer.sunk = transfer.sink_written;
    transfer.sink_error = transfer.sink_failure;
    transfer.cancelled = cancelled;
    transfer.result = result;
    transfer.error_detail = std::move(detail);
    if (result == CURLE_COULDNT_CONNECT && transfer.refusal) transfer.refused_because = transfer.refusal;
    wake(transfer, lock);
  }

  void begin(std::shared_ptr<Transfer> transfer) {
    CURL* easy = curl_easy_init();
    if (!easy) return end(transfer, CURLE_OUT_OF_MEMORY, "out of memory", false);
    transfer->easy = easy;
    active_[easy] = transfer;
    if (!configure(*transfer)) return end(transfer, CURLE_FAILED_INIT, "the request could not be set up", false);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK)
      return end(transfer, CURLE_FAILED_INIT, "the request could not be started", false);
  }

  bool configure(Transfer& t) {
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
    set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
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

 private:
  const ClientCore& core_;
  CURLM* multi_ = nullptr;
  std::mutex queue_mutex_;
  std::deque<Command> queue_;
  bool stopping_ = false;
  bool sleeping_ = false;  // the client thread waits in its poll, or is about to
  bool woken_ = false;     // a wake-up was sent since it began to
  std::atomic<std::size_t> load_{0};
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // the client thread's own
  std::thread thread_;
};

ClientCore::~ClientCore() {
  // The engines' threads end before the cookie store they use goes.
  second_owned_.reset();
  first_.reset();
  if (share_) curl_share_cleanup(share_);
}

std::expected<void, std::string> ClientCore::open() {
  for (const auto& root : settings_.extra_roots) {
    auto certificate = x509_of(root.der);
    if (!certificate) return std::unexpected(openssl_error("invalid root certificate"));
    roots_.push_back(std::move(certificate));
  }
  if (const auto& identity = settings_.identity) {
    for (const auto& der : identity->chain_der) {
      auto certificate = x509_of(der);
      if (!certificate) return std::unexpected(openssl_error("invalid client certificate"));
      chain_.push_back(std::move(certificate));
    }
    key_ = core::private_key_of(identity->private_key_der);
    if (chain_.empty() || !key_) return std::unexpected(openssl_error("incomplete client identity"));
  }
  if (settings_.cookie_store) {
    share_ = curl_share_init();
    if (!share_ || curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK)
      return std::unexpected("could not create the cookie store");
  }
  first_ = std::make_unique<Engine>(*this);
  if (auto opened = first_->open(); !opened) return opened;
  // Sending and reading on loopback or a fast network costs an engine's
  // thread more than anything else, so a burst of requests is shared out
  // between two engines where there are processors for them. A cookie store
  // is used from one thread only: such a client keeps one engine.
  may_spread_ = !share_ && std::thread::hardware_concurrency() >= kProcessorsForTwoEngines;
  return {};
}

Engine* ClientCore::second() {
  std::call_once(second_once_, [this] {
    auto engine = std::make_unique<Engine>(*this);
    if (!engine->open()) return;  // the first engine carries everything, as with one processor
    second_owned_ = std::move(engine);
    second_.store(second_owned_.get(), std::memory_order_release);
  });
  return second_.load(std::memory_order_acquire);
}

void ClientCore::start(std::shared_ptr<Transfer> transfer) {
  // The less busy engine, the first on a tie: one request at a time always
  // goes to the first engine and finds its connection there again.
  Engine* chosen = first_.get();
  if (may_spread_ && chosen->load() > 0)
    if (Engine* other = second(); other && other->load() < chosen->load()) chosen = other;
  transfer->engine = chosen;
  chosen->start(std::move(transfer));
}

void ClientCore::cancel(std::shared_ptr<Transfer> transfer) {
  auto* engine = transfer->engine;
  engine->post({Engine::Op::Cancel, std::move(transfer)});
}

void ClientCore::resume(std::shared_ptr<Transfer> transfer) {
  auto* engine = transfer->engine;
  engine->post({Engine::Op::Resume, std::move(transfer)});
}

void ClientCore::write_to(std::shared_ptr<Transfer> transfer, core::FileDescriptor file, std::uint64_t step) {
  auto* engine = transfer->engine;
  engine->post({Engine::Op::Sink, std::move(transfer), std::move(file), step});
}

}  // namespace detail

using detail::ClientCore;
using detail::Transfer;

// ---- Waiting for a transfer ----

namespace {
bool head_or_end(const Transfer& t) { return t.head_ready || t.done; }
bool chunk_or_end(const Transfer& t) { return !t.chunks.empty() || t.done || t.length_out_of_range; }

// Whether `ready` holds; when it does not, re-arms `changed` under the
// transfer's lock, so that the next change wakes the waiter.
template <class Ready>
bool ready_or_rearm(Transfer& transfer, Ready ready) {
  std::lock_guard lock(transfer.mutex);
  if (ready(transfer)) return true;
  transfer.changed.reset();
  return false;
}

template <class Ready>
void wait_blocking(Transfer& transfer, Ready ready) {
  while (!ready_or_rearm(transfer, ready)) transfer.changed.wait();
}

// Suspends the calling task until `ready` holds. When `abort` fires the
// transfer is cancelled, which wakes the task, and TaskAborted is thrown.
template <class Ready>
runtime::Task<void> wait_async(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer, Ready ready,
                               const AbortSignal& abort) {
  auto listener = abort.listen([core, weak = std::weak_ptr<Transfer>(transfer)] {
    if (auto live = weak.lock()) core->cancel(live);
  });
  for (;;) {
    abort.abort_point();
    if (ready_or_rearm(*transfer, ready)) co_return;
    auto changed = transfer->changed.async_wait();
    co_await std::move(changed);
  }
}
}  // namespace

// ---- The exchange: hops, redirects and their policy ----

namespace {
struct Exchange {
  std::shared_ptr<ClientCore> core;
  HttpRequest request;  // method, headers and body of the next hop
  Url url;              // where the next hop goes
  std::vector<std::string> previous;
  std::optional<Clock::time_point> deadline;
  int redirect_status = 0;
};

struct HopPlan {
  std::vector<std::string> resolve;
};
struct StopHere {};
using Planned = std::variant<HopPlan, StopHere, HttpError>;

HttpError error_at(HttpError::Kind kind, const std::string& url, std::string detail, std::vector<std::string> causes = {}) {
  HttpError error;
  error.kind = kind;
  error.url = url;
  error.detail = std::move(detail);
  error.causes = std::move(causes);
  return error;
}

std::expected<Exchange, HttpError> begin_exchange(std::shared_ptr<ClientCore> core, HttpRequest request) {
  auto url = Url::parse(request.url);
  if (!url) return std::unexpected(error_at(HttpError::Kind::Builder, request.url, "invalid URL: " + url.error()));
  if (url->scheme() != "http" && url->scheme() != "https")
    return std::unexpected(error_at(HttpError::Kind::Builder, request.url, "URL scheme is not allowed"));
  if (!is_http_token(request.method))
    return std::unexpected(error_at(HttpError::Kind::Builder, request.url, "invalid HTTP method"));
  for (const auto& [name, value] : request.headers)
    if (!is_http_token(name) || !is_header_value(value))
      return std::unexpected(error_at(HttpError::Kind::Builder, request.url, "invalid HTTP header " + core::utf8_lossy(name)));
  Exchange exchange{std::move(core), std::move(request), std::move(*url), {}, std::nullopt, 0};
  exchange.previous.push_back(exchange.url.text());
  auto timeout = exchange.request.timeout ? exchange.request.timeout : exchange.core->settings().timeout;
  if (timeout) exchange.deadline = Clock::now() + *timeout;
  return exchange;
}

void drop_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& header) {
    auto lower = core::ascii_lower(header.first);
    return std::find(names.begin(), names.end(), lower) != names.end();
  });
}

// Moves the exchange to a redirect target the policy let through.
void move_to(Exchange& exchange, const Url& target) {
  auto& request = exchange.request;
  int status = exchange.redirect_status;
  bool becomes_get = (status == 303 && request.method != "HEAD") ||
                     ((status == 301 || status == 302) && request.method == "POST");
  if (becomes_get) {
    request.method = "GET";
    request.body.reset();
    drop_headers(request.headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
  }
  if (!target.same_origin(exchange.url))
    drop_headers(request.headers, {"authorization", "cookie", "proxy-authorization"});
  exchange.url = target;
  exchange.previous.push_back(target.text());
}

std::string host_without_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The blocking part of one hop: the policy's decision on a redirect target,
// then the lookup of the host the hop goes to.
Planned plan_hop(Exchange& exchange, const std::optional<Url>& redirect) {
  const auto& settings = exchange.core->settings();
  if (redirect) {
    auto decision = (*settings.redirect_policy)(RedirectAttempt{*redirect, exchange.previous});
    if (std::holds_alternative<RedirectDecision::Stop>(decision.what)) return StopHere{};
    if (auto* fail = std::get_if<RedirectDecision::Fail>(&decision.what))
      return error_at(HttpError::Kind::Redirect, redirect->text(), "", {fail->message});
    move_to(exchange, *redirect);
  }
  if (exchange.deadline && Clock::now() >= *exchange.deadline) {
    auto error = error_at(HttpError::Kind::Request, exchange.url.text(), "operation timed out");
    error.timed_out = true;
    return error;
  }
  HopPlan plan;
  std::string host = host_without_brackets(exchange.url.host());
  if (settings.resolver && !IpAddress::parse(host)) {
    auto port = exchange.url.port_or_default();
    auto addresses = settings.resolver(host, port);
    if (!addresses)
      return error_at(HttpError::Kind::Request, exchange.url.text(), "dns error: " + addresses.error(), {addresses.error()});
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses->size(); ++i) {
      const auto& address = (*addresses)[i];
      entry += (i ? "," : "") + (address.v6 ? "[" + address.text() + "]" : address.text());
    }
    plan.resolve.push_back(std::move(entry));
  }
  return plan;
}

// Whether planning the next hop can block: the redirect policy is asked, or
// a host name is looked up. A first hop to an address plans in place, with no
// trip to the blocking pool.
bool plan_may_block(const Exchange& exchange, const std::optional<Url>& redirect) {
  if (redirect) return true;
  return exchange.core->settings().resolver && !IpAddress::parse(host_without_brackets(exchange.url.host()));
}

std::shared_ptr<Transfer> launch(const Exchange& exchange, HopPlan plan) {
  const auto& settings = exchange.core->settings();
  auto transfer = std::make_shared<Transfer>();
  transfer->method = exchange.request.method;
  transfer->url = exchange.url.text();
  transfer->headers = exchange.request.headers;
  transfer->body = exchange.request.body;
  if (exchange.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*exchange.deadline - Clock::now()).count();
    transfer->timeout_ms = std::max<long>(1, static_cast<long>(left));
  }
  transfer->resolve = std::move(plan.resolve);
  transfer->native_redirects = !settings.redirect_policy;
  transfer->address_filter = &settings.address_filter;
  exchange.core->start(transfer);
  return transfer;
}

std::expected<std::shared_ptr<Exchange>, HttpError> shared_exchange(std::shared_ptr<ClientCore> core,
                                                                    HttpRequest request) {
  auto begun = begin_exchange(std::move(core), std::move(request));
  if (!begun) return std::unexpected(std::move(begun.error()));
  return std::make_shared<Exchange>(std::move(*begun));
}

HttpError transfer_error(HttpError::Kind kind, const std::string& url, const Transfer& transfer) {
  auto error = error_at(transfer.cancelled ? HttpError::Kind::Cancelled : kind, url, transfer.error_detail);
  error.timed_out = transfer.result == CURLE_OPERATION_TIMEDOUT;
  error.ended_early = transfer.result == CURLE_PARTIAL_FILE;
  error.write_error = transfer.sink_error;
  if (transfer.refused_because) error.causes.push_back(*transfer.refused_because);
  return error;
}

// After a hop's head arrived: the redirect target to ask the policy about, if any.
std::optional<Url> redirect_target(Exchange& exchange, const HttpResponse& response) {
  if (!exchange.core->settings().redirect_policy || !is_redirect_status(response.status())) return std::nullopt;
  auto location = response.header("location");
  if (!location) return std::nullopt;
  auto target = exchange.url.join(std::string(*location));
  if (!target) return std::nullopt;  // an unusable Location: the redirect response is final
  exchange.redirect_status = response.status();
  return std::move(*target);
}
}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::send(HttpRequest request) const {
  auto begun = begin_exchange(core_, std::move(request));
  if (!begun) return std::unexpected(std::move(begun.error()));
  Exchange& exchange = *begun;
  std::optional<Url> redirect;
  std::optional<HttpResponse> current;
  for (;;) {
    auto planned = plan_hop(exchange, redirect);
    if (auto* error = std::get_if<HttpError>(&planned)) return std::unexpected(std::move(*error));
    if (std::holds_alternative<StopHere>(planned)) return std::move(*current);
    current.reset();
    auto transfer = launch(exchange, std::get<HopPlan>(std::move(planned)));
    current.emplace(core_, transfer);
    wait_blocking(*transfer, head_or_end);
    if (!transfer->head_ready) return std::unexpected(transfer_error(HttpError::Kind::Request, exchange.url.text(), *transfer));
    redirect = redirect_target(exchange, *current);
    if (!redirect) return std::move(*current);
  }
}

// GCC 12 pairs the coroutine frame's pooled allocation with the wrong delete
// when it inlines this large frame (a false report, see GCC bug 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<std::expected<HttpResponse, HttpError>> HttpClient::send_async(HttpRequest request,
                                                                            AbortSignal abort) const {
  auto core = core_;
  auto shared = shared_exchange(core, std::move(request));
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  std::shared_ptr<Exchange> exchange = std::move(*shared);
  std::optional<Url> redirect;
  std::optional<HttpResponse> current;
  for (;;) {
    Planned planned;
    if (plan_may_block(*exchange, redirect)) {
      // A named step: GCC 12 mishandles a capturing temporary inside co_await.
      auto step = [exchange, redirect] { return plan_hop(*exchange, redirect); };
      auto joined = co_await runtime::blocking(std::move(step));
      abort.abort_point();
      if (!joined)
        co_return std::unexpected(error_at(HttpError::Kind::Request, exchange->url.text(), joined.error().description));
      planned = std::move(*joined);
    } else {
      planned = plan_hop(*exchange, redirect);
    }
    if (auto* error = std::get_if<HttpError>(&planned)) co_return std::unexpected(std::move(*error));
    if (std::holds_alternative<StopHere>(planned)) co_return std::move(*current);
    current.reset();
    auto transfer = launch(*exchange, std::get<HopPlan>(std::move(planned)));
    current.emplace(core, transfer);
    co_await wait_async(core, transfer, head_or_end, abort);
    if (!transfer->head_ready)
      co_return std::unexpected(transfer_error(HttpError::Kind::Request, exchange->url.text(), *transfer));
    redirect = redirect_target(*exchange, *current);
    if (!redirect) co_return std::move(*current);
  }
}
#pragma GCC diagnostic pop

// ---- Responses ----

HttpResponse::HttpResponse(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer)
    : core_(std::move(core)), transfer_(std::move(transfer)) {}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    stop();
    core_ = std::move(other.core_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

HttpResponse::~HttpResponse() { stop(); }

void HttpResponse::stop() {
  if (!transfer_) return;
  bool running;
  {
    std::lock_guard lock(transfer_->mutex);
    running = !transfer_->done;
  }
  if (running) core_->cancel(transfer_);
}

int HttpResponse::status() const { return transfer_->status; }
const std::string& HttpResponse::url() const { return transfer_->final_url; }
const HeaderList& HttpResponse::headers() const { return transfer_->response_headers; }

std::optional<std::string_view> HttpResponse::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : transfer_->response_headers)
    if (name == lower_case_name) return std::string_view(value);
  return std::nullopt;
}

bool HttpResponse::body_decoded() const {
  if (!core_->settings().decode_content) return false;
  auto coding = header("content-encoding");
  return coding && core::ascii_lower(trim_ows(*coding)) != "identity";
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  if (body_decoded()) return std::nullopt;  // the stated length is that of the coded body
  auto stated = header("content-length");
  if (!stated) return std::nullopt;
  return stated_length(*stated);
}

namespace {
std::expected<std::optional<core::Bytes>, HttpError> take_chunk(ClientCore& core,
                                                                 const std::shared_ptr<Transfer>& transfer) {
  std::unique_lock lock(transfer->mutex);
  if (transfer->length_out_of_range)
    return std::unexpected(error_at(HttpError::Kind::Body, transfer->final_url, "the stated body length is out of range"));
  if (!transfer->chunks.empty()) {
    core::Bytes chunk = std::move(transfer->chunks.front());
    transfer->chunks.pop_front();
    transfer->buffered -= chunk.size();
    bool resume = transfer->paused && transfer->buffered < kResumeBelowBuffered;
    if (resume) transfer->paused = false;
    lock.unlock();
    if (resume) core.resume(transfer);
    return chunk;
  }
  if (transfer->result != CURLE_OK)
    return std::unexpected(transfer_error(HttpError::Kind::Body, transfer->final_url, *transfer));
  return std::nullopt;
}
}  // namespace

std::expected<std::optional<core::Bytes>, HttpError> HttpResponse::next_chunk() {
  wait_blocking(*transfer_, chunk_or_end);
  return take_chunk(*core_, transfer_);
}

runtime::Task<std::expected<std::optional<core::Bytes>, HttpError>> HttpResponse::next_chunk_async(AbortSignal abort) {
  co_await wait_async(core_, transfer_, chunk_or_end, abort);
  co_return take_chunk(*core_, transfer_);
}

runtime::Task<std::expected<std::uint64_t, HttpError>> HttpResponse::write_body_to(
    const core::FileDescriptor& file, std::uint64_t progress_step, std::move_only_function<void(std::uint64_t)> progress,
    AbortSignal abort) {
  {
    std::lock_guard lock(transfer_->mutex);
    if (transfer_->length_out_of_range)
      co_return std::unexpected(error_at(HttpError::Kind::Body, transfer_->final_url, "the stated body length is out of range"));
  }
  auto own = file.duplicate();
  if (!own) {
    auto error = error_at(HttpError::Kind::Body, transfer_->final_url, "the file could not be handed over");
    error.write_error = own.error();
    co_return std::unexpected(std::move(error));
  }
  progress_step = std::max<std::uint64_t>(progress_step, 1);
  core_->write_to(transfer_, std::move(*own), progress_step);
  // Ended: with the file taken over, or cancelled before it was (a client
  // that closes drops what is still queued).
  auto ended = [](const Transfer& t) { return t.done && (t.sink_attached || t.cancelled); };
  auto ready = [&](const Transfer& t) { return ended(t) || !t.progress_counts.empty(); };
  for (;;) {
    co_await wait_async(core_, transfer_, ready, abort);
    std::unique_lock lock(transfer_->mutex);
    auto reports = std::exchange(transfer_->progress_counts, {});
    bool finished = ended(*transfer_);
    lock.unlock();
    for (auto count : reports) progress(count);
    if (!finished) continue;
    lock.lock();
    if (transfer_->result != CURLE_OK || transfer_->cancelled)
      co_return std::unexpected(transfer_error(HttpError::Kind::Body, transfer_->final_url, *transfer_));
    co_return transfer_->sunk;
  }
}

// ---- Building ----

std::expected<HttpClient, std::string> HttpClientBuilder::build() const {
  init_curl_once();
  auto core = std::make_shared<ClientCore>(*this);
  if (auto opened = core->open(); !opened) return std::unexpected(std::move(opened.error()));
  return HttpClient(std::move(core));
}

}  // namespace quillmor::net
