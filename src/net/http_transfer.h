#pragma once
// One transfer of the HTTP client: what the client thread that drives it and
// the reader that waits on it share. Internal to the client, whose face is
// net/http_client.h.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "runtime/ready_signal.h"

namespace quillmor::net::detail {

// Bytes a reader may fall behind before the transfer pauses, and the level
// below which it resumes: a slow reader never makes the body pile up.
inline constexpr std::size_t kPauseAtBuffered = 2 * 1024 * 1024;
inline constexpr std::size_t kResumeBelowBuffered = 512 * 1024;

class Engine;

struct Transfer : std::enable_shared_from_this<Transfer> {
  // Fixed before the transfer starts.
  std::string method;
  std::string url;
  std::string origin;  // "scheme://host:port" of `url`: which kept connections may carry it
  HeaderList headers;
  std::optional<core::Bytes> body;
  long timeout_ms = 0;
  std::vector<std::string> resolve;  // "host:port:address,…"
  bool native_redirects = false;
  const AddressFilter* address_filter = nullptr;
  class Engine* engine = nullptr;  // set when it starts

  // The client thread's own.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  int block_status = 0;
  HeaderList block_headers;
  bool head_published = false;
  std::uint64_t body_left = 0;  // what the stated length still promises; sizes new chunks
  std::optional<std::string> refusal;
  std::string connection;  // the endpoints of the connection it sent on, once it has
  // Once `write_body_to` handed the body a file: the file, the bytes written
  // to it, the count at the last progress report, and the error of a failed write.
  std::optional<core::FileDescriptor> sink;
  std::uint64_t sink_written = 0;
  std::uint64_t sink_step = 1;
  std::uint64_t sink_limit = UINT64_MAX;
  std::uint64_t sink_reported = 0;
  int sink_failure = 0;
  bool wake_deferred = false;  // queued to be woken at the end of the client thread's pass

  // Shared with the reader, under `mutex`; `changed` is set after each change.
  std::mutex mutex;
  runtime::ReadySignal changed;
  bool head_ready = false;
  int status = 0;
  HeaderList response_headers;
  std::string final_url;
  std::deque<core::Bytes> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool done = false;
  bool cancelled = false;
  bool length_out_of_range = false;  // the body cannot be read
  CURLcode result = CURLE_OK;
  std::string error_detail;
  std::optional<std::string> refused_because;
  bool sink_attached = false;  // the pieces buffered before were written; the body goes to the file
  std::uint64_t sunk = 0;      // bytes written to the file, once the transfer ended
  std::vector<std::uint64_t> progress_counts;  // counts to report, oldest first
  int sink_error = 0;
};

}  // namespace quillmor::net::detail
