#pragma once
// Typed reading of JSON values, shared by the command argument reader and the
// argument records. `value` is null when the key is missing. Failures carry
// the reader's reason, e.g. "expected a string, got number 8".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace quillmor::shell::fields {

using core::Json;
template <class T>
using Read = std::expected<T, std::string>;

// A short description of a JSON value for messages.
std::string describe(const Json& value);
// Its kind only ("a string", "a number"), for records whose values may be
// secrets.
std::string describe_kind(const Json& value);

Read<std::string> text(const Json& value);
Read<bool> boolean(const Json& value);
Read<std::uint32_t> u32(const Json& value);
Read<std::uint64_t> u64(const Json& value);
Read<std::vector<std::string>> text_list(const Json& value);
// An array of [name, value] pairs, each exactly two strings.
Read<std::vector<std::pair<std::string, std::string>>> text_pairs(const Json& value);

// A member read leniently, as the framework plugins read their options: a
// member that is missing, or that `read` refuses, is none.
template <class T>
std::optional<T> member_or_none(const Json& object, std::string_view key, Read<T> (*read)(const Json&)) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  auto value = read(*it);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Reads the members of one record by name; unknown members are ignored.
// The first failure is kept and later reads answer defaults.
class RecordReader {
 public:
  explicit RecordReader(const Json& value);
  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  bool boolean(std::string_view key);
  std::vector<std::pair<std::string, std::string>> optional_pairs(std::string_view key);

  // The record, or the first failure ("missing field `url`", …).
  template <class R>
  Read<R> finish(R record) {
    if (failure_) return std::unexpected(std::move(*failure_));
    return record;
  }

 private:
  const Json* member(std::string_view key, bool required);
  template <class T>
  T take(std::string_view key, Read<T> read);

  const Json& value_;
  std::optional<std::string> failure_;
};

}  // namespace quillmor::shell::fields
