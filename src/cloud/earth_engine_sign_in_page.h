#pragma once
// The Earth Engine sign-in page that the loopback service serves: it loads
// Google's browser sign-in library, asks for an access token with the Earth
// Engine and Drive per-file scopes, and posts the answer back to the service.
// Everything it runs is named by a per-response nonce in its security policy.
#include <string>
#include <string_view>

namespace quillmor::cloud {

// The text as a JSON string literal that is also safe inside an HTML script
// element: "<", ">", "&", U+2028 and U+2029 written as \u escapes.
std::string html_safe_json_string(std::string_view text);

// The page's Content-Security-Policy header value.
std::string sign_in_page_policy(std::string_view nonce);

std::string render_sign_in_page(std::string_view nonce, std::string_view client_id, std::string_view state_id);

}  // namespace quillmor::cloud
