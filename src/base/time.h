#pragma once
// Wall-clock time and its RFC 3339 text forms. Every stamp the program writes comes from one
// replaceable source so tests can pin "now"; local forms follow the TZ of the process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace voxella::base {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using WallSource = std::function<WallTime()>;

// The current wall-clock time from the installed source (the system clock by default).
WallTime wall_now();

// Installs a source for wall_now() and returns the previous one; an empty source restores the
// system clock. Meant for tests and start-up only.
WallSource set_wall_source(WallSource source);

// Local time, exactly three fractional digits and a numeric offset, never "Z":
// "2026-12-15T10:00:00.123+08:00". Task stamps use this form.
std::string format_local_millis(WallTime t);

// Local time with a numeric offset and the fewest of 0, 3, 6 or 9 fractional digits that keep the
// value exact: "2026-12-15T10:00:00+08:00", "...00.120+08:00", "...00.000001+08:00".
std::string format_local_exact(WallTime t);

// UTC with milliseconds and "Z": "2026-12-15T02:00:00.123Z".
std::string format_utc_millis(WallTime t);

// Parses "YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)". Digits past nanoseconds are
// dropped. Errors name the input.
Result<WallTime> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch (floor).
std::int64_t unix_millis(WallTime t);

// RAII: pins wall_now() to a settable value while alive (tests).
class FrozenWallClock {
 public:
  explicit FrozenWallClock(WallTime start);
  ~FrozenWallClock();
  FrozenWallClock(const FrozenWallClock&) = delete;
  FrozenWallClock& operator=(const FrozenWallClock&) = delete;

  void set(WallTime t);
  void advance(std::chrono::nanoseconds d);

 private:
  struct State;
  std::shared_ptr<State> state_;
  WallSource previous_;
};

}  // namespace voxella::base
