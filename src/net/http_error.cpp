/*
 * Turns client errors into readable text and builds errors from how a transfer ended. `text` joins
 * the kind's phrase, the URL in parentheses and the detail after a colon, dropping any empty part.
 * `chain` puts that text ahead of the stored causes. `transfer_error` reads a finished transfer's
 * result code and flags.
 */
#include "net/http_error.h"

#include "net/http_transfer.h"
#include "net/url.h"

namespace quillmor::net {

namespace {
// The return after the switch covers a value outside the listed kinds.
std::string_view kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder: return "builder error";
    case HttpError::Kind::Request: return "error sending request";
    case HttpError::Kind::Redirect: return "error following redirect";
    case HttpError::Kind::Body: return "error reading the response body";
    case HttpError::Kind::Cancelled: return "request cancelled";
  }
  return "request failed";
}
}  // namespace

std::string HttpError::text() const {
  std::string out(kind_text(kind));
  if (!url.empty()) out += " for url (" + address_for_text(url) + ")";
  if (!detail.empty()) out += ": " + detail;
  return out;
}

std::string HttpError::text_without_url() const {
  std::string out(kind_text(kind));
  if (!detail.empty()) out += ": " + detail;
  return out;
}

std::vector<std::string> HttpError::chain() const {
  std::vector<std::string> all{text()};
  all.insert(all.end(), causes.begin(), causes.end());
  return all;
}

namespace detail {

HttpError error_at(HttpError::Kind kind, const std::string& url, std::string detail, std::vector<std::string> causes) {
  HttpError error;
  error.kind = kind;
  error.url = url;
  error.detail = std::move(detail);
  error.causes = std::move(causes);
  return error;
}

HttpError transfer_error(HttpError::Kind kind, const std::string& url, const Transfer& transfer) {
  // A cancelled transfer reports Cancelled whatever kind the caller passed;
  // CURLE_OPERATION_TIMEDOUT marks a timeout, CURLE_PARTIAL_FILE a body cut short.
  auto error = error_at(transfer.cancelled ? HttpError::Kind::Cancelled : kind, url, transfer.error_detail);
  error.timed_out = transfer.result == CURLE_OPERATION_TIMEDOUT;
  error.ended_early = transfer.result == CURLE_PARTIAL_FILE;
  error.write_error = transfer.sink_error;
  // A refusal reason becomes the only cause, since error_at got an empty list.
  if (transfer.refused_because) error.causes.push_back(*transfer.refused_because);
  return error;
}

}  // namespace detail

}  // namespace quillmor::net
