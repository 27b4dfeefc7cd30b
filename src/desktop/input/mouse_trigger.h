#pragma once
// The mouse trigger: a system-wide low-level mouse hook on a thread of its own. Side button 1
// (and the middle button with the Dictation role) starts and stops a dictation with the hold and
// toggle rules of the keyboard trigger; the middle button with the Gesture role sends the
// third-key commands; side button 2 presses the send action while the runtime offers it for the
// window in front.
//
// The hook never waits for the runtime channel (a command that does not fit is dropped and its
// button passed on) and writes only through the real-time line sink. Other threads touch only
// the handle's atomic cells, which the hook reads at every button event.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "model/runtime/capture_state_flag.h"
#include "model/runtime/runtime_command.h"
#include "base/result.h"
#include "model/finished_task.h"
#include "model/preferences.h"
#include "platform/os/input_port.h"
#include "platform/os/window_port.h"
#include "desktop/input/hook_thread.h"
#include "desktop/input/trigger_thread.h"

namespace voxella::desktop {

inline constexpr std::string_view kMouseTriggerThreadName = "mouse-trigger";

// Whether the send action may act for the window in front (the runtime's post-insert check).
// Runs on the hook thread: it must not wait.
using SendActionAvailable = std::function<bool(const model::FocusSnapshot&)>;

struct MouseTriggerPorts {
  platform::os::InputPort& input;
  platform::os::WindowPort& windows;
};

// The cells shared between the handle and the hook thread.
struct MouseTriggerCells : HookThreadSignals {
  std::atomic<bool> suspended{false};
  std::atomic<bool> enabled{false};
  std::atomic<std::uint8_t> mode{0};         // VoiceTriggerMode: Hold 0, Toggle 1
  std::atomic<std::uint8_t> middle_role{0};  // MouseMiddleRole: Gesture 0, Dictation 1
};

// Everything the hook thread owns. Built and used on one thread; the hook captures `this`.
// Tests and benchmarks may drive one directly without the thread.
class MouseTriggerState {
 public:
  MouseTriggerState(MouseTriggerPorts ports, std::shared_ptr<MouseTriggerCells> cells,
                    model::runtime::RuntimeSender sender, SendActionAvailable send_available,
                    model::runtime::CaptureStateFlag flag);
  ~MouseTriggerState();
  MouseTriggerState(const MouseTriggerState&) = delete;
  MouseTriggerState& operator=(const MouseTriggerState&) = delete;

  // Installs the hook; false (after logging) when it cannot be installed.
  bool install();
  void uninstall();
  // The hook procedure; never throws into the OS.
  platform::os::LResult hook_proc(int code, platform::os::WParam message, const platform::os::MsllHookStruct& event) noexcept;

 private:
  enum class Edge : std::uint8_t { Down, Up };

  platform::os::LResult handle(int code, platform::os::WParam message, const platform::os::MsllHookStruct& event);
  platform::os::LResult pass(int code, platform::os::WParam message);
  platform::os::LResult middle_button(bool down);
  platform::os::LResult send_button_down();
  // Speak capture of side button 1 and of the middle button in the Dictation role.
  void send_mouse_role_capture(Edge edge);
  void start_capture();
  void stop_capture();
  void clear_role_capture();

  MouseTriggerPorts ports_;
  std::shared_ptr<MouseTriggerCells> cells_;
  model::runtime::RuntimeSender sender_;
  SendActionAvailable send_available_;
  model::runtime::CaptureStateFlag flag_;

  platform::os::Hhook hook_ = 0;
  model::VoiceTriggerMode mode_;
  bool started_ = false;
  bool speak_active_ = false;  // the only role this trigger captures
  // Whether the last middle press was swallowed: its release follows it, so the application
  // never sees an Up without its Down (or keeps a Down without its Up).
  bool middle_swallowed_ = false;
};

// The handle the application shell keeps. Setters may be called from any thread.
class MouseTrigger {
 public:
  MouseTrigger(platform::os::InputPort& input, std::shared_ptr<MouseTriggerCells> cells, std::thread thread);
  ~MouseTrigger();  // stop()
  MouseTrigger(const MouseTrigger&) = delete;
  MouseTrigger& operator=(const MouseTrigger&) = delete;

  void set_enabled(bool enabled);
  void set_mode(model::VoiceTriggerMode mode);
  void set_middle_role(model::MouseMiddleRole role);
  // While set, every button event passes untouched (the settings page records a shortcut).
  void set_suspended(bool suspended);

  bool enabled() const { return cells_->enabled.load(); }
  bool suspended() const { return cells_->suspended.load(); }
  model::VoiceTriggerMode mode() const { return mode_of(cells_->mode.load()); }
  model::MouseMiddleRole middle_role() const;
  platform::os::ThreadId thread_id() const { return cells_->thread_id.load(); }
  bool has_thread() const { return thread_.joinable(); }
  // The cells the hook reads; start-up hands the mode cell to the commands that change the mode.
  const std::shared_ptr<MouseTriggerCells>& cells() const { return cells_; }

  // Posts WM_QUIT to the hook thread and joins it; later calls, and the disabled handle, do nothing.
  void stop();

 private:
  platform::os::InputPort& input_;
  std::shared_ptr<MouseTriggerCells> cells_;
  std::thread thread_;
};

// Starts the hook thread "mouse-trigger". Returns once the thread runs its message loop (or has
// already ended because the hook could not be installed); the error is the spawn failure's text.
base::Result<std::unique_ptr<MouseTrigger>> start_mouse_trigger(MouseTriggerPorts ports,
                                                                model::runtime::RuntimeSender sender,
                                                                SendActionAvailable send_available, bool enabled,
                                                                model::VoiceTriggerMode mode,
                                                                model::MouseMiddleRole middle_role,
                                                                model::runtime::CaptureStateFlag flag);

// The handle used when the thread cannot be started: no hook, suspended, disabled, Toggle and
// Gesture, its cells still writable.
std::unique_ptr<MouseTrigger> run_mouse_trigger_disabled(platform::os::InputPort& input);

}  // namespace voxella::desktop
