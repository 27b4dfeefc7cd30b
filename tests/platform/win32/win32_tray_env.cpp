// The tray contract suite's environment on the Win32 tray port: the shell's callbacks are posted
// to the icon's window as the shell posts them, and the next native menu is answered with the
// keys a user presses in it. Only the Win32 build compiles this.
#if defined(_WIN32)

#include <windows.h>

#include <chrono>
#include <span>
#include <thread>

#include "platform/tray_env.h"
#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_tray.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

// The system's class of a popup menu's window.
constexpr wchar_t kMenuClass[] = L"#32768";
constexpr auto kMenuWait = std::chrono::seconds{10};
constexpr DWORD kMenuPollMs = 20;
// Where a click is said to be when the shell cannot tell the icon's place.
constexpr os::Point kDefaultAnchor{100, 100};

class Win32TrayEnv final : public TrayEnv {
 public:
  ~Win32TrayEnv() override {
    if (keys_.joinable()) keys_.join();
  }

  os::TrayPort& tray() override { return tray_; }

  void click(const os::NotifyIconData& icon, TrayClick button) override {
    os::Point anchor = kDefaultAnchor;
    if (auto rect = tray_.shell_notify_icon_get_rect(icon.hwnd, icon.id)) {
      anchor = os::Point{(rect->left + rect->right) / 2, (rect->top + rect->bottom) / 2};
    }
    const std::uint32_t left[] = {os::kWmLButtonDown, os::kWmLButtonUp, os::kNinSelect};
    const std::uint32_t right[] = {os::kWmRButtonDown, os::kWmRButtonUp, os::kWmContextMenu};
    HWND hwnd = win32::to_handle<HWND>(icon.hwnd);
    for (std::uint32_t event :
         button == TrayClick::Left ? std::span<const std::uint32_t>(left) : std::span<const std::uint32_t>(right)) {
      PostMessageW(hwnd, icon.callback_message, static_cast<WPARAM>(os::make_notify_wparam(anchor)),
                   static_cast<LPARAM>(os::make_notify_lparam(event, icon.id)));
    }
  }

  // Waits for the menu's window, then presses Down to the item and Enter, or Escape.
  void pick_in_next_menu(int selectable, std::uint32_t) override {
    if (keys_.joinable()) keys_.join();
    keys_ = std::thread([selectable] {
      const auto deadline = std::chrono::steady_clock::now() + kMenuWait;
      HWND menu = nullptr;
      while (std::chrono::steady_clock::now() < deadline) {
        menu = FindWindowW(kMenuClass, nullptr);
        if (menu != nullptr && IsWindowVisible(menu)) break;
        menu = nullptr;
        Sleep(kMenuPollMs);
      }
      if (menu == nullptr) return;
      const auto key = [menu](WPARAM vk) {
        PostMessageW(menu, WM_KEYDOWN, vk, 0);
        PostMessageW(menu, WM_KEYUP, vk, 0);
      };
      if (selectable < 0) return key(VK_ESCAPE);
      for (int i = 0; i <= selectable; ++i) key(VK_DOWN);
      key(VK_RETURN);
    });
  }

  void broadcast_taskbar_created() override {
    const UINT created = RegisterWindowMessageW(L"TaskbarCreated");
    PostMessageW(HWND_BROADCAST, created, 0, 0);
  }

 private:
  win32::Win32Tray tray_;
  std::thread keys_;
};

}  // namespace

std::vector<TrayEnvFactory> tray_envs() {
  return {TrayEnvFactory{"Win32", [] { return std::unique_ptr<TrayEnv>(std::make_unique<Win32TrayEnv>()); }}};
}

}  // namespace voxella::platform::testing

#endif  // _WIN32
