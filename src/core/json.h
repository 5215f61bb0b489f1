// Strict JSON reading and compact writing.
//
// parse_json never throws: malformed input, duplicate member names (at any
// depth) and text after the value come back as English error messages.
// to_compact_json writes without extra white space, keeps UTF-8 as is and
// replaces invalid UTF-8 in strings instead of failing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmor::core {

using Json = nlohmann::ordered_json;

struct StrictJson {
  bool reject_duplicate_members = true;
  // When false, the first complete value is taken and the rest is ignored.
  bool reject_trailing_text = true;
};

std::expected<Json, std::string> parse_json(std::string_view text, StrictJson options = {});

std::string to_compact_json(const Json& value);

}  // namespace quillmor::core
