#pragma once
// The global-shortcut plugin: system-wide shortcuts through the hotkey port. One thread owns the
// registrations and their message loop. A press is a WM_HOTKEY; Windows never reports a release,
// so after a press the thread polls the key's state (a thread timer of about 15 ms) and reports
// the release once the key is up. Handlers run on the App's main-thread executor.
//
// Notation: modifiers "ctrl"/"control", "alt", "shift", "super"/"win" and one key, joined by "+",
// letter case and spaces around the parts ignored. The canonical text is lower-case: ctrl, alt,
// shift, super, then the key.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "desktop/input/global_shortcut_facility.h"
#include "framework/app.h"
#include "platform/os/hotkey_port.h"
#include "platform/os/input_port.h"

namespace voxella::framework {

using desktop::Shortcut;
using desktop::ShortcutHandler;
using desktop::ShortcutState;

inline constexpr std::uint32_t kShortcutReleasePollMs = 15;

base::Result<Shortcut> parse_shortcut(std::string_view text);
std::string shortcut_canonical_text(const Shortcut& shortcut);

class GlobalShortcuts final : public desktop::GlobalShortcutFacility {
 public:
  // Starts the registration thread; `app` must outlive this object.
  GlobalShortcuts(App& app, platform::os::InputPort& input, platform::os::HotkeyPort& hotkeys);
  ~GlobalShortcuts() override;  // unregisters everything and joins the thread
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  base::Result<Shortcut> parse(std::string_view text) const override { return parse_shortcut(text); }
  std::string canonical_text(const Shortcut& shortcut) const override { return shortcut_canonical_text(shortcut); }
  base::Result<void> unregister_all() override;
  base::Result<void> register_shortcuts(const std::vector<Shortcut>& shortcuts, ShortcutHandler handler) override;
  platform::os::ThreadId thread_id() const { return thread_id_.load(); }

 private:
  struct Registered {
    int id = 0;
    Shortcut shortcut;
    bool down = false;  // pressed, release not seen yet
  };
  struct Request {
    std::function<base::Result<void>()> work;
    std::optional<base::Result<void>> answer;
  };

  void run();
  base::Result<void> call(std::function<base::Result<void>()> work);
  base::Result<void> unregister_all_here();
  void on_hotkey(int id);
  void on_poll();
  void deliver(const Shortcut& shortcut, ShortcutState state);

  App& app_;
  platform::os::InputPort& input_;
  platform::os::HotkeyPort& hotkeys_;

  std::mutex mutex_;  // the requests and their answers
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Request>> requests_;
  std::atomic<platform::os::ThreadId> thread_id_{0};
  bool started_ = false;

  // Owned by the thread.
  std::vector<Registered> registered_;
  std::shared_ptr<ShortcutHandler> handler_;
  platform::os::TimerId poll_timer_ = 0;
  int next_id_ = 1;

  std::thread thread_;
};

}  // namespace voxella::framework
