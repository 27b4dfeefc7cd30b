// The tray icon through the tray port of the simulated desktop: added with version 4, its tooltip
// and image, its rectangle from the shell, the shell's clicks as events on the main thread, the
// native menu (SetForegroundWindow first, the pick's id back), the icon added again after the
// shell restarts, and the refusals.

#include "framework/tray.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "framework/app.h"
#include "platform/sim/desktop.h"
#include "support/temp_folder.h"

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

namespace os = platform::os;
using platform::sim::TrayButton;
using platform::sim::TrayCall;

// An icon file of one 32-bit 16 x 16 image: header, entry, bitmap header, pixels, mask.
std::vector<std::uint8_t> tiny_ico() {
  // All sizes follow from px: 16 * 16 * 4 = 1024 pixel bytes. A mask row is 16 bits padded to 4
  // bytes, so 16 rows take 64, and the image is 40 + 1024 + 64 = 1128 bytes.
  constexpr std::uint32_t px = 16;
  constexpr std::uint32_t pixels = px * px * 4;
  constexpr std::uint32_t mask = px * 4;  // 1 bit a pixel, rows of 32 bits
  constexpr std::uint32_t image = 40 + pixels + mask;
  std::vector<std::uint8_t> out;
  // Appends the low `bytes` bytes of v, lowest first, as the icon format stores its numbers:
  // put(1, 2) gives 01 00.
  const auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
  };
  put(0, 2), put(1, 2), put(1, 2);                                      // reserved, type, count
  put(px, 1), put(px, 1), put(0, 1), put(0, 1), put(1, 2), put(32, 2);  // entry
  // The image's byte count and its offset: 6 bytes of header and 16 of the single entry come
  // before it, so it starts at byte 22.
  put(image, 4), put(6 + 16, 4);
  // The height is doubled to 32 because an icon's bitmap header counts the colour rows and the
  // mask rows together.
  put(40, 4), put(px, 4), put(px * 2, 4), put(1, 2), put(32, 2);  // BITMAPINFOHEADER
  // Six zero fields bring the header from the 16 bytes above to the 40 it declares; zero
  // compression means plain pixels.
  for (int i = 0; i < 6; ++i) put(0, 4);
  out.insert(out.end(), pixels, 0x80);
  out.insert(out.end(), mask, 0x00);
  return out;
}

Monitor primary_screen() {
  Monitor m;
  m.size = {1920, 1080};
  m.work_size = {1920, 1040};
  m.primary = true;
  return m;
}

// An application on the simulated desktop's notification area, recording what its handlers get.
struct TrayRig {
  test_support::TempFolder root{"voxella-framework-tray-"};
  // Declared before `app`, so it is destroyed after it: the application holds plain pointers to
  // this desktop's ports and must go first.
  platform::sim::SimDesktop desktop{platform::sim::DesktopOptions{root.path()}};
  std::unique_ptr<App> app = std::make_unique<App>();
  std::vector<std::string> seen;

