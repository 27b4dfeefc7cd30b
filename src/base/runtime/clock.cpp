/*
 * Project time is the steady clock plus an offset, or a stored instant while frozen, all kept in
 * process-wide atomics. Moving time by hand also sets a flag that caps later waits at kFrozenPoll,
 * so timers and block_for() soon look at the clock again.
 */
#include "base/runtime/clock.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace voxella::base {
namespace {

// While frozen or shifted, sleeping reactors wake this often to notice an advance.
constexpr auto kFrozenPoll = std::chrono::milliseconds{1};

std::atomic<bool> g_frozen{false};
std::atomic<std::int64_t> g_frozen_at{0};
std::atomic<std::int64_t> g_offset{0};
// Set once time has ever been moved by hand; from then on waits poll (tests only).
std::atomic<bool> g_manual{false};

std::int64_t real_ns() {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Clock::time_point Clock::now() noexcept {
  if (g_frozen.load(std::memory_order_acquire)) return time_point(duration(g_frozen_at.load()));
  return time_point(duration(real_ns() + g_offset.load()));
}

void Clock::freeze() noexcept {
  // Stored before the release below, so a reader that sees the flag set also sees this instant.
  // Freezing twice changes nothing, as now() already returns it.
  g_frozen_at.store(now().time_since_epoch().count());
  g_manual.store(true);
  g_frozen.store(true, std::memory_order_release);
}

void Clock::unfreeze() noexcept {
  // Resume from the frozen instant so time never runs backwards.
  const std::int64_t at = g_frozen_at.load();
  // Frozen at 100 with real time at 130, the offset becomes -30 and now() continues from 100.
  g_offset.store(at - real_ns());
  g_frozen.store(false, std::memory_order_release);
}

bool Clock::frozen() noexcept { return g_frozen.load(std::memory_order_acquire); }

void Clock::advance(duration d) noexcept {
  g_manual.store(true);
  if (frozen()) {
    g_frozen_at.fetch_add(d.count());
  } else {
    g_offset.fetch_add(d.count());
  }
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  if (!g_manual.load()) return d;
  // A 600 s wait becomes 1 ms; the timer then compares its expiry with Clock::now() and waits
  // again, so it doesn't fire early.
  return std::min<Clock::duration>(d, kFrozenPoll);
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  return to_wait_duration(t - Clock::now());
}

boost::asio::awaitable<void> sleep_for(Clock::duration d) {
  Timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_until(Clock::time_point t) {
  Timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

void block_for(Clock::duration d) {
  const Clock::time_point until = Clock::now() + d;
  // Each sleep may be only one poll long, so the clock decides when to stop.
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    std::this_thread::sleep_for(ClockWaitTraits::to_wait_duration(until - now));
  }
}

}  // namespace voxella::base
