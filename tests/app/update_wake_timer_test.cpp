#include "app/update_wake_timer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/runtime/runtime.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::seconds;

constexpr auto kRealWait = std::chrono::seconds{20};

// The wake loop on a runtime of its own, on the frozen clock; records each wake's offset from
// the start, and fails the emits the test asks it to.
struct WakeRig {
  base::FrozenClock clock;
  base::Clock::time_point start = base::Clock::now();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<seconds> wakes;
  int failures_left = 0;
  base::Runtime runtime{1, 1};
  std::optional<base::TaskHandle<void>> task;

  WakeRig() {
    task = runtime.spawn(run_update_wake_loop(
        [this]() -> base::Result<void> {
          std::lock_guard lock(mutex);
          wakes.push_back(std::chrono::duration_cast<seconds>(base::Clock::now() - start));
          changed.notify_all();
          if (failures_left > 0) {
            --failures_left;
            return base::Err(std::string("no window"));
          }
          return {};
        },
        start));
  }
  ~WakeRig() {
    task->abort();
    runtime.shutdown();
  }

  // Waits (in real time, bounded) until `n` wakes have come, and returns them.
  std::vector<seconds> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kRealWait, [&] { return wakes.size() >= n; });
    return wakes;
  }
};

TEST(UpdateWakeTimer, WakesEvery900SecondsFromTheStart) {
  WakeRig rig;
  rig.clock.advance(seconds{900});
  EXPECT_EQ(rig.wait_for(1), (std::vector<seconds>{seconds{900}}));
  rig.clock.advance(seconds{900});
  EXPECT_EQ(rig.wait_for(2), (std::vector<seconds>{seconds{900}, seconds{1800}}));
}

TEST(UpdateWakeTimer, ASuspensionGivesOneWakeAndTheNextStaysOnTheGrid) {
  WakeRig rig;
  rig.clock.advance(seconds{4000});
  EXPECT_EQ(rig.wait_for(1), (std::vector<seconds>{seconds{4000}}));
  rig.clock.advance(seconds{500});
  // A burst of missed wakes would have come at 4000 before this one.
  EXPECT_EQ(rig.wait_for(2), (std::vector<seconds>{seconds{4000}, seconds{4500}}));
}

TEST(UpdateWakeTimer, AFailedEmitIsLoggedAndTheNextWakeStillComes) {
  base::CapturedLines lines;
  WakeRig rig;
  {
    std::lock_guard lock(rig.mutex);
    rig.failures_left = 1;
  }
  rig.clock.advance(seconds{900});
  ASSERT_EQ(rig.wait_for(1).size(), 1u);
  rig.clock.advance(seconds{900});
  EXPECT_EQ(rig.wait_for(2), (std::vector<seconds>{seconds{900}, seconds{1800}}));
  EXPECT_TRUE(lines.contains("[updater] native background wake emit failed: no window"));
}

}  // namespace
}  // namespace voxella::app
