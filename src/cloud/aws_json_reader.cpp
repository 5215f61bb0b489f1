/*
 * Checks one parsed JSON value against a record shape and reads its members by name, keeping the
 * first failure instead of stopping. The constructor accepts an object, or an array whose length
 * equals the member list. Each getter finds its member through member(), checks the type, and
 * returns a value or nothing. finish() then hands back either the built record or that first
 * message, so callers read every member and call finish() last.
 */
#include "cloud/aws_json_reader.h"

#include <algorithm>
#include <limits>

#include "shell/json_fields.h"

namespace quillmor::cloud {

// The record keeps a reference to `value`, so the JSON must outlive it.
AwsJsonRecord::AwsJsonRecord(const core::Json& value, std::vector<std::string_view> members)
    : value_(value), members_(std::move(members)) {
  if (value_.is_array()) {
    if (value_.size() != members_.size())
      fail("invalid length " + std::to_string(value_.size()) + ", expected struct with " +
           std::to_string(members_.size()) + " elements");
  } else if (!value_.is_object()) {
    fail("invalid type: " + shell::fields::describe_kind(value_) + ", expected a JSON object");
  }
}

std::expected<core::Json, std::string> AwsJsonRecord::parse(std::string_view text) { return core::parse_json(text); }

void AwsJsonRecord::fail(std::string message) {
  // Only the first failure is kept, so the message names the earliest problem; after it, member()
  // makes every later getter return nothing.
  if (!failure_) failure_ = std::move(message);
}

const core::Json* AwsJsonRecord::member(std::string_view name, bool required) {
  if (failure_) return nullptr;
  const core::Json* found = nullptr;
  if (value_.is_array()) {
    auto at = std::find(members_.begin(), members_.end(), name);
    // In the array form, a member's position in the constructor's list is its index.
    found = &value_[static_cast<std::size_t>(at - members_.begin())];
  } else {
    auto it = value_.find(std::string(name));
    if (it != value_.end()) found = &*it;
  }
  // A null member counts as missing: a required one fails, and an optional one reads as absent.
  if ((!found || found->is_null()) && required) {
    fail("missing field `" + std::string(name) + "`");
    return nullptr;
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

std::string AwsJsonRecord::text(std::string_view name) { return optional_text(name, true).value_or(""); }

std::optional<std::string> AwsJsonRecord::optional_text(std::string_view name, bool required) {
  const core::Json* found = member(name, required);
  if (!found) return std::nullopt;
  if (!found->is_string()) {
    fail("invalid type: " + shell::fields::describe_kind(*found) + ", expected a string for `" + std::string(name) + "`");
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::optional<std::string> AwsJsonRecord::optional_text(std::string_view name) { return optional_text(name, false); }

std::int64_t AwsJsonRecord::integer(std::string_view name) { return optional_integer(name, true).value_or(0); }

std::optional<std::int64_t> AwsJsonRecord::optional_integer(std::string_view name, bool required) {
  const core::Json* found = member(name, required);
  if (!found) return std::nullopt;
  if (found->is_number_integer()) {
    // A JSON integer above the int64 range, such as 9223372036854775808, is refused rather than
    // wrapped.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      fail("invalid value: integer out of range for `" + std::string(name) + "`");
      return std::nullopt;
    }
    return found->get<std::int64_t>();
  }
  fail("invalid type: " + shell::fields::describe_kind(*found) + ", expected an integer for `" + std::string(name) + "`");
  return std::nullopt;
}

std::optional<std::int64_t> AwsJsonRecord::optional_integer(std::string_view name) {
  return optional_integer(name, false);
}

}  // namespace quillmor::cloud
