#pragma once
// An absolute URL as the HTTP client reads it. Parsing and the parts it
// exposes are libcurl's own, so the guard sees exactly the host and port that
// the client later connects to (IPv4 short forms such as "0x7f.1" or
// "2852039166" come out in dotted form; IPv6 hosts keep their brackets).
//
// A host name with letters outside ASCII is converted to its ASCII form with
// IDNA (UTS #46, non-transitional, as browsers do), in the host and in the
// text, so that the lookup, the guard and the connection all use one name.
//
// A URL that is not hierarchical ("data:…", "javascript:…", "mailto:…",
// "about:…"), which libcurl does not parse, is still a URL: it keeps its
// scheme and has no host, so the guard refuses it by its scheme.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmor::net {

class Url {
 public:
  // The URL parser's description of the fault on failure.
  static std::expected<Url, std::string> parse(const std::string& text);
  // `reference` (absolute or relative) resolved against this URL.
  std::expected<Url, std::string> join(const std::string& reference) const;

  const std::string& text() const { return text_; }      // normalised form
  const std::string& scheme() const { return scheme_; }  // lower case
  const std::string& host() const { return host_; }      // empty when absent
  std::optional<std::uint16_t> port() const { return port_; }
  const std::string& path() const { return path_; }    // "/" at least for http(s); as written, escapes kept
  const std::string& query() const { return query_; }  // without "?"; empty when absent
  bool has_query() const { return has_query_; }
  // Whether the URL carries a user name or a password ("user:pass@host").
  bool has_user_info() const { return has_user_info_; }
  // The explicit port, else the scheme's default (80, 443); 0 when unknown.
  std::uint16_t port_or_default() const;
  // Same scheme, host (ASCII case-blind) and effective port.
  bool same_origin(const Url& other) const;

 private:
  friend class UrlAccess;
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::string query_;
  bool has_query_ = false;
  bool has_user_info_ = false;
};

// The address as error texts show it: without user name and password,
// query and fragment (any of which may carry a credential, such as the
// signature of a presigned address). Works on any text, parsable or not.
std::string address_for_text(std::string_view url);

// The default port of "http" (80) and "https" (443); 0 for other schemes.
std::uint16_t default_port(const std::string& scheme);

}  // namespace quillmor::net
