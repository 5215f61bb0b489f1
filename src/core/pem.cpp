#include "core/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/openssl.h"

namespace quillmor::core {

std::expected<std::vector<PemBlock>, std::string> pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  auto bio = memory_bio(text);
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
