// The tray contract suite's environment on the simulated desktop.

#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"
#include "platform/tray_env.h"

namespace voxella::platform::testing {
namespace {

class SimTrayEnv final : public TrayEnv {
 public:
  SimTrayEnv() : root_("sim-tray-env"), desktop_(sim::DesktopOptions{root_.path()}) {}

  os::TrayPort& tray() override { return desktop_.tray(); }
  void click(const os::NotifyIconData& icon, TrayClick button) override {
    (void)desktop_.tray().click(icon.hwnd, icon.id,
                                button == TrayClick::Left ? sim::TrayButton::Left : sim::TrayButton::Right);
  }
  // The simulated menu is answered by id, so `selectable` counts only through its sign: (2, 7)
  // picks item 7, while (-1, 7) passes 0, the answer for a menu closed without a pick.
  void pick_in_next_menu(int selectable, std::uint32_t id) override {
    desktop_.tray().pick_next_menu_item(selectable < 0 ? 0 : id);
  }
  void broadcast_taskbar_created() override { desktop_.tray().restart_shell(); }

 private:
  // Must stay above desktop_: members are built in this order, and the desktop takes this folder's
  // path.
  TempDir root_;
  sim::SimDesktop desktop_;
};

}  // namespace

// Each call of `make` builds a fresh desktop, so no icons carry over between environments.
std::vector<TrayEnvFactory> tray_envs() {
  return {TrayEnvFactory{"Sim", [] { return std::unique_ptr<TrayEnv>(std::make_unique<SimTrayEnv>()); }}};
}

}  // namespace voxella::platform::testing
