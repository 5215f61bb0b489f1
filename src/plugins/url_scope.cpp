/*
 * Decides whether a URL falls within {"url": pattern} scope lists. url_in_scope visits each list:
 * a deny match returns false at once, and allow matches accumulate across lists. any_entry turns a
 * malformed entry into an error. entry_matches splits a pattern into scheme, host and port, and
 * path, then compares them with the parsed URL. rest_matches turns the path into a glob.
 * carried_scopes resolves a call's scope ids to lists before checking.
 */
#include "plugins/url_scope.h"

#include "config/glob_pattern.h"
#include "core/text.h"
#include "net/url.h"

namespace quillmor::plugins {

namespace {
// "*" in a URL pattern covers the rest of the URL, separators included.
bool rest_matches(std::string pattern, std::string_view text) {
  std::string glob;
  for (char c : pattern) {
    // "**" lets the glob cross separators. Escaping "?", "[" and "]" makes them match literally.
    if (c == '*') glob += "**";
    else if (c == '?' || c == '[' || c == ']') glob += config::GlobPattern::escape(std::string_view(&c, 1));
    else glob += c;
  }
  return config::GlobPattern(glob).matches(text);
}

bool entry_matches(const std::string& pattern, const std::string& url_text) {
  auto scheme_end = pattern.find(':');
  if (scheme_end == std::string::npos) return false;
  auto scheme = core::ascii_lower(pattern.substr(0, scheme_end));
  // A scheme not followed by "://" marks an opaque pattern, compared as text after the colon.
  if (pattern.compare(scheme_end, 3, "://") != 0) {
    // An opaque URL ("mailto:…"): same scheme, then the rest as written.
    auto colon = url_text.find(':');
    if (colon == std::string::npos || core::ascii_lower(url_text.substr(0, colon)) != scheme) return false;
    return rest_matches(pattern.substr(scheme_end + 1), std::string_view(url_text).substr(colon + 1));
  }
  auto url = net::Url::parse(url_text);
  if (!url || url->scheme() != scheme) return false;
  const auto& text = url->text();
  auto authority_start = text.find("://") + 3;
  auto authority_end = text.find_first_of("/?#", authority_start);
  auto authority = std::string_view(text).substr(authority_start, authority_end - authority_start);
  // An "@" in the authority means user credentials, so such a URL matches no entry.
  if (authority.find('@') != std::string_view::npos) return false;
  auto rest = authority_end == std::string::npos ? std::string_view("/") : std::string_view(text).substr(authority_end);

  auto host_start = scheme_end + 3;
  auto host_end = pattern.find('/', host_start);
  std::string host_port = pattern.substr(host_start, host_end - host_start);
  std::string path = host_end == std::string::npos ? "*" : pattern.substr(host_end);
  if (host_port == "*") return rest_matches(path, rest);
  std::string host = host_port;
  std::optional<unsigned> port;
  // The "]" check keeps "[::1]" whole, while "[::1]:8080" splits at its last colon.
  if (auto colon = host_port.rfind(':'); colon != std::string::npos && host_port.back() != ']') {
    host = host_port.substr(0, colon);
    port = static_cast<unsigned>(std::stoul(host_port.substr(colon + 1)));
  }
  if (core::ascii_lower(host) != core::ascii_lower(url->host())) return false;
  // A pattern without a port takes the scheme's default, compared with the URL's effective port.
  if (url->port_or_default() != port.value_or(net::default_port(scheme))) return false;
  return rest_matches(path, rest);
}

std::expected<bool, std::string> any_entry(const std::vector<core::Json>& values, const std::string& url) {
  for (const auto& value : values) {
    // One malformed entry fails the whole check, even when a later entry would match.
    if (!value.is_object() || !value.contains("url") || !value["url"].is_string())
      return std::unexpected("error deserializing scope: " + core::to_compact_json(value));
    if (entry_matches(value["url"].get<std::string>(), url)) return true;
  }
  return false;
}
}  // namespace

std::expected<bool, std::string> url_in_scope(const std::vector<const config::ScopeLists*>& lists,
                                              const std::string& url) {
  bool allowed = false;
  for (const auto* list : lists) {
    auto denied = any_entry(list->deny, url);
    if (!denied) return denied;
    // A deny in any list overrides allows in every list, earlier or later.
    if (*denied) return false;
    auto admitted = any_entry(list->allow, url);
    if (!admitted) return admitted;
    allowed = allowed || *admitted;
  }
  return allowed;
}

std::expected<std::vector<const config::ScopeLists*>, std::string> carried_scopes(
    const config::CompiledAccessControl* tables, const std::vector<std::uint64_t>& scope_ids) {
  std::vector<const config::ScopeLists*> lists;
  for (auto id : scope_ids) {
    // A null table lacks every id. An empty id list yields no lists, which url_in_scope answers
    // with false.
    const auto* found = tables ? tables->command_scope_lists(id) : nullptr;
    if (!found) return std::unexpected("missing command scope for key " + std::to_string(id));
    lists.push_back(found);
  }
  return lists;
}

}  // namespace quillmor::plugins
