/*
 * Tests that write_bounds_member appends a "bounds" member to JSON text being built. The member is
 * preceded by a comma unless it is the first one, and is written as null when there are no bounds.
 * Otherwise it is an array of four numbers, in which non-finite values become null and finite ones
 * keep a decimal point and full round-trip precision.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/bounds_member.h"

namespace quillmor::core {
namespace {

TEST(WriteBoundsMember, WritesFourNumbersOrNull) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    bool first;
    std::optional<Bounds> bounds;
    std::string expected;
  };
  const Case cases[] = {
      {true, std::nullopt, R"("bounds":null)"},
      {false, std::nullopt, R"(,"bounds":null)"},
      {true, Bounds{-180, -85.0511287798066, 180, 12.5}, R"("bounds":[-180.0,-85.0511287798066,180.0,12.5])"},
      {false, Bounds{std::nan(""), inf, -inf, 0.1}, R"(,"bounds":[null,null,null,0.1])"},
      {true, Bounds{1e21, -0.0, 5e-324, 40.00000000000001}, R"("bounds":[1e+21,-0.0,5e-324,40.00000000000001])"},
  };
  for (const auto& c : cases) {
    // Each case starts from "{" so that only the appended text is compared.
    std::string out = "{";
    write_bounds_member(out, c.first, c.bounds);
    EXPECT_EQ(out, "{" + c.expected);
  }
}

}  // namespace
}  // namespace quillmor::core
