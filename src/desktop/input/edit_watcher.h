#pragma once
// The edit watcher: a system-wide low-level keyboard hook on a thread of its own ("auto-dict-kbd")
// that tells the runtime when the user edits text (Delete, Paste, Typing) and when the user sends
// it (Enter, Ctrl+Enter) in the window in front, for automatic dictionary learning.
//
// It never blocks, changes or swallows a key: every event ends in CallNextHookEx. It looks only
// at key-downs, skips keys pressed with Alt or a Windows key, lets Typing through at most once per
// 500 ms of the project clock, skips windows the sensitive-application filter names, and offers
// its command without waiting (the watcher's own send, which keeps room for the trigger hooks);
// a command that does not fit is dropped without a line.
//
// The program's own key events are not the user's edits: events carrying the text injector's
// marker (its paste, Backspace undo and submit keys) and the keyboard trigger's marked IME guard
// (VK 0xFC) are passed on unseen. The trigger's marked replay of a key it swallowed is the user's
// typing and counts.
//
// Threads: the hook procedure runs on the watcher thread and owns the throttle; other threads
// touch only the enabled flag.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "base/runtime/clock.h"
#include "desktop/input/hook_thread.h"
#include "model/runtime/runtime_command.h"
#include "model/runtime/runtime_records.h"
#include "platform/os/input_port.h"
#include "platform/os/window_port.h"

namespace voxella::desktop {

using model::runtime::EditKeyKind;

inline constexpr std::string_view kEditWatcherThreadName = "auto-dict-kbd";
inline constexpr std::chrono::milliseconds kTypingThrottle{500};

struct EditWatcherPorts {
  platform::os::InputPort& input;
  platform::os::WindowPort& windows;
};

// The class of a key-down by its virtual-key code and whether Ctrl is held.
EditKeyKind classify_edit_key(std::uint32_t vk, bool ctrl);

// Whether the event is one of the program's own that the watcher does not count.
bool is_program_key_event(const platform::os::KbdLlHookStruct& event);

// Everything the watcher thread owns. The hook captures `this`, so it is neither copied nor
// moved. Tests and benchmarks may drive one directly without the thread.
class EditWatcherState {
 public:
  EditWatcherState(EditWatcherPorts ports, std::shared_ptr<std::atomic<bool>> enabled,
                   model::runtime::RuntimeSender sender);
  ~EditWatcherState();
  EditWatcherState(const EditWatcherState&) = delete;
  EditWatcherState& operator=(const EditWatcherState&) = delete;

  // Installs the hook; false (after logging) when it cannot be installed.
  bool install();
  void uninstall();
  // The hook procedure; never throws into the OS and always passes the event on.
  platform::os::LResult hook_proc(int code, platform::os::WParam message,
                                  const platform::os::KbdLlHookStruct& event) noexcept;

 private:
  void look_at(platform::os::WParam message, const platform::os::KbdLlHookStruct& event);
  bool modifier_held();
  bool typing_passes();
  void forward(EditKeyKind kind);

  EditWatcherPorts ports_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  model::runtime::RuntimeSender sender_;
  platform::os::Hhook hook_ = 0;
  std::optional<base::Clock::time_point> last_typing_;  // the last Typing event that passed
};

// The handle: the enabled flag and the thread.
class AutoDictKeyboardWatcher {
 public:
  AutoDictKeyboardWatcher(platform::os::InputPort& input, std::shared_ptr<std::atomic<bool>> enabled,
                          std::shared_ptr<HookThreadSignals> signals, std::thread thread);
  ~AutoDictKeyboardWatcher();  // stop()
  AutoDictKeyboardWatcher(const AutoDictKeyboardWatcher&) = delete;
  AutoDictKeyboardWatcher& operator=(const AutoDictKeyboardWatcher&) = delete;

  void set_enabled(bool enabled) { enabled_->store(enabled); }
  bool enabled() const { return enabled_->load(); }
  platform::os::ThreadId thread_id() const { return signals_->thread_id.load(); }
  // Posts WM_QUIT to the watcher thread and joins it; later calls do nothing.
  void stop();

 private:
  platform::os::InputPort& input_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  std::shared_ptr<HookThreadSignals> signals_;
  std::thread thread_;
};

// Starts the thread "auto-dict-kbd" and returns once it runs its message loop (or has ended
// because the hook could not be installed); the error is "[auto_dict_kbd] 线程启动失败: {}".
base::Result<std::unique_ptr<AutoDictKeyboardWatcher>> start_auto_dict_keyboard_watcher(
    EditWatcherPorts ports, model::runtime::RuntimeSender sender, bool enabled);

}  // namespace voxella::desktop
