/*
 * Converts between nanosecond wall times and RFC 3339 text, and supplies the current time from a
 * replaceable source. Formatting splits a time into seconds and nanoseconds, has the C library
 * break the seconds down, and works out the local offset from that result. Parsing reads fields
 * with a Cursor, checks their ranges and turns the date into a day count. FrozenWallClock installs
 * itself as the source and puts the previous one back when destroyed, so nested clocks must end in
 * reverse order.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace voxella::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Function-local statics are built on first use, so the clock also works during static
// initialization of other files.
std::shared_mutex& source_mutex() {
  static std::shared_mutex m;
  return m;
}

WallSource& source() {
  static WallSource s;
  return s;
}

struct Split {
  std::int64_t seconds;  // floor seconds since the epoch
  std::int64_t nanos;    // 0..999'999'999
};

Split split(WallTime t) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t s = ns / kNanosPerSecond;
  std::int64_t rem = ns % kNanosPerSecond;
  // Division truncates toward zero, so times before 1970 need a step down: -1 ns gives s = 0 and
  // rem = -1, corrected to -1 and 999'999'999.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --s;
  }
  return {s, rem};
}

std::string date_time(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string offset_text(long gmtoff) {
  // The sign is taken apart first because -1800 / 3600 is 0 and would lose it; -1800 gives
  // "-00:30". Odd seconds in an offset are dropped.
  const char sign = gmtoff < 0 ? '-' : '+';
  const long a = gmtoff < 0 ? -gmtoff : gmtoff;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

// The C library's reentrant conversions: POSIX's *_r on Linux, the CRT's *_s (arguments swapped)
// on Windows. Both follow TZ, read by tzset() / _tzset().
std::tm local_tm(std::int64_t seconds) {
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return tm;
}

std::tm utc_tm(std::int64_t seconds) {
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  return tm;
}

// Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 250'000 ns gives ".000250".
std::string fraction_exact(std::int64_t nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The local offset from UTC in seconds, read back from the broken-down local time itself: the
// Windows CRT has no tm_gmtoff.
long utc_offset(const std::tm& local, std::int64_t seconds) {
  // Reads the local clock fields as if they were UTC; the gap to the real seconds is the offset.
  // At second 0, a local time of 08:00 gives 28'800.
  const std::int64_t as_utc =
      days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)) *
          86'400 +
      local.tm_hour * 3'600 + local.tm_min * 60 + local.tm_sec;
  return static_cast<long>(as_utc - seconds);
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, since it indexes the table.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads text from left to right for parse_rfc3339. digits and literal move forward only on
// success, so a failed literal can be followed by a try at another character.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // Needs exactly n digits and leaves out unchanged on failure. Callers pass 2 or 4, so v cannot
  // overflow.
  bool digits(std::size_t n, int& out) {
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_end() const { return pos_ == s_.size(); }
  // The '\0' given at the end is neither digit nor sign, so callers stop there before calling
  // skip, which checks no bounds.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skip() { ++pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

WallTime wall_now() {
  {
    std::shared_lock lock(source_mutex());
    // The source runs under the shared lock, so a replaced source is no longer running once
    // set_wall_source returns. It must not call set_wall_source itself, which would wait on that
    // same lock.
    if (source()) return source()();
  }
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

WallSource set_wall_source(WallSource s) {
  // Swaps under the exclusive lock and returns the old source for a later restore. An empty source
  // brings back the system clock.
  std::unique_lock lock(source_mutex());
  return std::exchange(source(), std::move(s));
}

std::string format_local_millis(WallTime t) {
  const Split sp = split(t);
  const std::tm tm = local_tm(sp.seconds);
  // Milliseconds are cut, not rounded: 999'999'999 ns prints as .999 and never carries into the
  // seconds.
  return fmt::format("{}.{:03}{}", date_time(tm), sp.nanos / 1'000'000, offset_text(utc_offset(tm, sp.seconds)));
}

std::string format_local_exact(WallTime t) {
  const Split sp = split(t);
  const std::tm tm = local_tm(sp.seconds);
  return date_time(tm) + fraction_exact(sp.nanos) + offset_text(utc_offset(tm, sp.seconds));
}

std::string format_utc_millis(WallTime t) {
  const Split sp = split(t);
  const std::tm tm = utc_tm(sp.seconds);
  return fmt::format("{}.{:03}Z", date_time(tm), sp.nanos / 1'000'000);
}

Result<WallTime> parse_rfc3339(std::string_view text) {
  const auto fail = [&] { return Err(fmt::format("invalid RFC 3339 timestamp: \"{}\"", text)); };
  Cursor c(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') || !c.digits(2, day)) {
    return fail();
  }
  if (!(c.literal('T') || c.literal('t') || c.literal(' '))) return fail();
  if (!c.digits(2, hour) || !c.literal(':') || !c.digits(2, minute) || !c.literal(':') || !c.digits(2, second)) {
    return fail();
  }
  // The month is checked first, so days_in_month is not reached with an index outside its table.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month)) return fail();
  // A leap second written as 60 is refused.
  if (hour > 23 || minute > 59 || second > 59) return fail();
  std::int64_t nanos = 0;
  if (c.literal('.')) {
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
      // Digits past the ninth are accepted but dropped, which keeps nanos below one second.
      if (digits < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++digits;
      c.skip();
    }
    if (digits == 0) return fail();
    // Scales a short fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
    // times, giving 250'000'000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (c.literal('Z') || c.literal('z')) {
    offset_seconds = 0;
  } else {
    const char sign = c.peek();
    // A timestamp without an offset fails here.
    if (sign != '+' && sign != '-') return fail();
    c.skip();
    int oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59) return fail();
    offset_seconds = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  if (!c.at_end()) return fail();
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time is UTC plus the offset, so the offset is subtracted: 08:00+08:00 becomes 00:00 UTC.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return WallTime(std::chrono::nanoseconds(seconds * kNanosPerSecond + nanos));
}

std::int64_t unix_millis(WallTime t) {
  const Split sp = split(t);
  // Rounds down before 1970 as well: -1 ns is -1 * 1000 + 999, which is -1.
  return sp.seconds * 1000 + sp.nanos / 1'000'000;
}

struct FrozenWallClock::State {
  std::atomic<std::int64_t> now_ns{0};
};

FrozenWallClock::FrozenWallClock(WallTime start) : state_(std::make_shared<State>()) {
  // Set before the source is installed, so no reader sees the initial 0.
  state_->now_ns = start.time_since_epoch().count();
  previous_ = set_wall_source(
      [state = state_] { return WallTime(std::chrono::nanoseconds(state->now_ns.load())); });
}

FrozenWallClock::~FrozenWallClock() { set_wall_source(std::move(previous_)); }

void FrozenWallClock::set(WallTime t) { state_->now_ns = t.time_since_epoch().count(); }

// An atomic add, so advances from several threads are all counted.
void FrozenWallClock::advance(std::chrono::nanoseconds d) { state_->now_ns += d.count(); }

}  // namespace voxella::base
