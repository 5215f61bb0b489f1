/*
 * Builds an AWS Signature Version 4 Authorization value for one request. sigv4_sign encodes and
 * sorts the path, query and headers into the canonical request, then hashes that into the string
 * to sign. It derives the signing key by chaining HMAC-SHA256 over the date, region, service and
 * "aws4_request", and returns every intermediate string with the header. uri_encode, sha256_hex
 * and hmac_sha256 are the shared building blocks. amz_date_now supplies the timestamp whose first
 * eight characters set the scope date.
 */
#include "cloud/aws_sigv4.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include "core/crypto.h"
#include "core/text.h"

namespace quillmor::cloud {

// Written here: curl_easy_escape encodes the same bytes but cannot keep "/" in paths and may fail.
std::string uri_encode(std::string_view bytes, bool keep_slash) {
  // The high nibble of an escaped byte indexes this table first, then the low nibble, so a space
  // (0x20) becomes "%20" and byte 0xC3 becomes "%C3".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // Reading each byte as unsigned char keeps bytes above 0x7F, such as UTF-8 continuation bytes,
  // non-negative, so the shift and mask stay within the table.
  for (unsigned char c : bytes) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string form_urlencode_pairs(const NameValues& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += uri_encode(name) + "=" + uri_encode(value);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return core::hex_lower(core::sha256(core::as_bytes(bytes))); }

core::Bytes hmac_sha256(core::ByteView key, std::string_view message) {
  auto digest = core::hmac_sha256(key, core::as_bytes(message));
  return core::Bytes(digest.begin(), digest.end());
}

namespace {
// "/a/./b/../c//" → "/a/c/": what AWS services other than S3 sign.
std::string normalized_path(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The comparison is <= so that the text after the last slash is still read as a segment; "a"
  // with no slash yields one segment and becomes "/a".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root is dropped instead of climbing above it, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(std::move(segment));
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  bool trailing = path.size() > 1 && path.back() == '/';
  // An empty result, as for "" or "/..", becomes "/"; a path ending in a slash keeps one, so
  // "/a/b/" stays "/a/b/".
  if (out.empty() || trailing) out += "/";
  return out;
}

// Values trimmed and runs of blanks inside folded to one, as AWS signs them.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool blank = false;
  // Trimming first means blanks at the ends never emit a space, so "  a   b " gives "a b".
  for (char c : core::trim_white_space(value)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}
}  // namespace

SigV4Signature sigv4_sign(const SigV4Request& request, const SigV4Credentials& credentials, const std::string& region,
                          const std::string& service, const std::string& amz_date) {
  SigV4Signature sig;
  // Slashes are kept so segment separators survive encoding; normalized_path never returns an
  // empty string, so the fallback only applies to an unnormalized empty path.
  std::string uri = uri_encode(request.normalize_path ? normalized_path(request.path) : request.path, true);
  if (uri.empty()) uri = "/";

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : request.query) query.emplace_back(uri_encode(name), uri_encode(value));
  // Sorting after encoding orders the pairs by encoded name, then by encoded value when a name
  // repeats.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += name + "=" + value;
  }

  // Repeated headers are signed once, their values joined with commas in order.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    // Names are lower-cased before grouping, so "Host" and "host" merge into one entry; the map's
    // ordering fixes both the header block and the signed-header list.
    auto& joined = headers[core::ascii_lower(name)];
    if (!joined.empty()) joined += ',';
    joined += canonical_value(value);
  }
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!sig.signed_headers.empty()) sig.signed_headers += ';';
    sig.signed_headers += name;
  }

  // Each header line already ends in a newline, so the separator after the block leaves a blank
  // line; an empty payload is still hashed.
  sig.canonical_request = request.method + "\n" + uri + "\n" + canonical_query + "\n" + canonical_headers + "\n" +
                          sig.signed_headers + "\n" + sha256_hex(request.payload);
  std::string date = amz_date.substr(0, 8);
  sig.scope = date + "/" + region + "/" + service + "/aws4_request";
  sig.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + sig.scope + "\n" + sha256_hex(sig.canonical_request);

  std::string secret = "AWS4" + credentials.secret_access_key;
  // Each step keys the next HMAC with the previous digest; a different date, region or service
  // gives a different key.
  core::Bytes key = hmac_sha256(core::as_bytes(secret), date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  sig.signature = core::hex_lower(hmac_sha256(key, sig.string_to_sign));
  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + sig.scope +
                      ", SignedHeaders=" + sig.signed_headers + ", Signature=" + sig.signature;
  return sig;
}

std::string amz_date_now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[20];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace quillmor::cloud
