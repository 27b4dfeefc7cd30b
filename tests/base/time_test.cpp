/*
 * Checks how wall times are written and read as RFC 3339 text, and that a frozen wall clock pins
 * the current time. Formatting depends on the process's time zone, so the tests that write local
 * forms set one first. Stamps are built from whole seconds and nanoseconds, and the round-trip
 * test ties the writers to the parser.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/scoped_tz.h"

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

using test_support::ScopedTz;

// The nanoseconds count forward from the second, also before 1970: -1 and 500'000'000 make half a
// second before the epoch, which is 23:59:59.5.
WallTime at(std::int64_t unix_seconds, std::int64_t nanos) {
  return WallTime(std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos));
}

// 2026-12-15T02:00:00Z
constexpr std::int64_t kStamp = 1797300000;

TEST(Rfc3339, FormatsTheThreeForms) {
  struct Case {
    const char* tz;
    std::int64_t nanos;
    const char* local_millis;
    const char* local_exact;
    const char* utc_millis;
  };
  // The millisecond forms cut the fraction to three digits, so 1'000 ns shows as .000. The exact
  // form uses as many groups of three digits as it needs: none for 0, .123, .000001 or .000000007.
  // St. John's is 3:30 behind UTC, which moves 02:00 to 22:30 on the day before.
  const Case cases[] = {
      {"Asia/Shanghai", 123'000'000, "2026-12-15T10:00:00.123+08:00", "2026-12-15T10:00:00.123+08:00",
       "2026-12-15T02:00:00.123Z"},
      {"Asia/Shanghai", 0, "2026-12-15T10:00:00.000+08:00", "2026-12-15T10:00:00+08:00", "2026-12-15T02:00:00.000Z"},
      {"Asia/Shanghai", 1'000, "2026-12-15T10:00:00.000+08:00", "2026-12-15T10:00:00.000001+08:00",
       "2026-12-15T02:00:00.000Z"},
      {"Asia/Shanghai", 7, "2026-12-15T10:00:00.000+08:00", "2026-12-15T10:00:00.000000007+08:00",
       "2026-12-15T02:00:00.000Z"},
      {"UTC", 120'000'000, "2026-12-15T02:00:00.120+00:00", "2026-12-15T02:00:00.120+00:00",
       "2026-12-15T02:00:00.120Z"},
      {"America/St_Johns", 0, "2026-12-14T22:30:00.000-03:30", "2026-12-14T22:30:00-03:30",
       "2026-12-15T02:00:00.000Z"},
  };
  for (const auto& c : cases) {
    // The zone has to be set before the calls below, since they take no zone of their own.
    ScopedTz tz(c.tz);
    const WallTime t = at(kStamp, c.nanos);
    EXPECT_EQ(format_local_millis(t), c.local_millis) << c.tz;
    EXPECT_EQ(format_local_exact(t), c.local_exact) << c.tz;
    EXPECT_EQ(format_utc_millis(t), c.utc_millis) << c.tz;
  }
}

TEST(Rfc3339, ParsesSeparatorsAndOffsets) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::int64_t nanos;
  };
  const Case cases[] = {
      {"2026-12-15T10:00:00.123+08:00", kStamp, 123'000'000},
      {"2026-12-15t02:00:00z", kStamp, 0},
      {"2026-12-15 02:00:00Z", kStamp, 0},
      {"2026-12-14T22:30:00-03:30", kStamp, 0},
      {"2026-12-15T02:00:00.0000000019Z", kStamp, 1},  // past nanoseconds is dropped
      {"1969-12-31T23:59:59.5Z", -1, 500'000'000},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, at(c.seconds, c.nanos)) << c.text;
  }
}

TEST(Rfc3339, RefusesMalformedStamps) {
  for (const char* bad : {"", "2026-12-15", "2026-12-15T10:00:00", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T10:00:00.Z", "2026-12-15T10:00:00+0800",
                          "2026-12-15T10:00:00Zjunk", "2026-12-15X10:00:00Z"}) {
    auto r = parse_rfc3339(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("invalid RFC 3339 timestamp: \"") + bad + "\"");
  }
}

TEST(Rfc3339, RoundTripsEveryForm) {
  ScopedTz tz("Asia/Shanghai");
  for (std::int64_t nanos : {0LL, 5'000'000LL, 123'456'000LL, 999'999'999LL}) {
    const WallTime t = at(kStamp + 12345, nanos);
    EXPECT_EQ(*parse_rfc3339(format_local_exact(t)), t);
    // The integer division drops what is below a millisecond: 123'456'000 becomes 123'000'000, and
    // 999'999'999 becomes 999'000'000 instead of rounding up into the next second.
    const auto millis = at(kStamp + 12345, nanos / 1'000'000 * 1'000'000);
    EXPECT_EQ(*parse_rfc3339(format_local_millis(t)), millis);
    EXPECT_EQ(*parse_rfc3339(format_utc_millis(t)), millis);
  }
}

TEST(WallClock, FrozenSourcePinsNow) {
  FrozenWallClock frozen(at(kStamp, 0));
  EXPECT_EQ(wall_now(), at(kStamp, 0));
  frozen.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(unix_millis(wall_now()), kStamp * 1000 + 1500);
}

}  // namespace
}  // namespace voxella::base
