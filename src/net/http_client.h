#pragma once
// The one HTTP client of the program, over libcurl. Every outgoing request
// goes through an HttpClient: HTTP/1.1 and HTTP/2 over TLS, proxies from the
// usual environment variables, connection pools of its own, an optional
// cookie store, streamed bodies read chunk by chunk with back-pressure, a
// time-out for the whole exchange, and cancellation.
//
// A client owns a private thread that drives its transfers, and on machines
// with four or more processors a second one, started when a transfer finds the
// first busy (one request at a time stays on the first thread and reuses its
// connections; a client with a cookie store keeps one thread). Callers wait
// either blocking (`send`, `next_chunk`) or as tasks of the async runtime
// (`send_async`, `next_chunk_async`: when their AbortSignal fires they stop
// the transfer and throw TaskAborted).
//
// A guarded client resolves host names through its `resolver` (which may drop
// or refuse addresses), checks every socket address against its
// `address_filter` before connecting, and follows redirects itself, asking its
// `redirect_policy` about each hop; credentials (Authorization, Cookie,
// Proxy-Authorization) are dropped when a hop changes origin. A plain client
// (no policy) lets libcurl follow up to ten redirects itself.
//
// A connection that carried a HEAD request is closed after it, never reused:
// bytes a peer sends after a HEAD answer would otherwise be read as the next
// request's answer. A body whose Content-Length states 2^63 or more cannot be
// read: its reads fail (such a length cannot be counted, so a cut-off body
// would pass for a complete one).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "net/abort_signal.h"
#include "net/folder_handle.h"
#include "net/ip_address.h"
#include "net/url.h"
#include "runtime/runtime.h"

namespace quillmor::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One redirect the client received: its target and the URLs already visited
// in this chain (the first request's URL first, the target not included).
struct RedirectAttempt {
  const Url& target;
  const std::vector<std::string>& previous;
};

struct RedirectDecision {
  struct Follow {};
  struct Stop {};  // the redirect response becomes the final response
  struct Fail {
    std::string message;
  };
  std::variant<Follow, Stop, Fail> what;

  static RedirectDecision follow() { return {Follow{}}; }
  static RedirectDecision stop() { return {Stop{}}; }
  static RedirectDecision fail(std::string message) { return {Fail{std::move(message)}}; }
};

// May block (a policy may look names up); called on a blocking thread.
using RedirectPolicy = std::function<RedirectDecision(const RedirectAttempt&)>;

// The addresses the client may connect to for `host`, or why there are none.
using Resolver =
    std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host, std::uint16_t port)>;

// Why no socket may be opened to `address`, or none when it may; checked
// before every connect. A refusal becomes a cause of the connect error.
using AddressFilter = std::function<std::optional<std::string>(const IpAddress& address)>;

struct TlsCertificate {
  core::Bytes der;
};

// A TLS client identity: the certificate chain (leaf first) and its key.
struct ClientIdentity {
  enum class Format { Pem, Pkcs12 };
  Format format = Format::Pem;
  std::vector<core::Bytes> chain_der;
  core::Bytes private_key_der;
};

class HttpClient;

// The settings of one client; `build` makes it.
struct HttpClientBuilder {
  std::string user_agent;                              // empty: none
  std::chrono::milliseconds connect_timeout{0};        // 0: libcurl's default
  std::optional<std::chrono::milliseconds> timeout;    // per request, whole exchange
  std::optional<std::chrono::seconds> read_timeout;    // longest wait for more data
  Resolver resolver;                                   // empty: libcurl's own lookup
  AddressFilter address_filter;                        // empty: every address
  std::optional<RedirectPolicy> redirect_policy;       // empty: libcurl follows (plain client)
  std::vector<TlsCertificate> extra_roots;
  std::optional<ClientIdentity> identity;
  bool cookie_store = false;
  bool use_proxies = true;  // false: no proxy at all, whatever the environment says
  // Bytes the transport reads from the connection at a time (its receive
  // buffer, and so the largest body chunk); none: libcurl's 16 KiB. Clients
  // that stream large bodies to disk take bigger pieces, fewer hand-overs.
  std::optional<long> receive_buffer;
  // Whether bodies with a content coding (gzip, deflate, br) are decoded, and
  // offered as acceptable. Off: the body's bytes are those the server sent,
  // and the request asks for no coding unless its own headers do.
  bool decode_content = true;

