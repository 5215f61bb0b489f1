#include "core/time.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmor::core {
namespace {

using namespace std::chrono;

// 2026-12-13T18:30:06Z
constexpr std::int64_t base_seconds = 1'797'186'606;

struct ParseCase {
  const char* text;
  std::int64_t seconds;  // since the epoch
  std::int64_t nanos;    // within that second
};

TEST(ParseRfc3339, Accepts) {
  const ParseCase cases[] = {
      {"2026-12-13T18:30:06Z", base_seconds, 0},
      {"2026-12-13t18:30:06z", base_seconds, 0},
      {"2026-12-13 18:30:06Z", base_seconds, 0},
      {"2026-12-13T18:30:06.5Z", base_seconds, 500'000'000},
      {"2026-12-13T18:30:06.123Z", base_seconds, 123'000'000},
      {"2026-12-13T18:30:06.000000001Z", base_seconds, 1},
      {"2026-12-13T18:30:06.1234567891234Z", base_seconds, 123'456'789},
      {"2026-12-13T19:30:06+01:00", base_seconds, 0},
      {"2026-12-13T13:00:06-05:30", base_seconds, 0},
      {"2026-12-13T18:30:06-00:00", base_seconds, 0},
      {"2026-12-14T02:29:06.25+07:59", base_seconds, 250'000'000},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.75Z", -1, 750'000'000},
      {"2024-02-29T00:00:00Z", 1'709'164'800, 0},
      {"2000-02-29T12:00:00Z", 951'825'600, 0},
      // Leap second, held at the end of 23:59:59 UTC, whatever the offset.
      {"2016-12-31T23:59:60Z", 1'483'228'799, 999'999'999},
      {"2016-12-31T23:59:60.5Z", 1'483'228'799, 999'999'999},
      {"2017-01-01T00:59:60+01:00", 1'483'228'799, 999'999'999},
      {"2016-12-31T18:59:60-05:00", 1'483'228'799, 999'999'999},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(t->time_since_epoch(), seconds(c.seconds) + nanoseconds(c.nanos)) << c.text;
  }
}

TEST(ParseRfc3339, Rejects) {
  const char* cases[] = {
      "",
      "2026-12-13",
      "2026-12-13T18:30:06",          // no offset
      "2026-12-13T18:30Z",            // no seconds
      "2026-12-13T18:30:06.Z",        // dot without digits
      "2026-12-13T18:30:06,5Z",
      "2026-12-13X18:30:06Z",
      "2026-12-13T18:30:06ZZ",
      "2026-12-13T18:30:06Z ",
      " 2026-12-13T18:30:06Z",
      "2026-12-13T18:30:06+0100",
      "2026-12-13T18:30:06+01",
      "2026-12-13T18:30:06+24:00",
      "2026-12-13T18:30:06+01:60",
      "26-12-13T18:30:06Z",
      "2026-1-13T18:30:06Z",
      "+2026-12-13T18:30:06Z",
      "2026-12-13T8:30:06Z",
      "2026-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-12-00T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-13T24:00:00Z",
      "2026-12-13T18:60:00Z",
      "2026-12-13T18:30:61Z",
      "2026-12-13T18:30:60Z",         // leap second not at 23:59 UTC
      "2016-12-31T23:59:60+01:00",    // 22:59 UTC
      "2026-1a-13T18:30:06Z",
      "9999-12-31T23:59:59Z",         // outside the nanosecond range
      "1600-01-01T00:00:00Z",
  };
  for (const char* text : cases) {
    const auto t = parse_rfc3339(text);
    EXPECT_FALSE(t.has_value()) << text;
    if (!t) {
      EXPECT_NE(t.error().find(text), std::string::npos) << t.error();
    }
  }
}

TEST(ParseRfc3339, EdgesOfTheRepresentableRange) {
  const auto last = parse_rfc3339("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(*last, SysTime::max());
  EXPECT_FALSE(parse_rfc3339("2262-04-11T23:47:16.854775808Z").has_value());
  const auto first = parse_rfc3339("1677-09-21T00:12:43.145224192Z");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, SysTime::min());
}

TEST(FormatRfc3339, UtcWithOptionalMillis) {
  struct Case {
    std::int64_t nanos_since_epoch;
    const char* plain;
    const char* millis;
  };
  const Case cases[] = {
      {base_seconds * 1'000'000'000, "2026-12-13T18:30:06Z", "2026-12-13T18:30:06.000Z"},
      {base_seconds * 1'000'000'000 + 123'999'999, "2026-12-13T18:30:06Z",
       "2026-12-13T18:30:06.123Z"},
      {5'000'000, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.005Z"},
      {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
      {951'825'600LL * 1'000'000'000, "2000-02-29T12:00:00Z", "2000-02-29T12:00:00.000Z"},
  };
  for (const auto& c : cases) {
    const SysTime t{nanoseconds(c.nanos_since_epoch)};
    EXPECT_EQ(format_rfc3339(t), c.plain);
    EXPECT_EQ(format_rfc3339(t, true), c.millis);
    EXPECT_EQ(parse_rfc3339(c.millis).value(), floor<milliseconds>(t));
  }
  EXPECT_EQ(format_rfc3339(SysTime::max(), true), "2262-04-11T23:47:16.854Z");
  EXPECT_EQ(format_rfc3339(SysTime::min(), true), "1677-09-21T00:12:43.145Z");
}

TEST(Rfc3339UnixMillis, EveryFourDigitYearAndNothingElse) {
  struct Case {
    std::int64_t millis;
    const char* written;  // with milliseconds; empty: not representable
  };
  const Case cases[] = {
      {10'000'000'000'123, "2286-11-20T17:46:40.123Z"},  // past the nanosecond clock's end
      {kLastWritableMillis, "9999-12-31T23:59:59.999Z"},
      {kLastWritableMillis + 1, ""},
      {kFirstWritableMillis, "0000-01-01T00:00:00.000Z"},
      {kFirstWritableMillis - 1, ""},
      {-1, "1969-12-31T23:59:59.999Z"},
      {0, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_unix_millis(c.millis, true), c.written) << c.millis;
    if (*c.written) {
      EXPECT_EQ(parse_rfc3339_unix_millis(c.written).value(), c.millis) << c.written;
    }
  }
  EXPECT_EQ(format_rfc3339_unix_millis(10'000'000'000'999), "2286-11-20T17:46:40Z");
  EXPECT_EQ(parse_rfc3339_unix_millis("1969-12-31T23:59:59.9999Z").value(), -1);
  EXPECT_FALSE(parse_rfc3339_unix_millis("2286-02-30T00:00:00Z").has_value());
}

TEST(UnixMillis, RoundsTowardsThePast) {
  EXPECT_EQ(unix_millis(parse_rfc3339("2026-12-13T18:30:06.123456Z").value()),
            base_seconds * 1000 + 123);
  EXPECT_EQ(unix_millis(SysTime{}), 0);
  EXPECT_EQ(unix_millis(SysTime{nanoseconds(999'999)}), 0);
  EXPECT_EQ(unix_millis(SysTime{nanoseconds(-1)}), -1);
  EXPECT_EQ(unix_millis(SysTime{nanoseconds(-1'000'000)}), -1);
  EXPECT_EQ(unix_millis(SysTime{nanoseconds(-1'000'001)}), -2);
}

}  // namespace
}  // namespace quillmor::core
