#include "core/openssl.h"

#include <openssl/err.h>

namespace quillmor::core {

OpenSslPtr<BIO> memory_bio(std::string_view data) {
  return OpenSslPtr<BIO>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

OpenSslPtr<X509> x509_of(ByteView der) {
  const unsigned char* cursor = der.data();
  return OpenSslPtr<X509>(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

OpenSslPtr<EVP_PKEY> private_key_of(ByteView der) {
  const unsigned char* cursor = der.data();
  return OpenSslPtr<EVP_PKEY>(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
}

std::string openssl_error(std::string_view fallback) {
  // The last error is the one the failing call left: an older one in the
  // thread's queue may belong to an earlier, unrelated call.
  unsigned long code = ERR_peek_last_error();
  std::string text(fallback);
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

}  // namespace quillmor::core
