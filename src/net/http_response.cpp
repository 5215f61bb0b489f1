// The final response of a request: its head, and its body read chunk by
// chunk or written to a file as it arrives.
#include <algorithm>

#include "core/text.h"
#include "net/content_coding.h"
#include "net/http_client.h"
#include "net/http_client_core.h"
#include "net/http_error.h"
#include "net/http_response_head.h"
#include "net/http_transfer.h"
#include "net/http_transfer_wait.h"

namespace quillmor::net {

using detail::chunk_or_end;
using detail::ClientCore;
using detail::error_at;
using detail::kResumeBelowBuffered;
using detail::stated_length;
using detail::Transfer;
using detail::transfer_error;
using detail::trim_ows;
using detail::wait_async;
using detail::wait_blocking;

HttpResponse::HttpResponse(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer)
    : core_(std::move(core)), transfer_(std::move(transfer)) {}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

// Stops this response's own transfer before taking the other's, so a running transfer is cancelled
// rather than left without an owner. The self check keeps a response from cancelling the transfer
// it is about to keep.
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    stop();
    core_ = std::move(other.core_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

HttpResponse::~HttpResponse() { stop(); }

// Cancels only a transfer that has not ended, and a moved-from response holds no transfer and does
// nothing. The done flag is read under the mutex, but the cancel runs after the lock is released.
void HttpResponse::stop() {
  if (!transfer_) return;
  bool running;
  {
    std::lock_guard lock(transfer_->mutex);
    running = !transfer_->done;
  }
  if (running) core_->cancel(transfer_);
}

int HttpResponse::status() const { return transfer_->status; }
const std::string& HttpResponse::url() const { return transfer_->final_url; }
const HeaderList& HttpResponse::headers() const { return transfer_->response_headers; }

// Returns the first header whose name equals the argument byte for byte, so a later duplicate is
// never seen.
std::optional<std::string_view> HttpResponse::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : transfer_->response_headers)
    if (name == lower_case_name) return std::string_view(value);
  return std::nullopt;
}

// True only when the client's settings decode content and the head lists at least one content
// coding.
bool HttpResponse::body_decoded() const {
  return core_->settings().decode_content && !content_codings(transfer_->response_headers).empty();
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  if (body_decoded()) return std::nullopt;  // the stated length is that of the coded body
  auto stated = header("content-length");
  if (!stated) return std::nullopt;
  return stated_length(*stated);
}

namespace {
// Shared by both readers and called once the wait saw a chunk, the end, or an out-of-range length.
// An out-of-range length is an error even with chunks queued. Taking a chunk lowers the buffered
// count, and a paused transfer resumes once that count falls below kResumeBelowBuffered. For
// example, 600 KiB buffered less a 100 KiB chunk leaves 500 KiB, which is under 512 KiB, so it
// resumes. Nothing queued and no error means the body ended.
std::expected<std::optional<core::Bytes>, HttpError> take_chunk(ClientCore& core,
                                                                 const std::shared_ptr<Transfer>& transfer) {
  std::unique_lock lock(transfer->mutex);
  if (transfer->length_out_of_range)
    return std::unexpected(error_at(HttpError::Kind::Body, transfer->final_url, "the stated body length is out of range"));
  if (!transfer->chunks.empty()) {
    core::Bytes chunk = std::move(transfer->chunks.front());
    transfer->chunks.pop_front();
    transfer->buffered -= chunk.size();
    bool resume = transfer->paused && transfer->buffered < kResumeBelowBuffered;
    if (resume) transfer->paused = false;
    lock.unlock();
    // Called after unlocking, so core.resume never runs with the transfer's mutex held.
    if (resume) core.resume(transfer);
    return chunk;
  }
  if (transfer->result != CURLE_OK)
    return std::unexpected(transfer_error(HttpError::Kind::Body, transfer->final_url, *transfer));
  return std::nullopt;
}
}  // namespace

std::expected<std::optional<core::Bytes>, HttpError> HttpResponse::next_chunk() {
  wait_blocking(*transfer_, chunk_or_end);
  return take_chunk(*core_, transfer_);
}

runtime::Task<std::expected<std::optional<core::Bytes>, HttpError>> HttpResponse::next_chunk_async(AbortSignal abort) {
  co_await wait_async(core_, transfer_, chunk_or_end, abort);
  co_return take_chunk(*core_, transfer_);
}

runtime::Task<std::expected<std::uint64_t, HttpError>> HttpResponse::write_body_to(
    const core::FileDescriptor& file, std::uint64_t progress_step, std::move_only_function<void(std::uint64_t)> progress,
    AbortSignal abort, std::uint64_t limit) {
  {
    std::lock_guard lock(transfer_->mutex);
    // An out-of-range length is refused before the file is touched.
    if (transfer_->length_out_of_range)
      co_return std::unexpected(error_at(HttpError::Kind::Body, transfer_->final_url, "the stated body length is out of range"));
  }
  // The client thread gets a duplicate descriptor, and the caller's own descriptor is left as it
  // is.
  auto own = file.duplicate();
  if (!own) {
    auto error = error_at(HttpError::Kind::Body, transfer_->final_url, "the file could not be handed over");
    error.write_error = own.error();
    co_return std::unexpected(std::move(error));
  }
  // A step of zero becomes one.
  progress_step = std::max<std::uint64_t>(progress_step, 1);
  core_->write_to(transfer_, std::move(*own), progress_step, limit);
  // Ended: with the file taken over, or cancelled before it was (a client
  // that closes drops what is still queued).
  auto ended = [](const Transfer& t) { return t.done && (t.sink_attached || t.cancelled); };
  auto ready = [&](const Transfer& t) { return ended(t) || !t.progress_counts.empty(); };
  for (;;) {
    co_await wait_async(core_, transfer_, ready, abort);
    std::unique_lock lock(transfer_->mutex);
    // Reports are taken under the lock and the callback runs after it is released. Every count
    // queued before the end is delivered before the result is returned.
    auto reports = std::exchange(transfer_->progress_counts, {});
    bool finished = ended(*transfer_);
    lock.unlock();
    for (auto count : reports) progress(count);
    if (!finished) continue;
    lock.lock();
    // A cancelled transfer is an error even when its result code is CURLE_OK. Otherwise the result
    // is the number of bytes written to the file.
    if (transfer_->result != CURLE_OK || transfer_->cancelled)
      co_return std::unexpected(transfer_error(HttpError::Kind::Body, transfer_->final_url, *transfer_));
    co_return transfer_->sunk;
  }
}

}  // namespace quillmor::net
