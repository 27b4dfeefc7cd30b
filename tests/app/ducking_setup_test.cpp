// Audio ducking as the program wires it, on the simulated desktop with a frozen clock: the
// runtime's handle mutes and restores for real, the exit path restores what is still in the slot
// within its bounded wait, and the start-up job recovers a left-over ledger.

#include "app/ducking_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "adapters/storage/storage_name.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "platform/sim/desktop.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

constexpr std::string_view kWaiting = "[tray] quit 路径：等待 audio ducking 恢复...";
constexpr std::string_view kRestored = "[tray] quit 路径：audio ducking 已恢复";
constexpr std::string_view kSlotTimeout = "[tray] 等待 audio_ducking_handle 超时，继续退出";

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{1});
  return done();
}

class DuckingSetup : public ::testing::Test {
 protected:
  DuckingSetup()
      : root_(std::filesystem::temp_directory_path() / ("ducking-setup-" + std::to_string(std::random_device{}()))),
        desktop_(platform::sim::DesktopOptions{root_ / "desktop"}),
        player_(desktop_.add_audio_session({2003, platform::os::AudioSessionState::Active, false})),
        audio_(with_audio_ducking(nullptr, ducking_services(desktop_.ports(), root_))),
        slot_(std::make_shared<base::Mutex<std::unique_ptr<runtime::AudioDuckingHandle>>>()) {}
  ~DuckingSetup() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // A started worker in the slot, its mute pass done.
  void duck_into_slot() {
    auto handle = audio_->start_audio_ducking();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(eventually([&] { return desktop_.audio_session_muted(player_); }));
    **slot_->lock() = std::move(handle);
  }

  base::FrozenClock clock_;
  base::CapturedLines lines_;
  std::filesystem::path root_;
  platform::sim::SimDesktop desktop_;
  int player_;
  std::shared_ptr<runtime::AudioServices> audio_;
  runtime::DuckingSlot slot_;
};

TEST_F(DuckingSetup, TheRuntimeHandleRestoresOnRestoreAndOnDrop) {
  auto handle = audio_->start_audio_ducking();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return desktop_.audio_session_muted(player_); }));
  const auto ledger = root_ / storage::app_storage_name() / desktop::kDuckingLedgerFileName;
  // The pass mutes first and then lists what it muted.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(ledger); }));
  handle->restore();
  EXPECT_FALSE(desktop_.audio_session_muted(player_));
  EXPECT_FALSE(std::filesystem::exists(ledger));

  handle = audio_->start_audio_ducking();
  ASSERT_TRUE(eventually([&] { return desktop_.audio_session_muted(player_); }));
  handle.reset();
  EXPECT_FALSE(desktop_.audio_session_muted(player_));
  auto all = lines_.lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), "[audio_ducking] 同步恢复完成"),
            2);  // the drop after restore() is silent
}

TEST_F(DuckingSetup, ExitRestoresTheHandleLeftInTheSlot) {
  duck_into_slot();
  restore_ducked_audio_at_exit(slot_);
  EXPECT_FALSE(desktop_.audio_session_muted(player_));
  EXPECT_EQ(**slot_->lock(), nullptr);
  auto all = lines_.lines();
  const auto at = [&](std::string_view line) { return std::find(all.begin(), all.end(), line) - all.begin(); };
  EXPECT_LT(at(kWaiting), at("[audio_ducking] 同步恢复完成"));
  EXPECT_LT(at("[audio_ducking] 同步恢复完成"), at(kRestored));
  EXPECT_LT(at(kRestored), static_cast<std::ptrdiff_t>(all.size()));

  // Nothing in the slot: nothing to say.
  const std::size_t before = lines_.lines().size();
  restore_ducked_audio_at_exit(slot_);
  EXPECT_EQ(lines_.lines().size(), before);
}

TEST_F(DuckingSetup, ExitStopsTryingAHeldSlotAfter500ms) {
  duck_into_slot();
  std::promise<void> release;
  std::promise<void> holding;
  std::thread holder([&] {
    auto guard = slot_->lock();
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  auto exit = std::async(std::launch::async, [&] { restore_ducked_audio_at_exit(slot_); });
  std::this_thread::sleep_for(std::chrono::milliseconds{20});  // lets the exit path take its deadline
  clock_.advance(std::chrono::milliseconds{490});
  EXPECT_EQ(exit.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
  // Its 10 ms retries wait on the frozen clock too: move it on until the wait gives up.
  std::future_status ended = std::future_status::timeout;
  for (int step = 0; step < 100 && ended != std::future_status::ready; ++step) {
    clock_.advance(std::chrono::milliseconds{10});
    ended = exit.wait_for(std::chrono::milliseconds{10});
  }
  release.set_value();
  holder.join();
  while (exit.wait_for(std::chrono::milliseconds{10}) != std::future_status::ready) {
    clock_.advance(std::chrono::milliseconds{10});
  }
  EXPECT_EQ(ended, std::future_status::ready);
  EXPECT_TRUE(lines_.contains(kSlotTimeout));
  EXPECT_TRUE(desktop_.audio_session_muted(player_));  // not restored here
  (**slot_->lock()).reset();
  EXPECT_FALSE(desktop_.audio_session_muted(player_));
}

TEST_F(DuckingSetup, APoisonedSlotIsStillRestoredAtExit) {
  duck_into_slot();
  try {
    auto guard = slot_->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(slot_->is_poisoned());
  restore_ducked_audio_at_exit(slot_);
  EXPECT_TRUE(lines_.contains("[tray] audio_ducking_handle 锁中毒，仍尝试恢复音频"));
  EXPECT_TRUE(lines_.contains(kRestored));
  EXPECT_FALSE(desktop_.audio_session_muted(player_));
}

TEST_F(DuckingSetup, StartUpRecoversALedgerLeftByACrashedRun) {
  // The crash: a worker that muted the player and never restores.
  auto abandoned = audio_->start_audio_ducking();
  ASSERT_TRUE(eventually([&] { return desktop_.audio_session_muted(player_); }));

  base::Runtime async(1, 1);
  recover_ducked_audio_at_startup(async, ducking_services(desktop_.ports(), root_));
  EXPECT_FALSE(desktop_.audio_session_muted(player_));
  EXPECT_TRUE(
      lines_.contains_fragment("[audio_ducking] 启动恢复：上次遗留的静音记录（pid 2003），恢复了 1 个 session"));
  EXPECT_FALSE(
      std::filesystem::exists(root_ / storage::app_storage_name() / desktop::kDuckingLedgerFileName));
  abandoned.reset();
}

TEST_F(DuckingSetup, NoDataFolderKeepsNoLedger) {
  auto services = ducking_services(desktop_.ports(), std::nullopt);
  EXPECT_TRUE(services.ledger.empty());
}

}  // namespace
}  // namespace voxella::app
