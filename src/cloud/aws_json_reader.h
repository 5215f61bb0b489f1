#pragma once
// Reads the small JSON records of the AWS services and tools strictly: one
// object (or, like the AWS tools accept, an array of the members in their
// order), members matched by exact name, a member given twice or of the
// wrong type refused, required members checked, others ignored. Failures
// are the reader's English description ("missing field `accessToken`"); a
// value of the wrong type is named by its kind, never quoted, as it may be
// a secret.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillmor::cloud {

class AwsJsonRecord {
 public:
  // Members in their order: their position in the array form.
  AwsJsonRecord(const core::Json& value, std::vector<std::string_view> members);
  static std::expected<core::Json, std::string> parse(std::string_view text);

  std::string text(std::string_view name);
  std::optional<std::string> optional_text(std::string_view name);  // null counts as missing
  std::int64_t integer(std::string_view name);
  std::optional<std::int64_t> optional_integer(std::string_view name);

  template <class R>
  std::expected<R, std::string> finish(R record) {
    if (failure_) return std::unexpected(*failure_);
    return record;
  }

 private:
  const core::Json* member(std::string_view name, bool required);
  std::optional<std::string> optional_text(std::string_view name, bool required);
  std::optional<std::int64_t> optional_integer(std::string_view name, bool required);
  void fail(std::string message);

  const core::Json& value_;
  std::vector<std::string_view> members_;
  std::optional<std::string> failure_;
};

}  // namespace quillmor::cloud