  TrayRig() {
    app->set_monitors({primary_screen()});
    app->set_tray_ports(TrayPorts{&desktop.tray(), &desktop.chrome()});
    // Both handlers capture `this`, so a rig must stay where it was constructed. They write to one
    // list, which lets a test check the order of clicks and menu picks together.
    app->on_tray_icon_event([this](TrayIcon&, const TrayIconEvent& e) {
      const char* kind = e.kind == TrayIconEvent::Kind::Click         ? "click"
                         : e.kind == TrayIconEvent::Kind::DoubleClick ? "double"
                         : e.kind == TrayIconEvent::Kind::Enter       ? "enter"
                                                                      : "leave";
      const char* button = e.button == MouseButton::Left ? "left" : e.button == MouseButton::Right ? "right" : "middle";
      seen.push_back(fmt::format("{} {} {}", kind, button, e.state == ButtonState::Down ? "down" : "up"));
    });
    app->on_menu_event([this](TrayIcon&, const MenuEvent& e) { seen.push_back("menu " + e.id); });
  }
  // On failure this records a test failure and returns null, so the test goes on; callers assert
  // on the pointer before using it.
  std::shared_ptr<TrayIcon> make(std::string id = "main") {
    TrayOptions o;
    o.id = std::move(id);
    o.tooltip = "VOXELLA";
    o.icon = tiny_ico();
    o.menu =
        Menu{{{"show", "Show"}, {"", "", MenuItem::Kind::Separator}, {"quit", "Quit", MenuItem::Kind::Normal, false}}};
    auto tray = app->create_tray(std::move(o));
    EXPECT_TRUE(tray) << tray.error();
    return tray ? *tray : nullptr;
  }
  // Asks the simulated shell and not the TrayIcon, so a test sees what really arrived there. Empty
  // when the shell has no such icon, as for a hidden one.
  std::optional<platform::sim::SimTrayIcon> shell_icon(const TrayIcon& tray) {
    return desktop.tray().icon(tray.native_window(), tray.native_id());
  }
  // Clicks and then drains the main thread's queue, so the events are in `seen` on return. A
  // failed assertion here leaves this helper but not the test that called it.
  void click(const TrayIcon& tray, TrayButton button) {
    ASSERT_TRUE(desktop.tray().click(tray.native_window(), tray.native_id(), button));
    app->run_pending();
  }
};

TEST(TrayIcon, IsAddedWithVersionFourItsTooltipImageAndTheShellsRectangle) {
  TrayRig rig;
  auto tray = rig.make();
  ASSERT_TRUE(tray);
  auto shell = rig.shell_icon(*tray);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->tip, u"VOXELLA");
  EXPECT_TRUE(shell->show_tip);
  EXPECT_EQ(shell->version, os::kNotifyIconVersion4);
  EXPECT_NE(shell->callback_message, 0u);
  auto image = rig.desktop.chrome().icon(shell->icon);
  ASSERT_TRUE(image) << "the icon file's image reaches the shell";
  EXPECT_EQ(image->width, 16);

  // The second icon sits left of the first in the shell's row; only the shell knows that.
  auto other = rig.make("other");
  ASSERT_TRUE(other);
  EXPECT_EQ(tray->rect().position.x, 1720);
  // One icon width to the left of the first: 1720 - 24 = 1696.
  EXPECT_EQ(other->rect().position.x, 1696);
  EXPECT_EQ(other->rect().size.width, 24u);
  // The second icon is used because its real x, 1696, differs from the fallback's 1720; with the
  // first icon both answers would look the same. A fault stays set until it is cleared with
  // nullopt.
  rig.desktop.tray().set_fault(TrayCall::GetRect, os::kEFail);
  EXPECT_EQ(other->rect().position.x, 1720) << "the fallback when the shell cannot tell";
  rig.desktop.tray().set_fault(TrayCall::GetRect, std::nullopt);

  // szTip's 127 units, never half a pair; the change goes to the shell at once.
  ASSERT_TRUE(tray->set_tooltip(std::string(126, 'a') + "😀"));
  EXPECT_EQ(rig.shell_icon(*tray)->tip, std::u16string(126, u'a'));
  ASSERT_TRUE(tray->set_visible(false));
  EXPECT_FALSE(rig.shell_icon(*tray));
  // Set while the shell has no icon to change: the text must be kept and used when the icon is
  // added again.
  ASSERT_TRUE(tray->set_tooltip("hidden"));
  ASSERT_TRUE(tray->set_visible(true));
  EXPECT_EQ(rig.shell_icon(*tray)->tip, u"hidden");
}

