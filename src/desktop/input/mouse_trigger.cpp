/*
 * Runs a low-level mouse hook on its own thread and turns button edges into runtime commands. Each
 * event goes from hook_proc to handle, which passes on what it does not use and sends the rest to
 * the middle-button, dictation or send-action path; a nonzero result swallows the button.
 * Dictation edges are decided from two sources: the runtime's capture flag and the local started_
 * and speak_active_ pair, which only the hook thread touches. The MouseTrigger handle writes
 * atomic cells that the hook reads at its next button event, and owns the thread until stop()
 * joins it.
 */
#include "desktop/input/mouse_trigger.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "desktop/delivery/focus.h"
#include "desktop/input/trigger_event.h"
#include "platform/os/os_result.h"

namespace voxella::desktop {
namespace {

using model::MouseMiddleRole;
using model::VoiceTriggerMode;
using model::runtime::CaptureRole;
using model::runtime::CaptureState;
namespace user = model::runtime::user;

// These formats go through fmt::runtime, so the compiler does not check them: the number and order
// of the {} must be matched by hand with the arguments at the call. Here enabled comes first, then
// the middle role.
constexpr std::string_view kMouseStartedLine = "[mouse_trigger] 鼠标钩子线程已启动 enabled={} middle_role={}";
constexpr std::string_view kMouseSpawnFailedText = "[mouse_trigger] 线程启动失败: {}";
constexpr std::string_view kDisabledLine = "[mouse_trigger] 以禁用模式运行（无鼠标钩子）";
constexpr std::string_view kMouseInstallFailedLine = "[mouse_trigger] WH_MOUSE_LL 安装失败: {}";
constexpr std::string_view kMouseInstalledLine = "[mouse_trigger] WH_MOUSE_LL 钩子已安装";
constexpr std::string_view kMouseUninstalledLine = "[mouse_trigger] 钩子已卸载，线程退出";
constexpr std::string_view kMouseSuspendedLine = "[mouse_trigger] 已挂起";
constexpr std::string_view kMouseResumedLine = "[mouse_trigger] 已恢复";
constexpr std::string_view kEnabledLine = "[mouse_trigger] enabled={}";
constexpr std::string_view kMiddleRoleLine = "[mouse_trigger] middle_role={}";
constexpr std::string_view kMouseStartDroppedLine = "[mouse_trigger] ⚠ RoleCaptureStart try_send 失败（channel 满/关）";
constexpr std::string_view kMouseStopDroppedLine = "[mouse_trigger] ⚠ RoleCaptureStop try_send 失败（channel 满/关）";

// The values must agree with the middle_role cell, whose initial 0 has to read as Gesture.
constexpr std::uint8_t kGestureByte = 0;
constexpr std::uint8_t kDictationByte = 1;

std::uint8_t role_byte(MouseMiddleRole role) {
  return role == MouseMiddleRole::Dictation ? kDictationByte : kGestureByte;
}
// Every byte other than 1 reads as Gesture, so there is no invalid cell value to handle.
MouseMiddleRole role_of(std::uint8_t byte) {
  return byte == kDictationByte ? MouseMiddleRole::Dictation : MouseMiddleRole::Gesture;
}

// Left and right buttons, the wheel and plain moves all fail this test and go straight to the next
// hook.
bool is_button_message(platform::os::WParam message) {
  return message == platform::os::kWmMButtonDown || message == platform::os::kWmMButtonUp ||
         message == platform::os::kWmXButtonDown || message == platform::os::kWmXButtonUp;
}

}  // namespace

// ---------------------------------------------------------------- the hook thread's state

MouseTriggerState::MouseTriggerState(MouseTriggerPorts ports, std::shared_ptr<MouseTriggerCells> cells,
                                     model::runtime::RuntimeSender sender, SendActionAvailable send_available,
                                     model::runtime::CaptureStateFlag flag)
    : ports_(ports),
      cells_(std::move(cells)),
      sender_(std::move(sender)),
      send_available_(std::move(send_available)),
      flag_(std::move(flag)),
      mode_(mode_of(cells_->mode.load())) {}

// The installed callback holds `this`, so the hook has to be removed before the object goes away.
MouseTriggerState::~MouseTriggerState() { uninstall(); }

bool MouseTriggerState::install() {
  auto hook = ports_.input.set_mouse_hook(
      [this](int code, platform::os::WParam message, const platform::os::MsllHookStruct& event) {
        return hook_proc(code, message, event);
      });
  if (!hook) {
    base::log_linef_realtime(fmt::runtime(kMouseInstallFailedLine), platform::os::system_error_text(hook.error()));
    return false;
  }
  hook_ = *hook;
  base::log_line_realtime(kMouseInstalledLine);
  return true;
}

void MouseTriggerState::uninstall() {
  // A zero handle means no hook is installed, which makes a second call, or one after a failed
  // install, do nothing.
  if (hook_ == 0) return;
  (void)ports_.input.unhook_windows_hook_ex(hook_);
  hook_ = 0;
}

platform::os::LResult MouseTriggerState::pass(int code, platform::os::WParam message) {
  return ports_.input.call_next_hook_ex(hook_, code, message, 0);
}

platform::os::LResult MouseTriggerState::hook_proc(int code, platform::os::WParam message,
                                                   const platform::os::MsllHookStruct& event) noexcept {
  // The function is noexcept, so an exception that got past this block would end the whole
  // process.
  try {
    return handle(code, message, event);
  } catch (...) {
    // Nothing may unwind into the OS; the event goes on as if the trigger were not there.
    return ports_.input.call_next_hook_ex(hook_, code, message, 0);
  }
}

// Windows requires a negative code to be handed on unprocessed. For the others, returning nonzero
// keeps the button from the application.
platform::os::LResult MouseTriggerState::handle(int code, platform::os::WParam message,
                                                const platform::os::MsllHookStruct& event) {
  // Moves arrive at up to 1000 per second: they leave before any state is read.
  if (code < 0 || !is_button_message(message)) return pass(code, message);
  const bool down = message == platform::os::kWmMButtonDown || message == platform::os::kWmXButtonDown;
  const bool middle = message == platform::os::kWmMButtonDown || message == platform::os::kWmMButtonUp;
  // Relaxed loads are enough because each cell is a value on its own and publishes no other data.
  if (cells_->suspended.load(std::memory_order_relaxed) || !cells_->enabled.load(std::memory_order_relaxed)) {
    // This press reaches the application, so the mark is cleared: if the trigger is enabled again
    // before the release, the release passes too.
    if (middle && down) middle_swallowed_ = false;
    return pass(code, message);
  }
  if (middle) {
    const platform::os::LResult swallowed = middle_button(down);
    return swallowed != 0 ? swallowed : pass(code, message);
  }
  // For side-button messages the high word of mouse_data holds the button number: 0x00010000 >> 16
  // gives 1, the first side button.
  const auto button = static_cast<std::uint16_t>(event.mouse_data >> 16);
  if (button == platform::os::kXButton1) {
    // Both edges are swallowed whatever becomes of the command, even while the runtime is busy.
    send_mouse_role_capture(down ? Edge::Down : Edge::Up);
    return 1;
  }
  if (button == platform::os::kXButton2 && down) {
    const platform::os::LResult swallowed = send_button_down();
    return swallowed != 0 ? swallowed : pass(code, message);
  }
  return pass(code, message);
}

platform::os::LResult MouseTriggerState::middle_button(bool down) {
  if (!down && !middle_swallowed_) return 0;  // its press reached the application: so does this
  // In this role the press is swallowed even when no capture starts, so its release must be marked
  // for swallowing as well.
  if (role_of(cells_->middle_role.load(std::memory_order_relaxed)) == MouseMiddleRole::Dictation) {
    send_mouse_role_capture(down ? Edge::Down : Edge::Up);
    middle_swallowed_ = down;
    return 1;
  }
  auto command =
      trigger_event_to_command(TriggerSource::Mouse, down ? TriggerEvent::ThirdKeyDown : TriggerEvent::ThirdKeyUp);
  // Without a command the && stops before the dereference, and sent is false just as for a full or
  // closed channel.
  const bool sent = command && model::runtime::send_quietly(sender_, std::move(*command)) == base::TrySendStatus::Sent;
  // A press whose command was not sent goes to the application, and the false mark lets its
  // release follow.
  if (down) {
    middle_swallowed_ = sent;
    return sent ? 1 : 0;
  }
  // The press was swallowed, so the release is too, even when its command is dropped.
  middle_swallowed_ = false;
  return 1;
}

platform::os::LResult MouseTriggerState::send_button_down() {
  const model::FocusSnapshot front = capture_focus_snapshot(ports_.windows);
  // An empty std::function would throw when called, so it is tested first and counts as "not
  // available".
  if (!send_available_ || !send_available_(front)) return 0;
  auto command = trigger_event_to_command(TriggerSource::Mouse, TriggerEvent::SendShortPress);
  if (!command) return 0;
  return model::runtime::send_quietly(sender_, std::move(*command)) == base::TrySendStatus::Sent ? 1 : 0;
}

void MouseTriggerState::send_mouse_role_capture(Edge edge) {
  const bool is_down = edge == Edge::Down;
  const VoiceTriggerMode mode = mode_of(cells_->mode.load(std::memory_order_relaxed));
  // A mode change takes effect here, at the next dictation edge, and forgets the local capture
  // without sending a stop. Example: Hold becomes Toggle while the button is down and recording;
  // the release finds speak_active_ false and does nothing, and the next press stops the
  // recording.
  if (mode != mode_) {
    mode_ = mode;
    clear_role_capture();
  }
  switch (flag_.load()) {
    case CaptureState::NoTask:
      // Flags left from a capture that ended without this trigger would make a Toggle press stop
      // instead of start, so a press clears them. A release must not: in Hold mode it still has to
      // send its stop if the flag reads NoTask.
      if (is_down && (speak_active_ || started_)) clear_role_capture();
      break;
    case CaptureState::Recording:
      if (!speak_active_) {
        // Another trigger started this recording: a press here ends it.
        if (is_down) stop_capture();
        // The release of that press leaves here too, so it cannot act on a recording that is still
        // ending.
        return;
      }
      break;
    case CaptureState::Busy:
      // Forgetting the capture also means that a Hold release arriving later sends no stop.
      clear_role_capture();
      // A dropped hint only loses a nudge to the busy window: no line.
      if (is_down) (void)model::runtime::send_quietly(sender_, user::RoleCaptureBusyHint{});
      return;
  }
  if (mode_ == VoiceTriggerMode::Toggle) {
    if (!is_down) return;
    // Releases were dropped above, so only presses alternate between start and stop.
    if (started_)
      stop_capture();
    else
      start_capture();
  } else if (is_down && !started_) {
    // Side button 1 and a Dictation middle button share started_. During a recording a second
    // button's press therefore starts nothing, and the first release of either one stops it.
    start_capture();
  } else if (!is_down && started_) {
    stop_capture();
  }
}

void MouseTriggerState::start_capture() {
  // The flags are set even when the start is dropped; the next press that finds NoTask clears them
  // and tries again.
  started_ = true;
  speak_active_ = true;
  if (model::runtime::send_quietly(sender_, user::RoleCaptureStart{CaptureRole::Speak}) != base::TrySendStatus::Sent)
    base::log_line_realtime(kMouseStartDroppedLine);
}

void MouseTriggerState::stop_capture() {
  // Cleared before sending, so a dropped stop can be repeated: while the flag still reads
  // Recording, the next press takes the branch for foreign recordings and sends another stop.
  clear_role_capture();
  if (model::runtime::send_quietly(sender_, user::RoleCaptureStop{}) != base::TrySendStatus::Sent)
    base::log_line_realtime(kMouseStopDroppedLine);
}

void MouseTriggerState::clear_role_capture() {
  started_ = false;
  speak_active_ = false;
}

// ---------------------------------------------------------------- the thread and its handle

MouseTrigger::MouseTrigger(platform::os::InputPort& input, std::shared_ptr<MouseTriggerCells> cells, std::thread thread)
    : input_(input), cells_(std::move(cells)), thread_(std::move(thread)) {}

MouseTrigger::~MouseTrigger() { stop(); }

void MouseTrigger::set_enabled(bool enabled) {
  cells_->enabled.store(enabled);
  base::log_linef(fmt::runtime(kEnabledLine), enabled);
}

// The hook thread keeps its own copy in mode_ and compares it with this cell at each dictation
// edge.
void MouseTrigger::set_mode(model::VoiceTriggerMode mode) { cells_->mode.store(mode_byte(mode)); }

void MouseTrigger::set_middle_role(model::MouseMiddleRole role) {
  cells_->middle_role.store(role_byte(role));
  base::log_linef(fmt::runtime(kMiddleRoleLine), model::debug_name(role));
}

void MouseTrigger::set_suspended(bool suspended) {
  cells_->suspended.store(suspended);
  base::log_line(suspended ? kMouseSuspendedLine : kMouseResumedLine);
}

model::MouseMiddleRole MouseTrigger::middle_role() const { return role_of(cells_->middle_role.load()); }

void MouseTrigger::stop() {
  // Must not be called on the hook thread, which would then wait for itself. A thread that ended
  // early because its hook failed is still joinable and is joined below.
  if (!thread_.joinable()) return;
  (void)input_.post_thread_message(cells_->thread_id.load(), platform::os::kWmQuit, 0, 0);
  thread_.join();
}

base::Result<std::unique_ptr<MouseTrigger>> start_mouse_trigger(
    MouseTriggerPorts ports, model::runtime::RuntimeSender sender, SendActionAvailable send_available, bool enabled,
    model::VoiceTriggerMode mode, model::MouseMiddleRole middle_role, model::runtime::CaptureStateFlag flag) {
  auto cells = std::make_shared<MouseTriggerCells>();
  // The cells are filled before the thread exists, because the state's constructor reads the mode
  // and the first event may read the rest.
  cells->enabled.store(enabled);
  cells->mode.store(mode_byte(mode));
  cells->middle_role.store(role_byte(middle_role));
  auto thread = spawn_hook_thread(kMouseTriggerThreadName, *cells, kMouseSpawnFailedText,
                                  [ports, cells, sender = std::move(sender), send_available = std::move(send_available),
                                   flag = std::move(flag)]() mutable {
                                    run_hook_thread(
                                        ports.input, *cells, "[mouse_trigger]", kMouseUninstalledLine,
                                        [&] {
                                          // Returned as a temporary, so the state, which cannot be
                                          // copied or moved, is built in place on the hook thread.
                                          // The captures are moved out, so this factory can run
                                          // only once.
                                          return MouseTriggerState(ports, cells, std::move(sender),
                                                                   std::move(send_available), std::move(flag));
                                        },
                                        // Nothing is dispatched: the loop only keeps the hook called.
                                        [](MouseTriggerState&, const platform::os::Msg&) {});
                                  });
  if (!thread) return base::Err(thread.error());
  base::log_linef(fmt::runtime(kMouseStartedLine), enabled, model::debug_name(middle_role));
  // The handle keeps a reference to the input port, which must outlive it.
  return std::make_unique<MouseTrigger>(ports.input, std::move(cells), std::move(*thread));
}

std::unique_ptr<MouseTrigger> run_mouse_trigger_disabled(platform::os::InputPort& input) {
  base::log_line(kDisabledLine);
  auto cells = std::make_shared<MouseTriggerCells>();
  cells->suspended.store(true);
  cells->enabled.store(false);
  cells->mode.store(mode_byte(VoiceTriggerMode::Toggle));
  cells->middle_role.store(role_byte(MouseMiddleRole::Gesture));
  // An empty std::thread is not joinable, so stop() and the destructor return at once.
  return std::make_unique<MouseTrigger>(input, std::move(cells), std::thread{});
}

}  // namespace voxella::desktop
