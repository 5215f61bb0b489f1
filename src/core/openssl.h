#pragma once
// OpenSSL's objects owned and freed by one set of types, and OpenSSL's own
// error texts: shared by the TLS settings of the HTTP client and of
// PostgreSQL connections.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace quillmor::core {

struct OpenSslFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(PKCS12* p12) const { PKCS12_free(p12); }
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// A read-only memory BIO over `data`, which must outlive it.
OpenSslPtr<BIO> memory_bio(std::string_view data);
// The certificate or private key that DER bytes hold; null when they hold none.
OpenSslPtr<X509> x509_of(ByteView der);
OpenSslPtr<EVP_PKEY> private_key_of(ByteView der);

// The text of OpenSSL's last error (the error queue is cleared), or
// `fallback` when there is none.
std::string openssl_error(std::string_view fallback);

}  // namespace quillmor::core
