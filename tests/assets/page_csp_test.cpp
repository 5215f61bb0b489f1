/*
 * Tests apply_page_csp, which takes a page body, a policy string, the directives exempt from
 * change and the asset digests. It returns the page with nonce placeholders filled in, together
 * with the header to send. The cases pin how directives are tidied and when script-src is created
 * from default-src. They also pin where 'self', nonces and digests are appended, and that exempt
 * directives and their placeholders stay untouched.
 */
#include "assets/page_csp.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace quillmor::assets {
namespace {

constexpr AssetCspDigest kScriptA{CspDigestKind::Script, "'sha256-A'"};
constexpr AssetCspDigest kScriptB{CspDigestKind::Script, "'sha256-B'"};
// The kind decides which directive a digest goes to: Script to script-src, Style to style-src.
constexpr AssetCspDigest kStyleC{CspDigestKind::Style, "'sha256-C'"};

TEST(PageCsp, DirectivesGetDigestsUnlessExempt) {
  const struct {
    const char* policy;
    std::vector<std::string> exempt;
    std::vector<AssetCspDigest> digests;
    const char* header;
  } cases[] = {
      {"default-src 'self'; script-src 'self' https://cdn", {"style-src"}, {kScriptA, kScriptB},
       "default-src 'self'; script-src 'self' https://cdn 'sha256-A' 'sha256-B'"},
      {"script-src https://cdn blob:", {}, {kScriptA}, "script-src https://cdn blob: 'self' 'sha256-A'"},
      {"default-src 'self'", {}, {kScriptA}, "default-src 'self'; script-src 'self' 'sha256-A'"},
      {" default-src  'self' ;; script-src\tblob: ", {}, {}, "default-src 'self'; script-src blob:"},
      {"script-src blob:", {"script-src"}, {kScriptA}, "script-src blob:"},
      {"style-src 'self' 'unsafe-inline'", {"style-src"}, {kScriptA, kStyleC},
       "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-A'"},
      {"style-src 'unsafe-inline'", {}, {kStyleC}, "style-src 'unsafe-inline' 'self' 'sha256-C'"},
      {"", {}, {}, ""},
  };
  // Digests are appended to their directive; when 'self' is missing it goes in before them, while
  // with no digests nothing is added. Stray spaces, tabs and empty ";;" parts collapse, an exempt
  // directive keeps its text and drops its digests, and an empty policy stays empty.
  for (const auto& c : cases) {
    const PageWithCsp result = apply_page_csp("<p>page</p>", c.policy, c.exempt, c.digests);
    EXPECT_EQ(result.header, c.header) << c.policy;
    // A body without placeholders comes back unchanged.
    EXPECT_EQ(result.page, "<p>page</p>");
  }
}

TEST(PageCsp, EachPlaceholderGetsItsOwnNonce) {
  const std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                           "\"></script><script nonce=\"" + std::string(kScriptNoncePlaceholder) + "\"></script>";
  const PageWithCsp result = apply_page_csp(page, "script-src 'self'", {}, std::vector{kScriptA});

  const std::regex expected_page(R"re(<script nonce="(\d+)"></script><script nonce="(\d+)"></script>)re");
  std::smatch nonces;
  ASSERT_TRUE(std::regex_match(result.page, nonces, expected_page)) << result.page;
  // Each placeholder gets a separate decimal nonce, not one shared value.
  EXPECT_NE(nonces[1], nonces[2]);
  // The nonces follow 'self' in page order, and the digests come last.
  EXPECT_EQ(result.header,
            "script-src 'self' 'nonce-" + nonces[1].str() + "' 'nonce-" + nonces[2].str() + "' 'sha256-A'");
}

TEST(PageCsp, ExemptDirectivesKeepTheirPlaceholders) {
  const std::string page = "<style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"></style><script nonce=\"" +
                           std::string(kScriptNoncePlaceholder) + "\"></script>";
  const std::vector<std::string> exempt{"style-src", "script-src"};
  const PageWithCsp result = apply_page_csp(page, "style-src 'unsafe-inline'; script-src 'self'", exempt, {});
  // With both directives exempt, the page keeps its placeholders and the header is the policy
  // unchanged.
  EXPECT_EQ(result.page, page);
  EXPECT_EQ(result.header, "style-src 'unsafe-inline'; script-src 'self'");

  // A nonce alone creates script-src.
  const PageWithCsp created = apply_page_csp("<script nonce=\"" + std::string(kScriptNoncePlaceholder) + "\">",
                                             "default-src 'none'", std::span(exempt).first(1), {});
  // With only style-src exempt, the script placeholder is filled, and script-src is added after
  // default-src with 'self' and the nonce, even with no digests.
  EXPECT_TRUE(std::regex_match(created.header, std::regex(R"(default-src 'none'; script-src 'self' 'nonce-\d+')")))
      << created.header;
}

}  // namespace
}  // namespace quillmor::assets
