/*
 * Ends the program through two detached threads. quit_app notes the time, starts the watchdog,
 * then starts the cleanup, which restores ducked audio and asks the framework to exit. The
 * watchdog ends the process if it is still there at the deadline. The threads do not wait for each
 * other; each works on its own copies of what quit_app hands it.
 */
#include "app/quit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "app/commands/app_services.h"
#include "app/ducking_setup.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/thread_name.h"

namespace voxella::app {
namespace {

constexpr std::string_view kQuitStartLine = "[tray] 收到 quit 菜单事件，启动有界退出流程";
constexpr std::string_view kWatchdogFailedLine = "[tray] quit watchdog 启动失败: {}";
constexpr std::string_view kCleanupFailedLine = "[tray] quit cleanup worker 启动失败: {}";
constexpr std::string_view kWatchdogFiredLine = "[tray] 框架退出超时，quit watchdog 强制结束进程";
constexpr std::string_view kNoServicesLine = "[tray] AppServices 状态缺失，跳过 audio ducking 恢复";
constexpr std::string_view kRequestExitLine = "[tray] 正在请求框架退出 (exit code 0)";

constexpr auto kWatchdogStep = std::chrono::milliseconds{10};

// Copies the name, since the view may not outlive the call. The catch turns a thread that cannot
// start into an error; it does not cover exceptions thrown by `body` on the new thread.
base::Result<void> spawn_named_detached(std::string_view name, std::function<void()> body) {
  try {
    std::thread([name = std::string(name), body = std::move(body)] {
      base::name_current_thread(name);
      body();
    }).detach();
    return base::Ok();
  } catch (const std::exception& e) {
    return base::Err(e.what());
  }
}

}  // namespace

QuitOps process_quit_ops(framework::App& app) {
  // Holds `app` by reference, so it must outlive these ops and the cleanup thread's copy of
  // request_exit.
  return QuitOps{spawn_named_detached, [&app](int code) { app.exit(code); }, [](int code) { std::_Exit(code); }};
}

void quit_app(framework::App& app) { quit_app(app, process_quit_ops(app)); }

void quit_app(framework::App& app, const QuitOps& ops) {
  base::log_line(kQuitStartLine);
  const base::Clock::time_point began = base::Clock::now();
  // Started before the cleanup, so the time limit already runs when the cleanup begins. If it
  // cannot start, the quit goes on without a limit.
  if (auto started = ops.spawn_detached(kQuitWatchdogThreadName,
                                        [began, end = ops.end_process] { run_quit_watchdog(began, end); });
      !started) {
    base::log_linef(fmt::runtime(kWatchdogFailedLine), started.error());
  }
  runtime::DuckingSlot slot;
  if (auto services = app.try_state<commands::AppServices>()) slot = services->audio_ducking_handle;
  auto started = ops.spawn_detached(
      kQuitCleanupThreadName,
      [request = ops.request_exit, slot = std::move(slot)]() mutable { run_quit_cleanup(request, std::move(slot)); });
  // Without the cleanup thread the exit is requested from the caller's own thread, so the program
  // still quits.
  if (!started) {
    base::log_linef(fmt::runtime(kCleanupFailedLine), started.error());
    ops.request_exit(kQuitExitCode);  // ducked audio is not given back on this path
  }
}

// A thread that gets going 0.4 s after the quit waits the remaining 2.6 s; one that starts past
// the deadline skips the loop.
void run_quit_watchdog(base::Clock::time_point quit_began, const std::function<void(int)>& end_process) {
  const base::Clock::time_point deadline = quit_began + kQuitWatchdogDelay;
  // Short steps, so an advance of the clock during a step cannot carry the wake past the deadline.
  for (auto now = base::Clock::now(); now < deadline; now = base::Clock::now()) {
    base::block_for(std::min<base::Clock::duration>(deadline - now, kWatchdogStep));
  }
  base::log_line(kWatchdogFiredLine);
  end_process(kQuitExitCode);
}

// The audio comes back before the exit is requested, because this detached thread may be cut off
// once the process goes. A null slot skips the restore, not the exit.
void run_quit_cleanup(const std::function<void(int)>& request_exit, runtime::DuckingSlot slot) {
  if (!slot) {
    base::log_line(kNoServicesLine);
  } else {
    restore_ducked_audio_at_exit(slot);
    slot.reset();
  }
  base::log_line(kRequestExitLine);
  request_exit(kQuitExitCode);
}

}  // namespace voxella::app