TEST(TrayIcon, ClicksBecomeEventsAndTheRightClickOpensTheNativeMenu) {
  TrayRig rig;
  auto tray = rig.make();
  ASSERT_TRUE(tray);
  // Goes to the port directly because rig.click would run the queue at once and hide that the
  // event had been waiting.
  ASSERT_TRUE(rig.desktop.tray().click(tray->native_window(), tray->native_id(), TrayButton::Left));
  EXPECT_TRUE(rig.seen.empty()) << "events wait for the main thread";
  rig.app->run_pending();
  rig.click(*tray, TrayButton::Middle);
  ASSERT_TRUE(rig.desktop.tray().double_click(tray->native_window(), tray->native_id()));
  ASSERT_TRUE(rig.desktop.tray().hover(tray->native_window(), tray->native_id()));
  rig.app->run_pending();
  // Two entries for each single click, four for the double click (down, up, double, up) and two
  // for the hover. The button and state given with double, enter and leave are simply what those
  // events carry.
  EXPECT_EQ(rig.seen, (std::vector<std::string>{"click left down", "click left up", "click middle down",
                                                "click middle up", "click left down", "click left up", "double left up",
                                                "click left up", "enter left up", "leave left up"}));
  EXPECT_TRUE(rig.desktop.tray().shown_menus().empty()) << "no menu on the left button";

  rig.seen.clear();
  auto show = tray->menu_command("show");
  ASSERT_TRUE(show);
  // The pick must be set before the click, since the menu opens and closes while that click is
  // being handled.
  rig.desktop.tray().pick_next_menu_item(*show);
  rig.click(*tray, TrayButton::Right);
  EXPECT_EQ(rig.seen, (std::vector<std::string>{"click right down", "click right up", "menu show"}));
  auto menus = rig.desktop.tray().shown_menus();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_TRUE(menus[0].owner_in_front) << "SetForegroundWindow before TrackPopupMenu";
  // With this flag TrackPopupMenu returns the chosen command itself instead of posting it to the
  // window as a message.
  EXPECT_TRUE(menus[0].flags & os::kTpmReturnCmd);
  ASSERT_EQ(menus[0].items.size(), 3u);
  EXPECT_EQ(menus[0].items[0].text, u"Show");
  EXPECT_EQ(menus[0].items[0].flags, os::kMfString);
  EXPECT_EQ(menus[0].items[1].flags, os::kMfSeparator);
  EXPECT_EQ(menus[0].items[2].flags, os::kMfGrayed);
  EXPECT_EQ(rig.desktop.tray().live_menus(), 0u) << "each menu destroyed after it closed";

  // A disabled item cannot be picked, a menu closed without a pick says nothing, and without a
  // menu a right click opens none.
  EXPECT_EQ(tray->menu_command("quit").error(), "menu item `quit` is disabled");
  // The separator's own id is empty, so this also shows that looking up an empty id does not find
  // the separator.
  EXPECT_EQ(tray->menu_command("").error(), "menu item `` not found");
  rig.seen.clear();
  // Command 3 is Quit, the third entry with the separator counted. The second click below has no
  // pick set and stands for a menu that is simply closed.
  rig.desktop.tray().pick_next_menu_item(3);
  rig.click(*tray, TrayButton::Right);
  rig.click(*tray, TrayButton::Right);
  EXPECT_EQ(rig.seen,
            (std::vector<std::string>{"click right down", "click right up", "click right down", "click right up"}));
  tray->set_menu(std::nullopt);
  rig.click(*tray, TrayButton::Right);
  // The list keeps growing: one menu from the pick of Show and two from the clicks after it. The
  // click made without a menu adds none.
  EXPECT_EQ(rig.desktop.tray().shown_menus().size(), 3u);
  EXPECT_EQ(tray->menu_command("show").error(), "tray icon `main` has no menu");

  // Asked to, the left button opens it too.
  tray->set_menu(Menu{{{"show", "Show"}}});
  tray->set_menu_on_left_click(true);
  rig.desktop.tray().pick_next_menu_item(1);
  rig.seen.clear();
  rig.click(*tray, TrayButton::Left);
  EXPECT_EQ(rig.seen.back(), "menu show");
}

