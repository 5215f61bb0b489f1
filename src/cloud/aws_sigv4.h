#pragma once
// AWS Signature Version 4: the canonical request, the string to sign, the
// derived signing key and the Authorization header value, plus the
// encodings and digests they are built from. Header signing only; the page
// signs its own S3 URLs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace quillmor::cloud {

using NameValues = std::vector<std::pair<std::string, std::string>>;

// Each byte kept when it is an ASCII letter, digit, "-", ".", "_" or "~",
// else "%XX" (upper-case hex); "/" kept only when `keep_slash`.
std::string uri_encode(std::string_view bytes, bool keep_slash = false);
// name=value pairs, both uri-encoded, joined with "&".
std::string form_urlencode_pairs(const NameValues& pairs);
std::string sha256_hex(std::string_view bytes);
core::Bytes hmac_sha256(core::ByteView key, std::string_view message);

struct SigV4Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

struct SigV4Request {
  std::string method;
  // The path as the request names it, percent-decoded.
  std::string path;
  // Query parameters, not encoded, in any order.
  NameValues query;
  // Every header to sign, with its value as sent.
  NameValues headers;
  std::string payload;
  // S3 keeps the path as it is; other services remove "." and ".." segments
  // and empty segments first.
  bool normalize_path = true;
};

struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string scope;           // "{date}/{region}/{service}/aws4_request"
  std::string signed_headers;  // "content-type;host;x-amz-date"
  std::string signature;       // 64 lower-case hex digits
  std::string authorization;   // "AWS4-HMAC-SHA256 Credential=…, SignedHeaders=…, Signature=…"
};

// `amz_date` is the request's "%Y%m%dT%H%M%SZ" time (its first eight
// characters are the date of the scope).
SigV4Signature sigv4_sign(const SigV4Request& request, const SigV4Credentials& credentials, const std::string& region,
                          const std::string& service, const std::string& amz_date);

// The current UTC time as "%Y%m%dT%H%M%SZ".
std::string amz_date_now();

}  // namespace quillmor::cloud
