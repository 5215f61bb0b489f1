// The "bounds" member of a JSON object written by hand: [west, south, east,
// north] or null. Numbers that are not finite are written as null; every other
// number in the shortest decimal form that reads back exactly, always with a
// fraction or exponent (12.5, -180.0, 85.0511287798066).
#pragma once

#include <array>
#include <optional>
#include <string>

namespace quillmor::core {

using Bounds = std::array<double, 4>;

// Appends one number as above, or null when it is NaN or infinite.
void append_json_number_or_null(std::string& out, double value);

// Appends `"bounds":[...]` (or `"bounds":null`), preceded by "," unless
// `first_member` is true.
void write_bounds_member(std::string& out, bool first_member, const std::optional<Bounds>& bounds);

}  // namespace quillmor::core
