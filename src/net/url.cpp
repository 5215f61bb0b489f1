/*
 * Parses URLs with libcurl's URL API into a Url holding scheme, host, port, path, query and a
 * user-info flag. A host outside ASCII is converted with libidn2 and written back before the text
 * is read. Text that libcurl refuses is still accepted as an opaque URL when it starts with a
 * well-formed scheme other than http or https. The file also resolves references against a URL,
 * strips credentials for display, and compares origins.
 */
#include "net/url.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>

#include "core/text.h"

namespace quillmor::net {

namespace {
struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  // A failing call and a null value both count as absent; libcurl's string is copied, then freed
  // with curl_free.
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

bool is_ascii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// The ASCII form ("xn--…") of a host name with letters outside ASCII.
std::expected<std::string, std::string> ascii_host(const std::string& host) {
  char* converted = nullptr;
  int rc = idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::unexpected(std::string("Bad international host name: ") + idn2_strerror(rc));
  std::string ascii(converted);
  idn2_free(converted);
  return ascii;
}

bool is_scheme_char(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Letters are allowed anywhere; digits, '+', '-' and '.' only after the first character, so
  // "svn+ssh:" qualifies and "1abc:" does not.
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// The scheme of "scheme:rest" when the scheme is well formed and is neither
// http nor https (whose URLs libcurl parses itself).
std::optional<std::string> opaque_scheme(const std::string& text) {
  auto colon = text.find(':');
  // For example, "mailto:a@b" yields "mailto", while "HTTP:x" lowers to "http" and keeps libcurl's
  // refusal.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(text[i], i == 0)) return std::nullopt;
  auto scheme = core::ascii_lower(std::string_view(text).substr(0, colon));
  if (scheme == "http" || scheme == "https") return std::nullopt;
  return scheme;
}
}  // namespace

class UrlAccess {
 public:
  static std::expected<Url, std::string> make(CURLU* handle) {
    Url url;
    // The host is converted and set on the handle first, so the URL text read next already carries
    // the ASCII host.
    if (auto host = part(handle, CURLUPART_HOST); host && !is_ascii(*host)) {
      auto ascii = ascii_host(*host);
      if (!ascii) return std::unexpected(std::move(ascii.error()));
      if (auto rc = curl_url_set(handle, CURLUPART_HOST, ascii->c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(curl_url_strerror(rc));
    }
    auto text = part(handle, CURLUPART_URL);
    if (!text) return std::unexpected("the URL cannot be written back");
    url.text_ = std::move(*text);
    url.scheme_ = core::ascii_lower(part(handle, CURLUPART_SCHEME).value_or(""));
    url.host_ = part(handle, CURLUPART_HOST).value_or("");
    if (auto port = part(handle, CURLUPART_PORT)) url.port_ = static_cast<std::uint16_t>(std::stoul(*port));
    url.path_ = part(handle, CURLUPART_PATH).value_or("");
    if (auto query = part(handle, CURLUPART_QUERY)) {
      url.query_ = std::move(*query);
      url.has_query_ = true;
    }
    auto user = part(handle, CURLUPART_USER);
    // User info counts as present with a non-empty user name or with any password, even an empty
    // one.
    url.has_user_info_ = (user && !user->empty()) || part(handle, CURLUPART_PASSWORD).has_value();
    return url;
  }

  // A URL that is not hierarchical: its scheme and text, no host.
  static std::optional<Url> opaque(const std::string& text) {
    auto scheme = opaque_scheme(text);
    if (!scheme) return std::nullopt;
    Url url;
    url.text_ = text;
    url.scheme_ = std::move(*scheme);
    return url;
  }
};

namespace {
std::expected<Url, std::string> from_handle(CURLU* handle) { return UrlAccess::make(handle); }

// libcurl's refusal of `text`, unless the text is a URL it does not parse.
std::expected<Url, std::string> refused(const std::string& text, CURLUcode rc) {
  if (auto opaque = UrlAccess::opaque(text)) return std::move(*opaque);
  return std::unexpected(curl_url_strerror(rc));
}
// Allows schemes libcurl does not support and percent-encodes characters such as spaces instead of
// refusing them.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
}  // namespace

std::expected<Url, std::string> Url::parse(const std::string& text) {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), kParseFlags); rc != CURLUE_OK)
    return refused(text, rc);
  return from_handle(handle.get());
}

std::expected<Url, std::string> Url::join(const std::string& reference) const {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  // A base that fails to parse is reported as is; only the reference may fall back to an opaque
  // URL.
  if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), kParseFlags); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), kParseFlags); rc != CURLUE_OK)
    return refused(reference, rc);
  return from_handle(handle.get());
}

std::string address_for_text(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority = scheme_end + 3;
  auto authority_end = std::min(url.find('/', authority), url.size());
  auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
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
