/*
 * Assembles the guarded settings that outgoing HTTP clients share, and builds the shared fetch
 * client. guarded_builder is the common path: it sets the connect time-out, SafeResolver, the
 * refuse_address socket check, the User-Agent and the caller's redirect policy. It then reads
 * extra CA roots and a client identity from files named by environment variables, and a bad file
 * fails the whole builder. A client identity comes from PEM or PKCS#12 data; its key is re-encoded
 * as DER and checked against the leaf certificate before use. shared_http_client keeps the outcome
 * of its first build for the whole process.
 */
#include "net/client_settings.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/openssl.h"
#include "core/os_error.h"
#include "core/pem.h"
#include "core/text.h"
#include "net/host_lookup.h"
#include "net/outbound_guard.h"

namespace quillmor::net {

namespace {
using core::memory_bio;
using core::openssl_error;
using core::OpenSslPtr;
using core::pem_blocks;

constexpr const char* kCaCertVariable = "QUILLMOR_HTTP_CA_CERT";
constexpr const char* kClientCertVariable = "QUILLMOR_HTTP_CLIENT_CERT";
constexpr const char* kPasswordVariable = "QUILLMOR_HTTP_CLIENT_CERT_PASSWORD";

// An unset variable and an empty one are treated alike, so setting a variable to "" turns its
// feature off.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Reads the whole file in binary with no size limit; bad() catches a failure during the read
// itself, as opposed to failing to open the file.
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(core::os_error_text(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(core::os_error_text(errno));
  return content.str();
}

// Only PKCS#8 and the traditional RSA and EC forms are accepted; any other key block type makes
// pem_identity fail as an unexpected block.
bool is_private_key_block(std::string_view type) {
  return type == "PRIVATE KEY" || type == "RSA PRIVATE KEY" || type == "EC PRIVATE KEY";
}

// A private key's DER in the form the client reads back.
std::expected<core::Bytes, std::string> key_der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // With *out null, i2d_PrivateKey allocates the buffer itself, so it is copied out and then
  // released with OPENSSL_free.
  int length = i2d_PrivateKey(key, &out);
  if (length <= 0) return std::unexpected(openssl_error("unusable private key"));
  core::Bytes der(out, out + length);
  OPENSSL_free(out);
  return der;
}

core::Bytes certificate_der(X509* certificate) {
  unsigned char* out = nullptr;
  int length = i2d_X509(certificate, &out);
  // Gives empty bytes on failure instead of an error.
  if (length <= 0) return {};
  core::Bytes der(out, out + length);
  OPENSSL_free(out);
  return der;
}

// Checks that the key belongs to the leaf, so a wrong pair fails here rather
// than in every handshake.
std::expected<void, std::string> check_pair(const core::Bytes& leaf_der, const core::Bytes& private_key) {
  auto leaf = core::x509_of(leaf_der);
  if (!leaf) return std::unexpected(openssl_error("invalid certificate"));
  auto key = core::private_key_of(private_key);
  if (!key) return std::unexpected(openssl_error("invalid private key"));
  // X509_check_private_key returns 1 only for a matching pair.
  if (X509_check_private_key(leaf.get(), key.get()) != 1)
    return std::unexpected(openssl_error("the private key does not match the certificate"));
  return {};
}

std::expected<ClientIdentity, std::string> pem_identity(const std::string& text) {
  auto blocks = pem_blocks(text);
  if (!blocks) return std::unexpected(blocks.error());
  ClientIdentity identity;
  identity.format = ClientIdentity::Format::Pem;
  std::optional<core::Bytes> key_block;
  for (auto& block : *blocks) {
    // Certificates are kept in file order, and the first one is the leaf checked in check_pair, so
    // the leaf must come first in the file.
    if (block.type == "CERTIFICATE") identity.chain_der.push_back(std::move(block.der));
    else if (is_private_key_block(block.type)) key_block = std::move(block.der);  // the last one counts
    else return std::unexpected("unexpected PEM block " + block.type);
  }
  if (identity.chain_der.empty()) return std::unexpected("no certificate found");
  if (!key_block) return std::unexpected("no private key found");
  // The key is parsed and re-encoded through key_der, so any of the three accepted PEM key forms
  // ends up in the same DER form.
  auto key = core::private_key_of(*key_block);
  if (!key) return std::unexpected(openssl_error("invalid private key"));
  auto der = key_der(key.get());
  if (!der) return std::unexpected(der.error());
  identity.private_key_der = std::move(*der);
  if (auto pair = check_pair(identity.chain_der.front(), identity.private_key_der); !pair)
    return std::unexpected(pair.error());
  return identity;
}

std::expected<ClientIdentity, std::string> pkcs12_identity(const std::string& data, const std::string& password) {
  auto bio = memory_bio(data);
  OpenSslPtr<PKCS12> p12(d2i_PKCS12_bio(bio.get(), nullptr));
  if (!p12) return std::unexpected(openssl_error("not a PKCS#12 file"));
  EVP_PKEY* key = nullptr;
  X509* leaf = nullptr;
  STACK_OF(X509)* extra = nullptr;
  // PKCS12_parse hands back objects the caller owns; they are wrapped at once so every return
  // below frees them.
  if (PKCS12_parse(p12.get(), password.c_str(), &key, &leaf, &extra) != 1)
    return std::unexpected(openssl_error("could not decode the PKCS#12 file"));
  OpenSslPtr<EVP_PKEY> key_owner(key);
  OpenSslPtr<X509> leaf_owner(leaf);
  OpenSslPtr<STACK_OF(X509)> extra_owner(extra);
  if (!key || !leaf) return std::unexpected("the PKCS#12 file holds no identity");
  ClientIdentity identity;
  identity.format = ClientIdentity::Format::Pkcs12;
  identity.chain_der.push_back(certificate_der(leaf));
  // extra may be null when the file holds only the leaf; extra certificates follow the leaf in
  // stack order.
  for (int i = 0; extra && i < sk_X509_num(extra); ++i) identity.chain_der.push_back(certificate_der(sk_X509_value(extra, i)));
  auto der = key_der(key);
  if (!der) return std::unexpected(der.error());
  identity.private_key_der = std::move(*der);
  if (auto pair = check_pair(identity.chain_der.front(), identity.private_key_der); !pair)
    return std::unexpected(pair.error());
  return identity;
}

// The socket-address check given to the builder: a message refuses the connection, and nullopt
// lets it go ahead.
std::optional<std::string> refuse_address(const IpAddress& address) {
  if (is_forbidden_address(address)) return std::string(kRefusalMessage);
  return std::nullopt;
}
}  // namespace

HttpClientBuilder& apply_user_agent(HttpClientBuilder& builder) {
  builder.user_agent = std::string(kUserAgent);
  return builder;
}

std::expected<std::vector<TlsCertificate>, std::string> add_extra_ca_roots() {
  auto path = env_text(kCaCertVariable);
  // An unset variable means no extra roots, not an error.
  if (!path) return std::vector<TlsCertificate>{};
  auto text = read_file(*path);
  if (!text) return std::unexpected("Could not read CA certificate " + *path + ": " + text.error());
  auto blocks = pem_blocks(*text);
  if (!blocks) return std::unexpected("Could not parse CA certificate " + *path + ": " + blocks.error());
  std::vector<TlsCertificate> roots;
  for (auto& block : *blocks) {
    // Non-certificate blocks are skipped here, whereas pem_identity refuses them.
    if (block.type != "CERTIFICATE") continue;
    // Each certificate is parsed once so bad DER fails now, with the file's path in the message,
    // rather than at build time.
    if (!core::x509_of(block.der))
      return std::unexpected("Could not parse CA certificate " + *path + ": " + openssl_error("invalid certificate"));
    roots.push_back({std::move(block.der)});
  }
  return roots;
}

std::expected<std::optional<ClientIdentity>, std::string> apply_client_identity() {
  std::optional<std::string> password;
  // Read with getenv directly so that its UTF-8 check applies. A passphrase with no certificate
  // path is an error rather than being ignored.
  if (const char* raw = std::getenv(kPasswordVariable); raw && *raw) {
    if (!core::is_valid_utf8(raw)) return std::unexpected(std::string(kPasswordVariable) + " is not valid UTF-8");
    password = raw;
  }
  auto path = env_text(kClientCertVariable);
  if (!path) {
    if (password)
      return std::unexpected(std::string(kPasswordVariable) + " is set but " + kClientCertVariable +
                             " is not; set the client certificate path or unset the passphrase");
    return std::optional<ClientIdentity>{};
  }
  auto data = read_file(*path);
  if (!data) return std::unexpected("Could not read client certificate " + *path + ": " + data.error());
  // A set passphrase forces PKCS#12 whatever the file's extension. Without one, "id.PFX" is still
  // read as PKCS#12, with an empty passphrase; any other name is read as PEM.
  bool pkcs12 = password || core::ends_with_ascii_ci(*path, ".p12") || core::ends_with_ascii_ci(*path, ".pfx");
  if (pkcs12) {
    auto identity = pkcs12_identity(*data, password.value_or(""));
    if (!identity) return std::unexpected("Could not load PKCS#12 client certificate " + *path + ": " + identity.error());
    return std::optional<ClientIdentity>(std::move(*identity));
  }
  auto identity = pem_identity(*data);
  if (!identity) return std::unexpected("Could not load PEM client certificate " + *path + ": " + identity.error());
  return std::optional<ClientIdentity>(std::move(*identity));
}

std::expected<std::vector<IpAddress>, std::string> SafeResolver::operator()(const std::string& host,
                                                                            std::uint16_t port) const {
  // For a host resolving to one forbidden and one allowed address, only the allowed one is kept.
  // The refusal message is returned only when every address is forbidden.
  auto found = lookup_host(host, port);
  if (!found) return std::unexpected("failed to lookup address information: " + found.error());
  std::vector<IpAddress> kept;
  for (const auto& address : *found)
    if (!is_forbidden_address(address)) kept.push_back(address);
  if (kept.empty()) return std::unexpected(std::string(kRefusalMessage));
  return kept;
}

namespace {
// The settings after the builder is started, shared by both kinds of client.
std::expected<HttpClientBuilder, std::string> guarded_builder(HttpClientBuilder builder, RedirectPolicy policy) {
  builder.connect_timeout = kConnectTimeout;
  builder.resolver = SafeResolver{};
  builder.address_filter = &refuse_address;
  apply_user_agent(builder);
  builder.redirect_policy = std::move(policy);
  // The environment and its files are read again on every call, so each builder reflects the
  // current variables.
  auto roots = add_extra_ca_roots();
  if (!roots) return std::unexpected(roots.error());
  builder.extra_roots = std::move(*roots);
  auto identity = apply_client_identity();
  if (!identity) return std::unexpected(identity.error());
  builder.identity = std::move(*identity);
  return builder;
}
}  // namespace

std::expected<HttpClientBuilder, std::string> configure_http_client(RedirectPolicy policy) {
  // Starts from a default builder; the caller adds anything else before build().
  return guarded_builder(HttpClientBuilder{}, std::move(policy));
}

std::expected<HttpClient, std::string> build_shared_http_client() {
  HttpClientBuilder start;
  // Set before guarded_builder, which does not touch the overall time-out, so the 30 seconds
  // survive.
  start.timeout = std::chrono::seconds(30);
  auto builder = guarded_builder(std::move(start), &fetch_redirect_policy);
  if (!builder) return std::unexpected(builder.error());
  auto client = builder->build();
  if (!client) return std::unexpected("Could not create HTTP client: " + client.error());
  return client;
}

std::expected<HttpClient, std::string> shared_http_client() {
  // Built on first use (concurrent first callers wait for that build) and
  // deliberately never torn down: nothing is stopped at exit.
  static const auto* kept = new std::expected<HttpClient, std::string>(build_shared_http_client());
  // Each call returns a copy of the kept result, so a failed first build is never retried.
  return *kept;
}

}  // namespace quillmor::net
