// JSON arrays of bytes, the form large binary payloads take on the wire, and
// JSON strings of large texts.
//
// The writers produce "[1,2,255]" ("[]" when empty) with one allocation at
// most; the reader accepts only arrays whose elements are integers 0..255.
#pragma once

#include <expected>
#include <string>

#include "core/bytes.h"
#include "core/json.h"

namespace quillmor::core {

void append_byte_array_json(std::string& out, ByteView bytes);

std::string byte_array_json(ByteView bytes);

std::expected<Bytes, std::string> parse_byte_array_json(const Json& value);

// `text` as a JSON string (quotes included), invalid UTF-8 replaced by
// U+FFFD; runs that need no escape are copied whole.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quillmor::core
