#pragma once
// Waiting for a transfer of the HTTP client to reach a state, blocking or as
// a task of the async runtime. Internal to the client, whose face is
// net/http_client.h.
#include <memory>
#include <mutex>

#include "net/abort_signal.h"
#include "net/http_client_core.h"
#include "net/http_transfer.h"
#include "runtime/runtime.h"

namespace quillmor::net::detail {

inline bool head_or_end(const Transfer& t) { return t.head_ready || t.done; }
inline bool chunk_or_end(const Transfer& t) { return !t.chunks.empty() || t.done || t.length_out_of_range; }

// Whether `ready` holds; when it does not, re-arms `changed` under the
// transfer's lock, so that the next change wakes the waiter.
template <class Ready>
bool ready_or_rearm(Transfer& transfer, Ready ready) {
  std::lock_guard lock(transfer.mutex);
  if (ready(transfer)) return true;
  transfer.changed.reset();
  return false;
}

template <class Ready>
void wait_blocking(Transfer& transfer, Ready ready) {
  while (!ready_or_rearm(transfer, ready)) transfer.changed.wait();
}

// Suspends the calling task until `ready` holds. When `abort` fires the
// transfer is cancelled, which wakes the task, and TaskAborted is thrown.
template <class Ready>
runtime::Task<void> wait_async(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer, Ready ready,
                               const AbortSignal& abort) {
  auto listener = abort.listen([core, weak = std::weak_ptr<Transfer>(transfer)] {
    if (auto live = weak.lock()) core->cancel(live);
  });
  for (;;) {
    abort.abort_point();
    if (ready_or_rearm(*transfer, ready)) co_return;
    auto changed = transfer->changed.async_wait();
    co_await std::move(changed);
  }
}

}  // namespace quillmor::net::detail
