// Contract of the tray port: an icon's life in the notification area (add, version, modify,
// rectangle, delete), the shell's callbacks reaching the window's procedure in version 4's form,
// the native menu answering the picked item's id, the shell's restart broadcast, and a window
// that is gone.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/platform_test_support.h"
#include "platform/tray_env.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

// Drives a tray icon and its hidden partner, the tray window, through each environment from
// tray_envs(). SetUp creates the window with a procedure that records messages and, once a test
// has supplied a menu, opens it on the context-menu callback. Tests simulate clicks, picks and the
// shell's broadcast, then poll the recorded state with wait_until, because delivery is not
// immediate. An icon has to be added and then switched to version 4 before its callbacks have the
// form the checks expect.
constexpr std::uint32_t kCallback = os::kWmApp + 7;
constexpr std::uint32_t kIconId = 3;
// The limit for a wait, not a fixed delay: the waits end as soon as their condition holds.
constexpr auto kDelivery = std::chrono::seconds{10};

struct Message {
  std::uint32_t message = 0;
  os::WParam wparam = 0;
  os::LParam lparam = 0;
};

// A tray window whose procedure records every message, and opens a menu on the context-menu
// callback the way the program does: SetForegroundWindow, then TrackPopupMenu from the window's
// own thread.
class TrayContract : public ::testing::TestWithParam<TrayEnvFactory> {
 protected:
  void SetUp() override {
    // The environment has to be stored before the window exists, because the procedure reaches the
    // tray through env_.
    env_ = GetParam().make();
    auto window = env_->tray().create_tray_window(
        [this](os::Hwnd hwnd, std::uint32_t message, os::WParam wparam, os::LParam lparam) -> os::LResult {
          // The menu is copied out under the lock and opened after it is released. Tracking a menu
          // runs its own message loop, which can call this procedure again on the same thread;
          // with the non-recursive mutex still held, that call would block for good.
          std::optional<os::Hmenu> menu;
          {
            std::lock_guard lock(mutex_);
            messages_.push_back({message, wparam, lparam});
            // menu_ stays empty unless a test sets it, so in the other tests a context-menu
            // callback is only recorded.
            if (message == kCallback && os::notify_event(lparam) == os::kWmContextMenu) menu = menu_;
          }
          if (menu) {
            (void)env_->tray().set_foreground_window(hwnd);
            // With kTpmReturnCmd the call itself answers the chosen id instead of sending a
            // command message. In version 4's form wParam carries the screen position, which is
            // where the menu is anchored.
            auto picked = env_->tray().track_popup_menu(*menu, os::kTpmRightButton | os::kTpmReturnCmd,
                                                        os::notify_anchor(wparam), hwnd);
            std::lock_guard lock(mutex_);
            // Three outcomes stay apart: the item's id for a pick, 0 for a menu closed without
            // one, and -1 for a call that failed.
            picked_ = picked ? static_cast<int>(*picked) : -1;
          }
          return 0;
        });
    ASSERT_TRUE(window) << os::system_error_text(window.error());
    hwnd_ = *window;
  }
  void TearDown() override {
    // Skipped when creation failed or when a test has destroyed the window itself and cleared the
    // handle.
    if (hwnd_ != os::kNullHwnd) (void)env_->tray().destroy_tray_window(hwnd_);
  }

  // Window and id together identify the icon, so the same record serves to add, modify, version
  // and delete it; that is why a delete can pass an empty tip.
  os::NotifyIconData icon(std::u16string tip) const {
    return os::NotifyIconData{hwnd_,
                              kIconId,
                              os::kNifMessage | os::kNifTip | os::kNifShowTip,
                              kCallback,
                              os::kNullIcon,
                              std::move(tip),
                              os::kNotifyIconVersion4};
  }
  // Answers a copy, so callers can loop over it without the lock while the procedure goes on
  // appending.
  std::vector<Message> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The events of the icon's callbacks received so far, in order.
  std::vector<std::uint32_t> callback_events() {
    std::vector<std::uint32_t> events;
    for (const auto& m : messages()) {
      // The window also receives messages that have nothing to do with the icon; these are
      // recorded but left out here.
      if (m.message == kCallback && os::notify_icon_id(m.lparam) == kIconId)
        events.push_back(os::notify_event(m.lparam));
    }
    return events;
  }
  std::optional<int> picked() {
    std::lock_guard lock(mutex_);
    return picked_;
  }

