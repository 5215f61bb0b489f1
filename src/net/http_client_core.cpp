#include "net/http_client_core.h"

#include <openssl/err.h>

#include <thread>

#include "net/http_engine.h"

namespace quillmor::net {

namespace {
// Processors a machine needs before a client runs a second engine.
constexpr unsigned kProcessorsForTwoEngines = 4;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using core::openssl_error;
using core::x509_of;
}  // namespace

namespace detail {

CURLcode ClientCore::on_ssl_context(CURL*, void* context, void* user) {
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

ClientCore::ClientCore(HttpClientBuilder settings) : settings_(std::move(settings)) {}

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

Engine* ClientCore::choose(const std::string& origin) {
  Engine* first = first_.get();
  Engine* other = second_.load(std::memory_order_acquire);
  // An engine that keeps an idle connection to the origin: the one with the
  // most (the first on a tie). A burst's transfers then go where earlier
  // bursts left their connections, and open new ones only when every engine's
  // are taken; an engine chosen by its count alone may have none to the
  // origin while the other's idle.
  std::ptrdiff_t first_spare = first->spare(origin);
  std::ptrdiff_t other_spare = other ? other->spare(origin) : 0;
  if (first_spare > 0 || other_spare > 0) return other_spare > first_spare ? other : first;
  // None: the less busy engine, the first on a tie, so that one request at a
  // time goes to the first engine and its connection is kept there.
  if (first->load() == 0) return first;
  if (Engine* second = this->second(); second && second->load() < first->load()) return second;
  return first;
}

void ClientCore::start(std::shared_ptr<Transfer> transfer) {
  // The choice and the counts it reads are changed in one step: requests
  // started side by side from several threads would otherwise all see the
  // same counts and pile onto one engine.
  Engine* chosen = first_.get();
  {
    std::lock_guard lock(spread_mutex_);
    if (may_spread_) chosen = choose(transfer->origin);
    chosen->count_start(transfer->origin);
  }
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

void ClientCore::write_to(std::shared_ptr<Transfer> transfer, core::FileDescriptor file, std::uint64_t step,
                          std::uint64_t limit) {
  auto* engine = transfer->engine;
  engine->post({Engine::Op::Sink, std::move(transfer), std::move(file), step, limit});
}

}  // namespace detail

std::expected<HttpClient, std::string> HttpClientBuilder::build() const {
  init_curl_once();
  auto core = std::make_shared<detail::ClientCore>(*this);
  if (auto opened = core->open(); !opened) return std::unexpected(std::move(opened.error()));
  return HttpClient(std::move(core));
}

}  // namespace quillmor::net
