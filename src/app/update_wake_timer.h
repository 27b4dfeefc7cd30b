#pragma once
// The native half of the background update checks: "background_update_wake" (payload null) to
// every window every 900 s of the project clock, the first 900 s after the task starts. Wakes
// missed while the process was suspended are skipped, so the next stays on the 900 s grid.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "base/runtime/clock.h"
#include "framework/app.h"

namespace voxella::app {

inline constexpr std::string_view kUpdateWakeEvent = "background_update_wake";
inline constexpr auto kUpdateWakePeriod = std::chrono::seconds{900};

// The endless task over any emitter, on the grid from `start` (taken when the task is made, not
// when it first runs): a failed emit writes "[updater] native background wake emit failed: {}"
// and the loop goes on.
boost::asio::awaitable<void> run_update_wake_loop(std::function<base::Result<void>()> emit_wake,
                                                  base::Clock::time_point start = base::Clock::now());

// The task the bootstrap spawns: the wake goes to every window of `app`.
boost::asio::awaitable<void> run_update_wake_timer(framework::App& app);

}  // namespace voxella::app
