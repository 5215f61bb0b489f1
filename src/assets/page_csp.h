#pragma once
// The Content-Security-Policy header of one served HTML page.
//
// The policy is split at ";" into directives (each trimmed; empty ones
// dropped), a directive's first blank-separated word being its name and the
// rest its sources. For "script-src" and "style-src", unless named in the
// exempt list: every occurrence of the directive's nonce placeholder in the
// page becomes a fresh nonce (8 secure random bytes as a decimal u64), and
// when there is at least one nonce or one digest of the directive's kind the
// directive (created at the end if absent) gets "'self'" if it lacks it, then
// "'nonce-N'" for each nonce in page order, then the digests in given order.
// Exempt directives and the placeholders of exempt directives are left as
// they are; so is a directive with neither nonces nor digests. Sources are
// joined by " ", directives by "; ".
#include <span>
#include <string>
#include <string_view>

#include "assets/embedded_asset_table.h"

namespace quillmor::assets {

inline constexpr std::string_view kScriptNoncePlaceholder = "__QUILLMOR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUILLMOR_STYLE_NONCE__";

struct PageWithCsp {
  std::string page;    // the page with its placeholders replaced
  std::string header;  // the Content-Security-Policy value
};

PageWithCsp apply_page_csp(std::string page, std::string_view policy, std::span<const std::string> exempt_directives,
                           std::span<const AssetCspDigest> digests);

}  // namespace quillmor::assets
