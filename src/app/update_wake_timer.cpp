/*
 * Sends a wake through a callback on a fixed grid of times until the task is destroyed; the app
 * entry point only supplies a callback that emits the event.
 */
#include "app/update_wake_timer.h"

#include "base/log.h"

namespace voxella::app {
namespace {

constexpr std::string_view kWakeEmitFailedLine = "[updater] native background wake emit failed: {}";

}  // namespace

boost::asio::awaitable<void> run_update_wake_loop(std::function<base::Result<void>()> emit_wake,
                                                  base::Clock::time_point start) {
  const base::Clock::duration period = kUpdateWakePeriod;
  base::Clock::time_point next = start + period;
  for (;;) {
    co_await base::sleep_until(next);
    // The first grid point after the wake-up: a long suspension gives one wake, not a burst.
    const auto periods_passed = (base::Clock::now() - start) / period;
    // With a 900 s period, waking 4000 s after the start gives 4 whole periods, so the next wake
    // is at 4500 s.
    next = start + period * (periods_passed + 1);
    if (auto sent = emit_wake(); !sent) base::log_linef(fmt::runtime(kWakeEmitFailedLine), sent.error());
  }
}

boost::asio::awaitable<void> run_update_wake_timer(framework::App& app) {
  // The lambda holds a reference, so the app must outlive the task.
  return run_update_wake_loop([&app] { return app.emit(kUpdateWakeEvent, base::json::Value()); });
}

}  // namespace voxella::app
