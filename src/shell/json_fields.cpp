/*
 * Reads typed values out of JSON with messages that say what was expected and what was found. The
 * free functions each check one value. RecordReader reads the fields of one object and keeps only
 * the first failure. After that first failure, every later read returns a default value without
 * looking, so the caller can read all fields and then check failure once.
 */
#include "shell/json_fields.h"

#include <limits>

#include "core/text.h"

namespace quillmor::shell::fields {

std::string describe_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// Unlike describe_kind(), this includes the value for scalars, such as "number -1" or "boolean
// true". Strings are passed through cut_text() with a limit of 80.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean ") + (value.get<bool>() ? "true" : "false");
    // A string is quoted by its start only: it may be of any length.
    case Json::value_t::string: return "string " + core::cut_text(core::to_compact_json(value), 80);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + value.dump();
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

namespace {
// Builds the common failure text, for example "expected a string, got number 3".
template <class T>
Read<T> wrong(std::string_view expected, const Json& value) {
  return std::unexpected("expected " + std::string(expected) + ", got " + describe(value));
}

// Whole non-negative numbers only: no sign, no fraction, within `max`.
Read<std::uint64_t> unsigned_within(const Json& value, std::uint64_t max, std::string_view expected) {
  // A float such as 3.0 is never accepted, even when it is whole. A negative integer fails the n
  // >= 0 check.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return wrong<std::uint64_t>(expected, value);
}
}  // namespace

Read<std::string> text(const Json& value) {
  if (!value.is_string()) return wrong<std::string>("a string", value);
  return value.get<std::string>();
}

Read<bool> boolean(const Json& value) {
  if (!value.is_boolean()) return wrong<bool>("a boolean", value);
  return value.get<bool>();
}

// For example, 4294967296 is one past the 32-bit maximum, so it fails with "expected an unsigned
// 32-bit integer, got number 4294967296".
Read<std::uint32_t> u32(const Json& value) {
  auto n = unsigned_within(value, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint32_t>(*n);
}

Read<std::uint64_t> u64(const Json& value) {
  return unsigned_within(value, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer");
}

// Fails at the first item that is not a string and reports that item rather than the whole array.
Read<std::vector<std::string>> text_list(const Json& value) {
  if (!value.is_array()) return wrong<std::vector<std::string>>("an array of strings", value);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return wrong<std::vector<std::string>>("a string in the array", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Each item must be an array of exactly two strings, so for example ["a", 1] or ["a"] fails the
// whole read.
Read<std::vector<std::pair<std::string, std::string>>> text_pairs(const Json& value) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  if (!value.is_array()) return wrong<Pairs>("an array of [name, value] pairs", value);
  Pairs out;
  for (const auto& item : value) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string())
      return wrong<Pairs>("a [name, value] pair of two strings", item);
    out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return out;
}

// If the value is not an object, the reader starts out failed, and every later read yields its
// default value.
RecordReader::RecordReader(const Json& value) : value_(value) {
  if (!value_.is_object()) failure_ = "expected an object, got " + describe(value_);
}

// For optional fields, a null value counts as absent. For required fields, a present null is
// returned and left for the type check to reject.
const Json* RecordReader::member(std::string_view key, bool required) {
  if (failure_) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || (!required && it->is_null())) {
    if (required) failure_ = "missing field `" + std::string(key) + "`";
    return nullptr;
  }
  return &*it;
}

// A failed read sets failure_ with the field name appended and yields a value-initialised T.
template <class T>
T RecordReader::take(std::string_view key, Read<T> read) {
  if (read) return std::move(*read);
  failure_ = std::move(read.error()) + " at field `" + std::string(key) + "`";
  return T{};
}

std::string RecordReader::text(std::string_view key) {
  const Json* v = member(key, true);
  return v ? take(key, fields::text(*v)) : std::string();
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) {
  const Json* v = member(key, false);
  if (!v) return std::nullopt;
  auto read = fields::text(*v);
  // The failure is recorded through take(), which returns an empty optional. The caller cannot
  // tell this from an absent field without checking the reader's failure.
  if (!read) return take(key, Read<std::optional<std::string>>(std::unexpected(read.error())));
  return std::move(*read);
}

// A missing required field yields false and also records the failure.
bool RecordReader::boolean(std::string_view key) {
  const Json* v = member(key, true);
  return v ? take(key, fields::boolean(*v)) : false;
}

// An absent or null field yields an empty list, which is not an error.
std::vector<std::pair<std::string, std::string>> RecordReader::optional_pairs(std::string_view key) {
  const Json* v = member(key, false);
  return v ? take(key, text_pairs(*v)) : std::vector<std::pair<std::string, std::string>>{};
}

}  // namespace quillmor::shell::fields
