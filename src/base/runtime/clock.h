#pragma once
// The program's one steady clock. Tests freeze it and advance it by hand, so a 600 s timeout is
// exercised in milliseconds of real time. Every timer, timeout and "wait N ms" uses it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>
#include <cstdint>

namespace voxella::base {

struct Clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  // Real steady time plus every advance(), or the frozen instant while frozen.
  static time_point now() noexcept;

  // Stops time at the current instant; advance() then moves it. Timers waiting on a frozen clock
  // re-check it every millisecond of real time, so they fire soon after an advance.
  static void freeze() noexcept;
  static void unfreeze() noexcept;
  static bool frozen() noexcept;
  // Moves the clock forward (frozen or not).
  static void advance(duration d) noexcept;
};

// Wait traits that keep the reactor polling while the clock is frozen or has been advanced.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

// Waits `d` on the project clock; throws boost::system::system_error when the task is aborted.
boost::asio::awaitable<void> sleep_for(Clock::duration d);
// Waits until `t` of the project clock; for timers that count from an instant taken before the
// task was spawned (the task may start later).
boost::asio::awaitable<void> sleep_until(Clock::time_point t);

// Blocks the calling thread until `d` of the project clock has passed. For plain threads
// outside the async runtime (a quit or worker thread); never call it on a runtime thread.
void block_for(Clock::duration d);

// RAII for tests: freezes the clock while alive.
class FrozenClock {
 public:
  FrozenClock() { Clock::freeze(); }
  ~FrozenClock() { Clock::unfreeze(); }
  FrozenClock(const FrozenClock&) = delete;
  FrozenClock& operator=(const FrozenClock&) = delete;
  void advance(Clock::duration d) { Clock::advance(d); }
};

}  // namespace voxella::base
