#pragma once
// The global-shortcut manager: the main, send and undo shortcuts (main is only stored and
// compared; starting a recording belongs to the keyboard and mouse triggers), start-up
// registration with fallback to the defaults, the change of one shortcut with rollback,
// suspension while the settings page records a shortcut, and the handler that turns shortcut
// events into runtime commands. The send shortcut's long press (650 ms, when enabled) switches
// the main window to its task list instead of pressing the send action.
//
// Registration, suspension and restore hold one lock for their whole work, so they never
// interleave. The handler runs on the framework's executor and never waits for the runtime
// channel; the long-press timer is a task of the async runtime on the project clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "model/runtime/runtime_command.h"
#include "base/json/value.h"
#include "base/result.h"
#include "base/sync.h"
#include "model/hotkey_bindings.h"
#include "model/preferences.h"
#include "desktop/input/global_shortcut_facility.h"

namespace voxella::desktop {

inline constexpr std::string_view kSwitchToTasksTabEvent = "switch_to_tasks_tab";
inline constexpr std::chrono::milliseconds kSendLongPressDelay{650};

enum class HotkeySlot : std::uint8_t { Main, Send, Undo };

// Sends a named event with a JSON payload to the pages.
using EmitToPages = std::function<base::Result<void>(std::string_view event, base::json::Value payload)>;
// Runs a task on the async runtime, detached.
using TaskSpawner = std::function<void(boost::asio::awaitable<void>)>;

model::HotkeyBindings default_hotkey_bindings();
// "主键", "发送键", "撤销键".
std::string_view hotkey_label(HotkeySlot slot);

struct SendAndUndo {
  Shortcut send;
  Shortcut undo;
};
// Parses main, send and undo in this order, then checks main/send, main/undo and send/undo for
// the same shortcut; the first failure is the error text.
base::Result<SendAndUndo> parse_and_check_hotkeys(const GlobalShortcutFacility& facility,
                                                  const model::HotkeyBindings& bindings);

enum class SendGesture : std::uint8_t { Idle, Pending, Fired };

class HotkeyManager {
 public:
  HotkeyManager(GlobalShortcutFacility& facility, model::runtime::RuntimeSender sender, EmitToPages emit,
                TaskSpawner spawn);
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // The stored bindings, else the defaults; the bindings in force or "热键注册全部失败: …".
  base::Result<model::HotkeyBindings> register_startup_hotkeys(const model::HotkeyBindings& stored);
  // The canonical text now in force, or the error text.
  base::Result<std::string> update_hotkey(HotkeySlot slot, std::string_view text);
  std::string get_hotkey_string(HotkeySlot slot);
  model::HotkeyBindings current_bindings();
  base::Result<void> unregister_all_hotkeys();
  base::Result<void> reregister_hotkeys();
  // Also returns a lock failure, which the preference command answers.
  base::Result<void> set_send_long_press_action(model::SendLongPressAction action);
  bool suspended();

  // The handler's state, shared with the facility's handler and the long-press timers.
  struct Shared {
    Shared(model::runtime::RuntimeSender s, EmitToPages e, TaskSpawner t)
        : sender(std::move(s)), emit(std::move(e)), spawn(std::move(t)) {}
    model::runtime::RuntimeSender sender;
    EmitToPages emit;
    TaskSpawner spawn;
    base::RwLock<model::SendLongPressAction> action{model::SendLongPressAction::Disabled};
    base::Mutex<SendGesture> gesture{SendGesture::Idle};
    std::atomic<std::uint64_t> generation{0};
  };

 private:
  base::Result<void> register_send_and_undo(const model::HotkeyBindings& bindings);

  GlobalShortcutFacility& facility_;
  std::shared_ptr<Shared> shared_;
  base::RwLock<model::HotkeyBindings> current_;
  std::mutex registration_;  // held for every registration, suspension and restore
  bool suspended_ = false;   // under registration_
};

// The manager with the default bindings, nothing registered, not suspended, gesture Idle,
// generation 0 and the long-press action Disabled.
std::shared_ptr<HotkeyManager> init_hotkey_manager(GlobalShortcutFacility& facility,
                                                   model::runtime::RuntimeSender sender, EmitToPages emit,
                                                   TaskSpawner spawn);

}  // namespace voxella::desktop