TEST(TrayIcon, ComesBackAfterTheShellRestartsAndLeavesWithItsWindow) {
  base::CapturedLines lines;
  TrayRig rig;
  {
    auto tray = rig.make();
    auto hidden = rig.make("hidden");
    ASSERT_TRUE(tray && hidden);
    ASSERT_TRUE(hidden->set_visible(false));
    // Unlike clicks, this needs no run_pending: the icon is back by the time the call returns.
    rig.desktop.tray().restart_shell();
    auto back = rig.shell_icon(*tray);
    ASSERT_TRUE(back) << "added again";
    EXPECT_EQ(back->version, os::kNotifyIconVersion4);
    EXPECT_EQ(back->tip, u"VOXELLA");
    EXPECT_FALSE(rig.shell_icon(*hidden)) << "a hidden icon stays hidden";
    EXPECT_TRUE(lines.contains("[framework] tray icon `main` added again after the shell restarted"));

    // A broadcast from some other program while the icon is still there changes nothing.
    rig.desktop.tray().set_fault(TrayCall::Add, os::kEFail);
    // The icon cannot be added this time. No caller is waiting for a result, so the failure is
    // reported as a log line.
    rig.desktop.tray().restart_shell();
    EXPECT_TRUE(
        lines.contains("[framework] tray icon `main` could not be added again: "
                       "Shell_NotifyIconW(NIM_ADD): Unspecified error (0x80004005)"));
    rig.desktop.tray().set_fault(TrayCall::Add, std::nullopt);
  }
  // One window for each icon, the hidden one included. The local handles are gone by now, so the
  // icons live on through the application's own references until it is reset.
  EXPECT_EQ(rig.desktop.tray().live_windows(), 2u) << "the application still holds them";
  rig.app.reset();
  EXPECT_TRUE(rig.desktop.tray().icons().empty());
  EXPECT_EQ(rig.desktop.tray().live_windows(), 0u);
}

TEST(TrayIcon, RefusalsAreClearErrorsAndLeaveNothingBehind) {
  {
    // No tray ports are set on this application, which is what makes it refuse.
    App app;
    auto tray = app.create_tray(TrayOptions{});
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error(), "the desktop has no notification area");
  }
  struct Case {
    TrayCall call;
    std::string expected;
  };
  // Each case fails one step later, so there is more to undo: nothing after the window fails, the
  // window after the add fails, and both icon and window after the version is refused.
  const Case cases[] = {
      {TrayCall::CreateWindow, "tray window: Unspecified error (0x80004005)"},
      {TrayCall::Add, "Shell_NotifyIconW(NIM_ADD): Unspecified error (0x80004005)"},
      {TrayCall::SetVersion, "Shell_NotifyIconW(NIM_SETVERSION): Unspecified error (0x80004005)"},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so that no fault, window or id carries over from the one before.
    TrayRig rig;
    rig.desktop.tray().set_fault(c.call, os::kEFail);
    auto tray = rig.app->create_tray(TrayOptions{});
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error(), c.expected);
    EXPECT_TRUE(rig.desktop.tray().icons().empty());
    EXPECT_EQ(rig.desktop.tray().live_windows(), 0u);
    EXPECT_FALSE(rig.app->tray_by_id("main"));
  }
  {
    base::CapturedLines lines;
    TrayRig rig;
    auto tray = rig.make();
    ASSERT_TRUE(tray);
    EXPECT_FALSE(rig.app->create_tray(TrayOptions{}));  // the id is taken
    rig.desktop.tray().set_fault(TrayCall::TrackMenu, os::kErrorInvalidWindowHandle);
    // The menu fails while an event is being handled, so the error goes to the log, and the menu
    // already built must still be destroyed.
    rig.click(*tray, TrayButton::Right);
    EXPECT_TRUE(lines.contains(
        "[framework] tray icon `main`: native menu failed: TrackPopupMenu: Invalid window handle. (os error 1400)"));
    EXPECT_EQ(rig.desktop.tray().live_menus(), 0u);
    // Here the caller is at hand, so the shell's refusal comes back as the result of set_tooltip.
    rig.desktop.tray().set_fault(TrayCall::Modify, os::kEFail);
    EXPECT_EQ(tray->set_tooltip("x").error(), "Shell_NotifyIconW(NIM_MODIFY): Unspecified error (0x80004005)");
  }
}

}  // namespace
}  // namespace voxella::framework
