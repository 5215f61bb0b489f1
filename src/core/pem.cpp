#include "core/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

namespace quillmor::core {

namespace {
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
}  // namespace

std::string openssl_error(std::string_view fallback) {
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

std::expected<std::vector<PemBlock>, std::string> pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(openssl_error("out of memory"));
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      unsigned long code = ERR_peek_last_error();
      // Running out of blocks is the normal end.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return std::unexpected(openssl_error("malformed PEM"));
    }
    blocks.push_back({name, Bytes(data, data + length)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

}  // namespace quillmor::core