  std::unique_ptr<TrayEnv> env_;
  os::Hwnd hwnd_ = os::kNullHwnd;
  // Guards messages_, menu_ and picked_, which the window procedure and the test both use.
  std::mutex mutex_;
  std::vector<Message> messages_;
  std::optional<os::Hmenu> menu_;
  std::optional<int> picked_;
};

TEST_P(TrayContract, AnIconIsAddedVersionedChangedAndDeletedOnce) {
  auto& tray = env_->tray();
  ASSERT_TRUE(tray.shell_notify_icon(os::kNimAdd, icon(u"VOXELLA")));
  EXPECT_FALSE(tray.shell_notify_icon(os::kNimAdd, icon(u"VOXELLA"))) << "one icon per window and id";
  EXPECT_TRUE(tray.shell_notify_icon(os::kNimSetVersion, icon(u"VOXELLA")));
  EXPECT_TRUE(tray.shell_notify_icon(os::kNimModify, icon(u"VOXELLA 录音中")));
  // Not every shell can tell where its icons are; one that can gives a rectangle with room.
  if (auto rect = tray.shell_notify_icon_get_rect(hwnd_, kIconId)) {
    EXPECT_GT(rect->right, rect->left);
    EXPECT_GT(rect->bottom, rect->top);
  }
  // Only kIconId was added, so the next number belongs to no icon.
  EXPECT_FALSE(tray.shell_notify_icon_get_rect(hwnd_, kIconId + 1)) << "no such icon";

  ASSERT_TRUE(tray.shell_notify_icon(os::kNimDelete, icon(u"")));
  EXPECT_FALSE(tray.shell_notify_icon(os::kNimDelete, icon(u"")));
  EXPECT_FALSE(tray.shell_notify_icon(os::kNimModify, icon(u"gone")));
  EXPECT_FALSE(tray.shell_notify_icon_get_rect(hwnd_, kIconId));
}

TEST_P(TrayContract, ClicksReachTheProcedureAsVersionFourCallbacks) {
  auto& tray = env_->tray();
  ASSERT_TRUE(tray.shell_notify_icon(os::kNimAdd, icon(u"VOXELLA")));
  // Without this step the shell keeps its older callback form, with the icon's id in wParam and
  // the bare mouse message in lParam, and the decoding helpers would read the wrong parts.
  ASSERT_TRUE(tray.shell_notify_icon(os::kNimSetVersion, icon(u"VOXELLA")));
  env_->click(icon(u"VOXELLA"), TrayClick::Left);
  const std::vector<std::uint32_t> left{os::kWmLButtonDown, os::kWmLButtonUp, os::kNinSelect};
  // Waits for at least three events and compares exactly afterwards, so a wrong or additional
  // event that has arrived shows up as a difference and not as a timeout.
  ASSERT_TRUE(wait_until([&] { return callback_events().size() >= left.size(); }, kDelivery));
  EXPECT_EQ(callback_events(), left);
  for (const auto& m : messages()) {
    if (m.message != kCallback) continue;
    EXPECT_EQ(os::notify_icon_id(m.lparam), kIconId) << "the icon's id in lParam's high word";
  }
  (void)tray.shell_notify_icon(os::kNimDelete, icon(u""));
}

