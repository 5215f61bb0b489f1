#include "net/url.h"

#include <curl/curl.h>

#include "core/text.h"

namespace quillmor::net {

namespace {
struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}
}  // namespace

class UrlAccess {
 public:
  static std::expected<Url, std::string> make(CURLU* handle) {
    Url url;
    auto text = part(handle, CURLUPART_URL);
    if (!text) return std::unexpected("the URL cannot be written back");
    url.text_ = std::move(*text);
    url.scheme_ = core::ascii_lower(part(handle, CURLUPART_SCHEME).value_or(""));
    url.host_ = part(handle, CURLUPART_HOST).value_or("");
    if (auto port = part(handle, CURLUPART_PORT)) url.port_ = static_cast<std::uint16_t>(std::stoul(*port));
    return url;
  }
};

namespace {
std::expected<Url, std::string> from_handle(CURLU* handle) { return UrlAccess::make(handle); }
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
}  // namespace

std::expected<Url, std::string> Url::parse(const std::string& text) {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), kParseFlags); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  return from_handle(handle.get());
}

std::expected<Url, std::string> Url::join(const std::string& reference) const {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), kParseFlags); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), kParseFlags); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  return from_handle(handle.get());
}

std::uint16_t default_port(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::uint16_t Url::port_or_default() const { return port_.value_or(default_port(scheme_)); }

bool Url::same_origin(const Url& other) const {
  return scheme_ == other.scheme_ && core::ascii_lower(host_) == core::ascii_lower(other.host_) &&
         port_or_default() == other.port_or_default();
}

}  // namespace quillmor::net
