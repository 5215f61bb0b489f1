#pragma once
// What a command answers the page: a JSON value, JSON text already written,
// or raw bytes; or its failure message. Free of the runtime, so the command
// entries that only turn results into answers stay light.
#include <expected>
#include <string>
#include <variant>

#include "core/bytes.h"
#include "core/json.h"

namespace quillmor::commands {

// Already-serialised JSON, for answers written without building a Json tree.
struct JsonText {
  std::string text;
};

using Answer = std::variant<core::Json, JsonText, core::Bytes>;
using Outcome = std::expected<Answer, std::string>;

}  // namespace quillmor::commands
