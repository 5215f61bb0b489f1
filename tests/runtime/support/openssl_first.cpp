// A library that initialises OpenSSL from its constructor, before the
// program's own code runs, as libcpp-httplib does: OpenSSL then registers
// its exit clean-up, which runs while the program exits.
#include <openssl/ssl.h>

namespace {
bool g_initialised = false;
__attribute__((constructor)) void initialise_openssl_first() { g_initialised = OPENSSL_init_ssl(0, nullptr) == 1; }
}  // namespace

// Whether the constructor initialised OpenSSL (and links this library in).
bool openssl_initialised_by_a_library() { return g_initialised; }