  // The client, or the description of what could not be set up.
  std::expected<HttpClient, std::string> build() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<core::Bytes> body;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's
};

// Why a request failed. `text` names the kind of failure (and the URL, shown
// without user information, query and fragment);
// `causes` are the underlying reasons, outermost first, not part of `text`.
struct HttpError {
  enum class Kind { Builder, Request, Redirect, Body, Cancelled };
  Kind kind = Kind::Request;
  std::string url;
  std::string detail;  // the transport's description, shown after the kind
  std::vector<std::string> causes;
  bool timed_out = false;
  bool ended_early = false;  // the connection closed before the stated length arrived
  int write_error = 0;       // `write_body_to`: the error number of the write that failed

  std::string text() const;              // "error sending request for url (…): …"
  std::string text_without_url() const;  // "error sending request: …"
  // `text()` followed by each cause: the error and its sources in turn.
  std::vector<std::string> chain() const;
};

namespace detail {
struct Transfer;
class ClientCore;
}  // namespace detail

// The final response of a request, its body still streaming. Dropping it
// before the body ended stops the transfer.
class HttpResponse {
 public:
  HttpResponse(std::shared_ptr<detail::ClientCore> core, std::shared_ptr<detail::Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  const std::string& url() const;      // the final URL, after redirects
  const HeaderList& headers() const;   // lower-case names, in order of arrival
  std::optional<std::string_view> header(std::string_view lower_case_name) const;
  // The body's exact length when the response states it (Content-Length
  // below 2^63 of a body that is read as sent, not decoded).
  std::optional<std::uint64_t> content_length() const;
  // Whether the body is read decoded from the content coding the response
  // names: its Content-Encoding and Content-Length then describe other bytes.
  bool body_decoded() const;

  // The next piece of the body; none once it has ended.
  std::expected<std::optional<core::Bytes>, HttpError> next_chunk();
  runtime::Task<std::expected<std::optional<core::Bytes>, HttpError>> next_chunk_async(AbortSignal abort = {});

  // Writes the rest of the body into `file` as it arrives, on the client's
  // own thread, straight from the transport's buffer: no piece is copied,
  // queued or handed to another thread, and nothing piles up in memory (the
  // transfer waits for each write). Meant for clients that carry large
  // downloads only: a slow disk holds up every transfer of the client.
  // `progress` runs on the calling task, in order, with the bytes written so
  // far each time they have grown by `progress_step` or more since the last
  // call (counted at the end of each piece). The result is the bytes written in
  // all, or why the body stopped (a failed write: `write_error`). The file is
  // written through a descriptor of its own, so the caller may close `file`
  // at any time; bytes still in flight then land in the same open file.
  // A body longer than `limit` stops before the piece that would pass it,
  // as a failed write with EFBIG.
  runtime::Task<std::expected<std::uint64_t, HttpError>> write_body_to(
      const core::FileDescriptor& file, std::uint64_t progress_step, std::move_only_function<void(std::uint64_t)> progress,
      AbortSignal abort = {}, std::uint64_t limit = UINT64_MAX);

 private:
  void stop();
  std::shared_ptr<detail::ClientCore> core_;
  std::shared_ptr<detail::Transfer> transfer_;
};

// A handle to a client; copies share its thread, connections and cookies.
class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}

  // Sends the request and waits until the final response's head has arrived.
  std::expected<HttpResponse, HttpError> send(HttpRequest request) const;
  runtime::Task<std::expected<HttpResponse, HttpError>> send_async(HttpRequest request, AbortSignal abort = {}) const;

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace quillmor::net
