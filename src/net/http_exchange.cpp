// One request's exchange: the hops it takes, the redirects it follows and
// what its redirect policy decides about each.
#include <algorithm>
#include <chrono>
#include <variant>

#include "core/text.h"
#include "net/http_client.h"
#include "net/http_client_core.h"
#include "net/http_error.h"
#include "net/http_transfer.h"
#include "net/http_transfer_wait.h"
#include "net/request_headers.h"

namespace quillmor::net {

using Clock = std::chrono::steady_clock;
using detail::ClientCore;
using detail::error_at;
using detail::Transfer;
using detail::transfer_error;
using detail::head_or_end;
using detail::wait_async;
using detail::wait_blocking;

namespace {
// CR, LF and NUL would split or cut the header line; every other byte, non-ASCII included, passes.
bool is_header_value(std::string_view text) {
  for (unsigned char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Any other status, such as 304, makes the response final.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State shared by every hop: move_to rewrites request and url on each followed redirect, previous
// lists every URL visited (the first included), deadline is fixed once for the whole exchange, and
// redirect_status is the status of the pending redirect.
struct Exchange {
  std::shared_ptr<ClientCore> core;
  HttpRequest request;  // method, headers and body of the next hop
  Url url;              // where the next hop goes
  std::vector<std::string> previous;
  std::optional<Clock::time_point> deadline;
  int redirect_status = 0;
};

// Entries shaped host:port:address-list; the list stays empty when no resolver is set or the host
// is a literal address.
struct HopPlan {
  std::vector<std::string> resolve;
};
struct StopHere {};
using Planned = std::variant<HopPlan, StopHere, HttpError>;

// Checks run before any network work, and each failure is a Builder error. The request's timeout
// wins over the client's. The deadline starts here, so planning and every hop share one budget.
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

// Header names are lowered before the comparison, so `names` must be lower case; every copy of a
// repeated header goes.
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
  // Example: a POST answered by 302 becomes a body-less GET, a PUT answered by 302 keeps its
  // method and body, and 303 turns anything but HEAD into GET; 307 and 308 never change the
  // method.
  bool becomes_get = (status == 303 && request.method != "HEAD") ||
                     ((status == 301 || status == 302) && request.method == "POST");
  if (becomes_get) {
    request.method = "GET";
    request.body.reset();
    drop_headers(request.headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
  }
  // same_origin compares with the URL being left, so credentials do not follow a move to another
  // origin.
  if (!target.same_origin(exchange.url))
    drop_headers(request.headers, {"authorization", "cookie", "proxy-authorization"});
  exchange.url = target;
  exchange.previous.push_back(target.text());
}

std::string host_without_brackets(const std::string& host) {
  // When host() gives an IPv6 literal as [::1], the resolver and IpAddress::parse get ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The blocking part of one hop: the policy's decision on a redirect target,
// then the lookup of the host the hop goes to.
Planned plan_hop(Exchange& exchange, const std::optional<Url>& redirect) {
  const auto& settings = exchange.core->settings();
  if (redirect) {
    // The policy runs before move_to, so previous does not yet hold the target.
    auto decision = (*settings.redirect_policy)(RedirectAttempt{*redirect, exchange.previous});
    if (std::holds_alternative<RedirectDecision::Stop>(decision.what)) return StopHere{};
    if (auto* fail = std::get_if<RedirectDecision::Fail>(&decision.what))
      return error_at(HttpError::Kind::Redirect, redirect->text(), "", {fail->message});
    move_to(exchange, *redirect);
  }
  // This check runs on every hop, so a long redirect chain can end the exchange before another
  // transfer starts.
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
  // A redirect always goes through the policy, even when the target is an address.
  if (redirect) return true;
  return exchange.core->settings().resolver && !IpAddress::parse(host_without_brackets(exchange.url.host()));
}

std::shared_ptr<Transfer> launch(const Exchange& exchange, HopPlan plan) {
  const auto& settings = exchange.core->settings();
  auto transfer = std::make_shared<Transfer>();
  transfer->method = exchange.request.method;
  transfer->url = exchange.url.text();
  transfer->origin = exchange.url.scheme() + "://" + core::ascii_lower(exchange.url.host()) + ":" +
                     std::to_string(exchange.url.port_or_default());
  transfer->headers = exchange.request.headers;
  transfer->body = exchange.request.body;
  if (exchange.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*exchange.deadline - Clock::now()).count();
    // The deadline may have passed since plan_hop checked it; clamping to 1 keeps the timeout
    // positive.
    transfer->timeout_ms = std::max<long>(1, static_cast<long>(left));
  }
  transfer->resolve = std::move(plan.resolve);
  // With no policy, redirects are left to the transfer, and redirect_target never reports one.
  transfer->native_redirects = !settings.redirect_policy;
  transfer->address_filter = &settings.address_filter;
  exchange.core->start(transfer);
  return transfer;
}

// The heap copy lets the blocking step in send_async share the exchange that move_to updates.
std::expected<std::shared_ptr<Exchange>, HttpError> shared_exchange(std::shared_ptr<ClientCore> core,
                                                                    HttpRequest request) {
  auto begun = begin_exchange(std::move(core), std::move(request));
  if (!begun) return std::unexpected(std::move(begun.error()));
  return std::make_shared<Exchange>(std::move(*begun));
}
// After a hop's head arrived: the redirect target to ask the policy about, if any.
std::optional<Url> redirect_target(Exchange& exchange, const HttpResponse& response) {
  if (!exchange.core->settings().redirect_policy || !is_redirect_status(response.status())) return std::nullopt;
  auto location = response.header("location");
  if (!location) return std::nullopt;
  // Location is resolved against the current URL, so a relative /next keeps the scheme and host.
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
    // current still holds the previous redirect response; StopHere needs a redirect, so it never
    // comes on the first pass.
    if (std::holds_alternative<StopHere>(planned)) return std::move(*current);
    current.reset();
    auto transfer = launch(exchange, std::get<HopPlan>(std::move(planned)));
    current.emplace(core_, transfer);
    // Only the head is awaited; the body is read later through the response.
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
      // No resolver, or a literal address, on a first hop: planning runs inline.
      planned = plan_hop(*exchange, redirect);
    }
    if (auto* error = std::get_if<HttpError>(&planned)) co_return std::unexpected(std::move(*error));
    if (std::holds_alternative<StopHere>(planned)) co_return std::move(*current);
    current.reset();
    auto transfer = launch(*exchange, std::get<HopPlan>(std::move(planned)));
    current.emplace(core, transfer);
    // Unlike send, the wait takes the abort signal; a missing head then yields Cancelled if the
    // transfer was marked cancelled.
    co_await wait_async(core, transfer, head_or_end, abort);
    if (!transfer->head_ready)
      co_return std::unexpected(transfer_error(HttpError::Kind::Request, exchange->url.text(), *transfer));
    redirect = redirect_target(*exchange, *current);
    if (!redirect) co_return std::move(*current);
  }
}
#pragma GCC diagnostic pop

}  // namespace quillmor::net
