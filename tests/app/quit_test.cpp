// The bounded quit. Each quit runs in a child process, as the quit ends it: the child runs the
// application's loop on a frozen clock, checks what it must itself and writes a verdict the
// parent matches along with the exit code.

#include "app/quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "app/commands/app_services.h"
#include "app/ducking_setup.h"
#include "base/log.h"
#include "platform/sim/desktop.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;

constexpr std::string_view kStart = "[tray] 收到 quit 菜单事件，启动有界退出流程";
constexpr std::string_view kWaiting = "[tray] quit 路径：等待 audio ducking 恢复...";
constexpr std::string_view kRestored = "[tray] quit 路径：audio ducking 已恢复";
constexpr std::string_view kNoServices = "[tray] AppServices 状态缺失，跳过 audio ducking 恢复";
constexpr std::string_view kRequestExit = "[tray] 正在请求框架退出 (exit code 0)";
constexpr std::string_view kWatchdog = "[tray] 框架退出超时，quit watchdog 强制结束进程";

// The [tray] lines in order, then the verdict and the child's end with the run's exit code.
[[noreturn]] void finish(const base::CapturedLines& lines, const std::vector<std::string_view>& expected,
                         framework::RunOutcome outcome, bool extra_ok = true) {
  // Callers pass app.run() as an argument, so the loop has already ended when the captured lines
  // are read here. Lines without the [tray] prefix are dropped, which keeps other components'
  // logging out of the comparison.
  std::vector<std::string> tray;
  for (const auto& line : lines.lines()) {
    if (line.starts_with("[tray]")) tray.push_back(line);
  }
  // The match is exact in content and order: an additional, missing or swapped [tray] line turns
  // the verdict bad, and the lines are then printed after it to show up in the parent's failure
  // message.
  const bool ok = extra_ok && tray == std::vector<std::string>(expected.begin(), expected.end());
  std::string text = ok ? "VERDICT ok\n" : "VERDICT bad:\n";
  if (!ok) {
    for (const auto& line : tray) text += line + "\n";
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  // Ends the child without running destructors or exit handlers, so anything a test body must
  // clean up has to be gone before finish() is called. The code is the one the loop returned,
  // which is what the parent's exit code check looks at.
  std::_Exit(outcome.exit_code);
}

// Leaves the slot present but empty and registers the services with the app, where the quit looks
// them up. Call it before quit_app; without it the quit takes the path that logs kNoServices. The
// returned pointer shares the slot, so a test can still put a handle in.
std::shared_ptr<commands::AppServices> services_with_slot(framework::App& app) {
  auto services = std::make_shared<commands::AppServices>(runtime::make_runtime_channel().first);
  services->audio_ducking_handle = std::make_shared<base::Mutex<std::unique_ptr<runtime::AudioDuckingHandle>>>();
  app.manage(services);
  return services;
}

class Quit : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters because these bodies start threads. It has to be set before EXPECT_EXIT is
  // reached, hence in the fixture's constructor.
  Quit() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The clock is never advanced, so the watchdog's time cannot run out and its line cannot appear.
// An empty slot must give neither kWaiting nor kRestored, which the exact comparison in finish()
// enforces.
TEST_F(Quit, NothingMutedRequestsTheExitAtOnceWithNoRestoreLines) {
  EXPECT_EXIT(
      {
        base::FrozenClock clock;
        base::CapturedLines lines;
        framework::App app;
        services_with_slot(app);
        quit_app(app);
        finish(lines, {kStart, kRequestExit}, app.run());
      },
      ::testing::ExitedWithCode(0), "VERDICT ok");
}

// The worker mutes on its own thread, so the body polls for up to 5000 sleeps of 1 ms before it
// moves the handle into the slot. Whether the player was really muted is remembered and goes into
// the verdict: otherwise a player that was never muted would pass as restored. The temporary
// folder is removed by hand before finish() ends the process.
TEST_F(Quit, AHandleInTheSlotIsRestoredBeforeTheExitRequest) {
  EXPECT_EXIT(
      {
        base::FrozenClock clock;
        base::CapturedLines lines;
        const auto root =
            std::filesystem::temp_directory_path() / ("quit-test-" + std::to_string(std::random_device{}()));
        platform::sim::SimDesktop desktop(platform::sim::DesktopOptions{root / "desktop"});
        const int player = desktop.add_audio_session({2003, platform::os::AudioSessionState::Active, false});
        auto audio = with_audio_ducking(nullptr, ducking_services(desktop.ports(), root));
        framework::App app;
        auto services = services_with_slot(app);
        auto handle = audio->start_audio_ducking();
        for (int i = 0; i < 5000 && !desktop.audio_session_muted(player); ++i) std::this_thread::sleep_for(1ms);
        const bool muted = desktop.audio_session_muted(player);
        **services->audio_ducking_handle->lock() = std::move(handle);
        quit_app(app);
        auto outcome = app.run();
        const bool unmuted = !desktop.audio_session_muted(player);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        finish(lines, {kStart, kWaiting, kRestored, kRequestExit}, outcome, muted && unmuted);
      },
      ::testing::ExitedWithCode(0), "VERDICT ok");
}

TEST_F(Quit, WithoutAppServicesTheRestoreIsSkippedAndTheExitRequested) {
  EXPECT_EXIT(
      {
        base::FrozenClock clock;
        base::CapturedLines lines;
        framework::App app;
        quit_app(app);
        finish(lines, {kStart, kNoServices, kRequestExit}, app.run());
      },
      ::testing::ExitedWithCode(0), "VERDICT ok");
}

// The replaced exit request never returns and the body ends in an endless loop, so only the
// watchdog can end the child. The clock moves once the request has been entered: at 2999 ms the
// child must still be able to write its alive line, and the last 1 ms completes the three seconds.
// The pattern needs both lines in that order.
TEST_F(Quit, AHangingExitIsEndedByTheWatchdogAtThreeSecondsWithCodeZero) {
  EXPECT_EXIT(
      {
        base::FrozenClock clock;  // no captured lines: the watchdog's must reach stderr
        framework::App app;
        services_with_slot(app);
        QuitOps ops = process_quit_ops(app);
        std::atomic<bool> asked{false};
        ops.request_exit = [&asked](int) {
          asked = true;
          for (;;) std::this_thread::sleep_for(1s);  // the framework's exit never returns
        };
        quit_app(app, ops);
        while (!asked) std::this_thread::sleep_for(1ms);
        clock.advance(2999ms);
        std::this_thread::sleep_for(200ms);  // room for a watchdog that would fire early
        std::fputs("alive at 2.999 s\n", stderr);
        clock.advance(1ms);
        for (;;) std::this_thread::sleep_for(1s);
      },
      ::testing::ExitedWithCode(0), "alive at 2.999 s\n.*\\[tray\\] 框架退出超时，quit watchdog 强制结束进程");
}

// With no cleanup thread there is no restore step and no kRequestExit line, yet app.run() must
// still return with code 0, so the exit has to be requested from the failure branch.
TEST_F(Quit, ARefusedCleanupThreadRequestsTheExitAtOnce) {
  EXPECT_EXIT(
      {
        base::FrozenClock clock;
        base::CapturedLines lines;
        framework::App app;
        auto services = services_with_slot(app);
        QuitOps ops = process_quit_ops(app);
        auto spawn = ops.spawn_detached;
        ops.spawn_detached = [spawn](std::string_view name, std::function<void()> body) -> base::Result<void> {
          // Refuses by name, so the watchdog still gets its real thread and only the cleanup
          // fails.
          if (name == kQuitCleanupThreadName) return base::Err("no more threads");
          return spawn(name, std::move(body));
        };
        quit_app(app, ops);
        finish(lines, {kStart, "[tray] quit cleanup worker 启动失败: no more threads"}, app.run());
      },
      ::testing::ExitedWithCode(0), "VERDICT ok");
}

// Losing the watchdog costs only the time limit: the failure is logged, then the cleanup thread
// runs as usual and requests the exit.
TEST_F(Quit, ARefusedWatchdogIsWrittenAndTheFrameworksExitEndsTheProcess) {
  EXPECT_EXIT(
      {
        base::FrozenClock clock;
        base::CapturedLines lines;
        framework::App app;
        services_with_slot(app);
        QuitOps ops = process_quit_ops(app);
        auto spawn = ops.spawn_detached;
        ops.spawn_detached = [spawn](std::string_view name, std::function<void()> body) -> base::Result<void> {
          if (name == kQuitWatchdogThreadName) return base::Err("no more threads");
          return spawn(name, std::move(body));
        };
        quit_app(app, ops);
        finish(lines, {kStart, "[tray] quit watchdog 启动失败: no more threads", kRequestExit}, app.run());
      },
      ::testing::ExitedWithCode(0), "VERDICT ok");
}

// Linux allows 16 bytes for a thread name including the NUL, so 15 remain: "voxella-quit-" takes
// 13 and two letters of the last word fit. An uncut name would be rejected by the system, not
// shortened.
TEST(QuitThreads, NamesAreCutToFifteenBytesOnLinux) {
#ifndef _WIN32
  framework::App app;
  const QuitOps ops = process_quit_ops(app);
  for (auto [name, expected] :
       {std::pair{kQuitWatchdogThreadName, "voxella-quit-wa"}, std::pair{kQuitCleanupThreadName, "voxella-quit-cl"}}) {
    std::promise<std::string> seen;
    auto future = seen.get_future();
    ASSERT_TRUE(ops.spawn_detached(name, [&seen] {
      // Larger than the system's 16 bytes, so a cut seen here was not made by this buffer. Reading
      // the name inside the body also checks that it is set before the body runs.
      char buffer[32] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      seen.set_value(buffer);
    }));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), expected);
  }
#endif
}

}  // namespace
}  // namespace voxella::app
