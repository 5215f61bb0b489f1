#include "shell/page_origin.h"

#include <cctype>

#include "core/text.h"
#include "shell/framework.h"

namespace quillmor::shell {

std::string page_origin(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "null";
  std::string scheme = core::ascii_lower(url.substr(0, colon));
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "null";
  auto rest = url.substr(colon + 1);
  if (scheme == "blob") return page_origin(rest);
  if (!rest.starts_with("//")) return "null";
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "null";
  return scheme + "://" + core::ascii_lower(authority);
}

bool is_app_page(std::string_view url) {
  // Only a document the app scheme served: a "blob:" document made by one of
  // its scripts has the app's origin but holds what that script wrote.
  auto colon = url.find(':');
  return colon != std::string_view::npos && core::ascii_lower(url.substr(0, colon)) == config::kAppScheme &&
         is_own_origin(page_origin(url));
}

}  // namespace quillmor::shell
