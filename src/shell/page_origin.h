#pragma once
// The origin of a page, as a browser names it in an Origin header:
// "scheme://host" or "scheme://host:port", from the page's URL. Used to tell
// the application's own pages from every other page by what the engine
// reports of them, never by what a page says of itself.
#include <string>
#include <string_view>

namespace quillmor::shell {

// "scheme://host[:port]" with scheme and host in lower case and any user
// part dropped; a "blob:" URL has the origin of the URL inside it; a URL with
// no host (about:, data:, javascript:, mailto:) has the opaque origin "null".
std::string page_origin(std::string_view url);

// Whether `url` is a page of the application's own origin served by its own
// scheme (a "blob:" URL of that origin is not).
bool is_app_page(std::string_view url);

}  // namespace quillmor::shell
