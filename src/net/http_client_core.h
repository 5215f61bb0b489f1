#pragma once
// What the copies of one HttpClient share: its settings, TLS material and
// cookie store, and the engines (client threads) that drive its transfers.
// Internal to the client, whose face is net/http_client.h.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/openssl.h"
#include "net/http_client.h"
#include "net/http_transfer.h"

namespace quillmor::net::detail {

class ClientCore {
 public:
  explicit ClientCore(HttpClientBuilder settings);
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
  // further `step` bytes written; a body past `limit` fails with EFBIG.
  void write_to(std::shared_ptr<Transfer> transfer, core::FileDescriptor file, std::uint64_t step, std::uint64_t limit);

  // Gives the TLS context of a connection the extra roots and the client identity.
  static CURLcode on_ssl_context(CURL*, void* context, void* user);

 private:
  HttpClientBuilder settings_;
  std::vector<core::OpenSslPtr<X509>> roots_;
  std::vector<core::OpenSslPtr<X509>> chain_;
  core::OpenSslPtr<EVP_PKEY> key_;
  CURLSH* share_ = nullptr;
  std::unique_ptr<Engine> first_;
  // A second engine, started the first time a transfer finds the first one
  // busy (a client that carries one request at a time never starts it).
  bool may_spread_ = false;
  std::once_flag second_once_;
  std::unique_ptr<Engine> second_owned_;
  std::atomic<Engine*> second_{nullptr};
  std::mutex spread_mutex_;  // choosing an engine and counting the start on it
  Engine* second();
  // The engine for a transfer to `origin` (with `spread_mutex_` held).
  Engine* choose(const std::string& origin);
};

}  // namespace quillmor::net::detail
