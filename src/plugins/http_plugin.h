#pragma once
// The HTTP plugin "http": requests made by the page itself, to URLs its
// grant's scope admits ("url not allowed on the configured scope: {url}");
// every redirect hop must be admitted too.
//   fetch {clientConfig: {method, url, headers: [[name, value]], data?: [bytes],
//          maxRedirections?, connectTimeout?}} -> rid of the prepared request
//   fetch_send {rid} -> {status, statusText, url, headers, rid} (rid of the body)
//   fetch_read_body {rid} -> the whole body, raw
//   fetch_cancel {rid} (a prepared or sent request), fetch_cancel_body {rid}
#include "shell/framework.h"

namespace quillmor::plugins {

shell::Plugin http_plugin();

}  // namespace quillmor::plugins
