// A program whose OpenSSL a library initialised before the runtime started
// (so OpenSSL's exit clean-up runs at exit), with many idle blocking-pool
// threads that used OpenSSL, returning from main. Its exit status is 0
// unless the way out crashes; 2 when the library did not initialise OpenSSL.
#include <latch>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "runtime/runtime.h"

bool openssl_initialised_by_a_library();

int main() {
  if (!openssl_initialised_by_a_library()) return 2;
  constexpr int kThreads = 64;
  std::latch all_running(kThreads), done(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    quillmor::runtime::Runtime::get().blocking_pool().submit([&] {
      // All at once, so that each job has a thread of its own.
      all_running.arrive_and_wait();
      // Each thread gets OpenSSL state of its own: its random generator and
      // its error queue.
      unsigned char bytes[16];
      RAND_bytes(bytes, sizeof bytes);
      ERR_clear_error();
      done.count_down();
    });
  }
  done.wait();
  return 0;
}
