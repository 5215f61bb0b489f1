#pragma once
// URL scopes of the HTTP and opener plugins. An entry {"url": pattern} names a
// scheme, a host ("*" for any) with an optional port, and a path in which "*"
// stands for the rest of the URL ("https://api.example.com/*", "http://*",
// "mailto:*"). URLs are parsed before matching: the scheme, host and
// effective port must match exactly, and a URL that carries user
// credentials matches no entry.
#include <expected>
#include <string>
#include <vector>

#include "config/access_control.h"

namespace quillmor::plugins {

// Whether an allow entry of the lists admits `url` and no deny entry does;
// a scope value that is not {"url": text} is an error.
std::expected<bool, std::string> url_in_scope(const std::vector<const config::ScopeLists*>& lists,
                                              const std::string& url);

// The command scopes of the call's grants (failing on an id the tables lack).
std::expected<std::vector<const config::ScopeLists*>, std::string> carried_scopes(
    const config::CompiledAccessControl* tables, const std::vector<std::uint64_t>& scope_ids);

}  // namespace quillmor::plugins
