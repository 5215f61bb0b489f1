#include "core/bounds_member.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace quillmor::core {

void append_json_number_or_null(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest digits that read back to the same double; a whole number keeps
  // ".0" so that it stays a float for the reader.
  std::array<char, 32> digits{};
  auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  std::string_view text(digits.data(), static_cast<std::size_t>(end - digits.data()));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_bounds_member(std::string& out, bool first_member, const std::optional<Bounds>& bounds) {
  if (!first_member) out += ',';
  out += "\"bounds\":";
  if (!bounds) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < bounds->size(); ++i) {
    if (i) out += ',';
    append_json_number_or_null(out, (*bounds)[i]);
  }
  out += ']';
}

}  // namespace quillmor::core
