/*
 * Builds the Content-Security-Policy header for one HTML page. The policy text is first parsed
 * into an ordered list of named directives. Then, for "script-src" and "style-src", nonce
 * placeholders in the page are swapped for fresh nonces, and that directive is extended with
 * 'self', the nonces and the digests of its kind. Finally the directives are joined back into one
 * header value.
 */
#include "assets/page_csp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/random.h"
#include "core/text.h"

namespace quillmor::assets {
namespace {

// Name and sources are owned strings because sources are appended to after parsing.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

constexpr std::string_view kBlanks = " \t\n\r\f\v";

// Runs of blanks yield no empty words; for example "  a \t b " gives {"a", "b"}.
std::vector<std::string> blank_separated(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t start = text.find_first_not_of(kBlanks); start != std::string_view::npos;) {
    // When no blank follows, the npos from find_first_of is clamped to the text's size, so the
    // last word runs to the end.
    const std::size_t end = std::min(text.find_first_of(kBlanks, start), text.size());
    words.emplace_back(text.substr(start, end - start));
    start = text.find_first_not_of(kBlanks, end);
  }
  return words;
}

// Directive order is kept. A repeated name stays as a separate entry. A piece left empty after
// trimming (as between ";;") adds nothing.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (true) {
    const std::size_t end = policy.find(';');
    std::vector<std::string> words = blank_separated(core::trim_white_space(policy.substr(0, end)));
    if (!words.empty()) {
      Directive d{std::move(words.front()), {}};
      d.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
      directives.push_back(std::move(d));
    }
    // The piece after the last ';' has just been handled, because substr(0, npos) takes the rest
    // of the text.
    if (end == std::string_view::npos) break;
    policy.remove_prefix(end + 1);
  }
  return directives;
}

// The 8 bytes are read as a u64 in host byte order and printed in decimal, so a nonce has at most
// 20 digits.
std::string fresh_nonce() {
  const core::Bytes bytes = core::random_bytes(8);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return std::to_string(value);
}

// Replaces each occurrence of `placeholder` in `page` by its own fresh nonce
// and returns the nonces in page order.
std::vector<std::string> replace_placeholders(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  // The search resumes after the inserted nonce, so each occurrence gets exactly one nonce; "x P y
  // P" with placeholder P yields two nonces.
  for (std::size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
    nonces.push_back(fresh_nonce());
    page.replace(at, placeholder.size(), nonces.back());
    at += nonces.back().size();
  }
  return nonces;
}

struct Extended {
  std::string_view directive;
  std::string_view placeholder;
  CspDigestKind kind;
};

constexpr Extended kExtended[] = {
    {"script-src", kScriptNoncePlaceholder, CspDigestKind::Script},
    {"style-src", kStyleNoncePlaceholder, CspDigestKind::Style},
};

}  // namespace

PageWithCsp apply_page_csp(std::string page, std::string_view policy, std::span<const std::string> exempt_directives,
                           std::span<const AssetCspDigest> digests) {
  std::vector<Directive> directives = parse_policy(policy);

  for (const Extended& extended : kExtended) {
    // For an exempt directive, its placeholders stay in the page and the directive is left
    // untouched.
    if (std::ranges::find(exempt_directives, extended.directive) != exempt_directives.end()) continue;
    const std::vector<std::string> nonces = replace_placeholders(page, extended.placeholder);
    const bool has_digest = std::ranges::any_of(digests, [&](const AssetCspDigest& d) { return d.kind == extended.kind; });
    // With neither nonces nor digests of this kind, the directive is neither created nor changed.
    if (nonces.empty() && !has_digest) continue;

    // Only the first directive with this name is extended; a later duplicate is kept as it was.
    auto found = std::ranges::find(directives, extended.directive, &Directive::name);
    if (found == directives.end()) {
      directives.push_back({std::string(extended.directive), {}});
      found = directives.end() - 1;
    }
    auto& sources = found->sources;
    // An existing 'self' keeps its place; a missing one is appended before the nonces.
    if (std::ranges::find(sources, "'self'") == sources.end()) sources.emplace_back("'self'");
    for (const auto& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
    for (const auto& digest : digests) {
      if (digest.kind == extended.kind) sources.emplace_back(digest.source);
    }
  }

  // A directive without sources is written as its bare name; "a x" and "b" give "a x; b".
  std::string header;
  for (const auto& directive : directives) {
    if (!header.empty()) header += "; ";
    header += directive.name;
    for (const auto& source : directive.sources) {
      header += ' ';
      header += source;
    }
  }
  return {std::move(page), std::move(header)};
}

}  // namespace quillmor::assets
