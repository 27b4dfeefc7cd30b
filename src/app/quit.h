#pragma once
// The bounded quit, the only orderly end of the process: a cleanup thread gives muted audio back
// and asks the framework to exit, and a watchdog ends the process 3 s after the quit whatever the
// framework's exit does. quit_app never blocks its caller.

#include <chrono>
#include <functional>
#include <string_view>

#include "app/runtime/loop/runtime_state.h"
#include "base/result.h"
#include "base/runtime/clock.h"
#include "framework/app.h"

namespace voxella::app {

inline constexpr auto kQuitWatchdogDelay = std::chrono::seconds{3};
inline constexpr int kQuitExitCode = 0;
inline constexpr std::string_view kQuitWatchdogThreadName = "voxella-quit-watchdog";
inline constexpr std::string_view kQuitCleanupThreadName = "voxella-quit-cleanup";

// What the quit does to the process, so tests can refuse a thread or keep the process alive.
struct QuitOps {
  // Starts `body` on a detached thread named `name`; fails with the system's text.
  std::function<base::Result<void>(std::string_view name, std::function<void()> body)> spawn_detached;
  // The framework's orderly exit with a code.
  std::function<void(int code)> request_exit;
  // Ends the process at once, running no further clean-up.
  std::function<void(int code)> end_process;
};

// The real threads, `app`'s exit and the process's immediate end.
QuitOps process_quit_ops(framework::App& app);

void quit_app(framework::App& app);
void quit_app(framework::App& app, const QuitOps& ops);

// The two thread bodies. The watchdog counts from the quit's start, not from when its thread
// got going; `slot` is null when there is no AppServices.
void run_quit_watchdog(base::Clock::time_point quit_began, const std::function<void(int)>& end_process);
void run_quit_cleanup(const std::function<void(int)>& request_exit, runtime::DuckingSlot slot);

}  // namespace voxella::app