TEST_P(TrayContract, TheNativeMenuAnswersThePickedItemsIdOrNothing) {
  auto& tray = env_->tray();
  ASSERT_TRUE(tray.shell_notify_icon(os::kNimAdd, icon(u"VOXELLA")));
  ASSERT_TRUE(tray.shell_notify_icon(os::kNimSetVersion, icon(u"VOXELLA")));
  auto menu = tray.create_popup_menu();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(tray.append_menu(*menu, os::kMfString, 1, u"打开 VOXELLA"));
  ASSERT_TRUE(tray.append_menu(*menu, os::kMfSeparator, 0, u""));
  // The id 4 differs from the item's zero-based position, 2, so an answer giving the position
  // would fail the check.
  ASSERT_TRUE(tray.append_menu(*menu, os::kMfString, 4, u"退出 VOXELLA"));
  {
    // The procedure reads menu_ under the same lock, and it has to be set before the right click
    // that needs it.
    std::lock_guard lock(mutex_);
    menu_ = *menu;
  }

  env_->pick_in_next_menu(1, 4);  // past the separator
  env_->click(icon(u"VOXELLA"), TrayClick::Right);
  ASSERT_TRUE(wait_until([&] { return picked().has_value(); }, kDelivery)) << "the menu never answered";
  EXPECT_EQ(picked(), 4);
  const std::vector<std::uint32_t> right{os::kWmRButtonDown, os::kWmRButtonUp, os::kWmContextMenu};
  // Needs no wait of its own: the context-menu event is recorded before the menu opens, so all
  // three are in the list once picked_ has a value.
  EXPECT_EQ(callback_events(), right);

  {
    std::lock_guard lock(mutex_);
    // Without the reset, the 4 from the first round would satisfy the second wait at once.
    picked_.reset();
  }
  env_->pick_in_next_menu(-1, 0);
  env_->click(icon(u"VOXELLA"), TrayClick::Right);
  ASSERT_TRUE(wait_until([&] { return picked().has_value(); }, kDelivery)) << "the menu never closed";
  EXPECT_EQ(picked(), 0) << "closed without a pick";

  EXPECT_TRUE(tray.destroy_menu(*menu));
  EXPECT_FALSE(tray.destroy_menu(*menu));
  (void)tray.shell_notify_icon(os::kNimDelete, icon(u""));
}

TEST_P(TrayContract, TheShellsRestartReachesTheWindowUnderItsRegisteredNumber) {
  auto& tray = env_->tray();
  const std::uint32_t created = tray.register_window_message(os::kTaskbarCreatedMessage);
  ASSERT_NE(created, 0u);
  // Spelling the name out also checks that kTaskbarCreatedMessage holds this very text.
  EXPECT_EQ(tray.register_window_message(u"TaskbarCreated"), created) << "one number per name";
  EXPECT_NE(tray.register_window_message(u"VoxellaSomethingElse"), created);
  env_->broadcast_taskbar_created();
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& m : messages()) {
          if (m.message == created) return true;
        }
        return false;
      },
      kDelivery));
}

TEST_P(TrayContract, AWindowIsDestroyedOnceAndHearsNothingAfterwards) {
  auto& tray = env_->tray();
  ASSERT_TRUE(tray.shell_notify_icon(os::kNimAdd, icon(u"VOXELLA")));
  ASSERT_TRUE(tray.shell_notify_icon(os::kNimSetVersion, icon(u"VOXELLA")));
  ASSERT_TRUE(tray.shell_notify_icon(os::kNimDelete, icon(u"")));
  ASSERT_TRUE(tray.destroy_tray_window(hwnd_));
  EXPECT_FALSE(tray.destroy_tray_window(hwnd_));
  // Counted after the destruction, so messages the window received while being destroyed are part
  // of the baseline.
  const std::size_t before = messages().size();
  env_->broadcast_taskbar_created();
  env_->click(icon(u"VOXELLA"), TrayClick::Left);
  // Nothing can be awaited for a message that must not come: a bounded pause, then the count.
  (void)wait_until([] { return false; }, std::chrono::milliseconds{300});
  EXPECT_EQ(messages().size(), before);
  // Cleared only now because icon() above still needed the old handle; with it null, TearDown does
  // not destroy the window a second time.
  hwnd_ = os::kNullHwnd;
}

INSTANTIATE_TEST_SUITE_P(Trays, TrayContract, ::testing::ValuesIn(tray_envs()), tray_env_name);

}  // namespace
}  // namespace voxella::platform::testing
