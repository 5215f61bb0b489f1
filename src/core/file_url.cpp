/*
 * Converts a URL with no host, or host "localhost", into a local path the way URL parsers read it:
 * leading and trailing controls are trimmed, the scheme is checked, the query and fragment are
 * cut, dot segments are resolved, and each segment is then percent-decoded. Non-special schemes
 * other than "file" pass only if their path is hierarchical, and for "file" backslashes also
 * separate. path_from_file_url is the lenient entry point, returning its argument unchanged when
 * no path comes out.
 */
#include "core/file_url.h"

#include <vector>

#include "core/text.h"

namespace quillmor::core {

// Parsed here: neither curl's nor glib's URL parser follows browsers' URL
// rules for "%2e" dot segments, backslashes and "C|" drives, as these paths must.
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lower(segment) == "%2e"; }

// Percent-encoded dots count in either position and in any case, so "%2E." climbs a level just
// like "..".
bool is_double_dot(std::string_view segment) {
  auto lower = ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The path segments of a hierarchical URL path, with dot segments resolved
// the way URL parsers do.
std::vector<std::string> path_segments(std::string_view path, bool backslash_separates) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // A leading separator marks the root; skipping it keeps "/a" from yielding an empty first
  // segment.
  if (!path.empty() && (path[0] == '/' || (backslash_separates && path[0] == '\\'))) start = 1;
  // Running while start <= size makes a trailing separator yield a final empty segment, so "/a/"
  // keeps its slash.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && !(backslash_separates && path[end] == '\\')) ++end;
    auto segment = path.substr(start, end - start);
    bool last = end >= path.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A final ".." leaves an empty last segment: "/a/b/.." becomes "a" and "", written "/a/".
      // Climbing above the root is ignored.
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(segment);
    }
    start = end + 1;
  }
  return segments;
}

}  // namespace

std::optional<std::string> local_path_of_file_url(std::string_view url) {
  // Leading and trailing spaces and controls are not part of a URL.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);

  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(url[0])) return std::nullopt;
  std::string scheme = ascii_lower(url.substr(0, colon));
  for (char c : scheme)
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  if (is_special_scheme(scheme)) return std::nullopt;  // these always carry a host

  const bool file = scheme == "file";
  auto is_slash = [&](char c) { return c == '/' || (file && c == '\\'); };
  auto rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));

  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t host_end = 0;
    while (host_end < rest.size() && !is_slash(rest[host_end])) ++host_end;
    std::string host = percent_decode(rest.substr(0, host_end));
    if (file) host = ascii_lower(host);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(host_end);
  } else if (!file && (rest.empty() || rest[0] != '/')) {
    return std::nullopt;  // an opaque path ("mailto:…", "geo:…") is not hierarchical
  }

  std::string local;
  for (const auto& segment : path_segments(rest, file)) {
    local += '/';
    local += percent_decode(segment);
  }
  if (local.empty()) local = "/";
  if (local.size() > 2) {
    char before = local[local.size() - 2];
    char end = local.back();
    // A path ending in a letter then ":" or "|" gets a slash: "/C:" becomes "/C:/".
    if (is_ascii_alpha(before) && (end == ':' || end == '|')) local += '/';
  }
  return local;
}

std::string path_from_file_url(std::string_view argument) {
  if (!is_valid_utf8(argument)) return std::string(argument);
  if (argument.size() < 7 || ascii_lower(argument.substr(0, 7)) != "file://") return std::string(argument);
  if (auto local = local_path_of_file_url(argument)) return *local;
  return std::string(argument);
}

}  // namespace quillmor::core
