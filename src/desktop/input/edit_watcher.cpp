#include "desktop/input/edit_watcher.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "core/assistant/sensitive_window.h"
#include "platform/os/os_result.h"
#include "desktop/delivery/focus.h"
#include "desktop/input/hook_thread.h"

namespace voxella::desktop {
namespace {

namespace user = model::runtime::user;

constexpr std::string_view kStartedLine = "[auto_dict_kbd] 钩子线程已启动 enabled={}";
constexpr std::string_view kSpawnFailedText = "[auto_dict_kbd] 线程启动失败: {}";
constexpr std::string_view kInstallFailedLine = "[auto_dict_kbd] WH_KEYBOARD_LL 安装失败: {}";
constexpr std::string_view kInstalledLine = "[auto_dict_kbd] WH_KEYBOARD_LL 钩子已安装";
constexpr std::string_view kUninstalledLine = "[auto_dict_kbd] 钩子已卸载，线程退出";

constexpr std::uint32_t kVkV = 0x56;
constexpr std::uint32_t kVkHelp = 0x2F;
constexpr std::uint32_t kVkSleep = 0x5F;  // 0x5B-0x5F: the Windows keys, Applications, Sleep
constexpr std::uint32_t kVkImeFirst = 0x15;  // the input-method keys and Esc, up to 0x1F
constexpr std::uint32_t kVkImeLast = 0x1F;
constexpr std::uint32_t kVkNumLock = 0x90;

bool in(std::uint32_t vk, std::uint32_t first, std::uint32_t last) { return vk >= first && vk <= last; }

// Shift, Ctrl, Alt, the Windows keys and their left and right forms.
bool is_modifier(std::uint32_t vk) {
  return in(vk, platform::os::kVkShift, platform::os::kVkMenu) || vk == platform::os::kVkLWin || vk == platform::os::kVkRWin ||
         in(vk, platform::os::kVkLShift, platform::os::kVkRMenu);
}

// Keys that neither edit nor send, whatever Ctrl does.
bool is_ignored_key(std::uint32_t vk) {
  return in(vk, platform::os::kVkShift, platform::os::kVkMenu) || vk == platform::os::kVkCapital || in(vk, kVkImeFirst, kVkImeLast) ||
         in(vk, platform::os::kVkPrior, platform::os::kVkInsert) || vk == kVkHelp || in(vk, platform::os::kVkLWin, kVkSleep) ||
         in(vk, platform::os::kVkF1, platform::os::kVkF24) || in(vk, kVkNumLock, platform::os::kVkRMenu);
}

bool key_down(platform::os::InputPort& input, int vk) { return (input.get_async_key_state(vk) & platform::os::kKeyStateDown) != 0; }

}  // namespace

EditKeyKind classify_edit_key(std::uint32_t vk, bool ctrl) {
  if (vk == platform::os::kVkBack || vk == platform::os::kVkDelete) return EditKeyKind::Delete;
  if (vk == platform::os::kVkReturn) return ctrl ? EditKeyKind::CtrlEnter : EditKeyKind::Enter;
  if (vk == kVkV) return ctrl ? EditKeyKind::Paste : EditKeyKind::Typing;
  if (is_ignored_key(vk)) return EditKeyKind::Ignored;
  return ctrl ? EditKeyKind::Ignored : EditKeyKind::Typing;
}

bool is_program_key_event(const platform::os::KbdLlHookStruct& event) {
  if (event.extra_info == platform::os::kInjectorMarker) return true;
  return event.extra_info == platform::os::kTriggerMarker && event.vk_code == platform::os::kVkNoName;
}

EditWatcherState::EditWatcherState(EditWatcherPorts ports, std::shared_ptr<std::atomic<bool>> enabled,
                                   model::runtime::RuntimeSender sender)
    : ports_(ports), enabled_(std::move(enabled)), sender_(std::move(sender)) {}

EditWatcherState::~EditWatcherState() { uninstall(); }

bool EditWatcherState::install() {
  hook_ = install_keyboard_hook(
      ports_.input,
      [this](int code, platform::os::WParam message, const platform::os::KbdLlHookStruct& event) { return hook_proc(code, message, event); },
      kInstallFailedLine, kInstalledLine);
  return hook_ != 0;
}

void EditWatcherState::uninstall() { remove_hook(ports_.input, hook_); }

platform::os::LResult EditWatcherState::hook_proc(int code, platform::os::WParam message, const platform::os::KbdLlHookStruct& event) noexcept {
  try {
    if (code >= 0) look_at(message, event);
  } catch (...) {
    // Nothing may unwind into the OS; the key goes on as if the watcher were not there.
  }
  return ports_.input.call_next_hook_ex(hook_, code, message, 0);
}

void EditWatcherState::look_at(platform::os::WParam message, const platform::os::KbdLlHookStruct& event) {
  if (!is_key_down(message) || is_program_key_event(event) || is_modifier(event.vk_code)) return;
  if (modifier_held()) return;
  const EditKeyKind kind = classify_edit_key(event.vk_code, key_down(ports_.input, platform::os::kVkControl));
  if (kind == EditKeyKind::Ignored) return;
  if (kind == EditKeyKind::Typing && !typing_passes()) return;
  forward(kind);
}

bool EditWatcherState::modifier_held() {
  return key_down(ports_.input, platform::os::kVkMenu) || key_down(ports_.input, platform::os::kVkLWin) ||
         key_down(ports_.input, platform::os::kVkRWin);
}

bool EditWatcherState::typing_passes() {
  const base::Clock::time_point now = base::Clock::now();
  if (last_typing_ && std::chrono::floor<std::chrono::milliseconds>(now - *last_typing_) < kTypingThrottle) {
    return false;
  }
  last_typing_ = now;  // kept even when the send below drops the command
  return true;
}

void EditWatcherState::forward(EditKeyKind kind) {
  if (!enabled_->load(std::memory_order_relaxed)) return;
  model::FocusSnapshot focus = capture_focus_snapshot(ports_.windows);
  if (core::is_sensitive_window(focus)) return;
  if (kind == EditKeyKind::Enter || kind == EditKeyKind::CtrlEnter) {
    (void)model::runtime::send_watcher_without_waiting(
        sender_, user::AutoDictSendIntent{kind == EditKeyKind::CtrlEnter, std::move(focus)});
  } else {
    (void)model::runtime::send_watcher_without_waiting(sender_, user::AutoDictEditMutation{kind, std::move(focus)});
  }
}

// ---------------------------------------------------------------- the thread and its handle

AutoDictKeyboardWatcher::AutoDictKeyboardWatcher(platform::os::InputPort& input, std::shared_ptr<std::atomic<bool>> enabled,
                                                 std::shared_ptr<HookThreadSignals> signals, std::thread thread)
    : input_(input), enabled_(std::move(enabled)), signals_(std::move(signals)), thread_(std::move(thread)) {}

AutoDictKeyboardWatcher::~AutoDictKeyboardWatcher() { stop(); }

void AutoDictKeyboardWatcher::stop() {
  if (!thread_.joinable()) return;
  (void)input_.post_thread_message(signals_->thread_id.load(), platform::os::kWmQuit, 0, 0);
  thread_.join();
}

base::Result<std::unique_ptr<AutoDictKeyboardWatcher>> start_auto_dict_keyboard_watcher(
    EditWatcherPorts ports, model::runtime::RuntimeSender sender, bool enabled) {
  auto flag = std::make_shared<std::atomic<bool>>(enabled);
  auto signals = std::make_shared<HookThreadSignals>();
  auto thread = spawn_hook_thread(
      kEditWatcherThreadName, *signals, kSpawnFailedText, [ports, flag, signals, sender = std::move(sender)]() mutable {
        // Windows calls a low-level hook only while its thread pumps messages; they are not read.
        run_hook_thread(
            ports.input, *signals, "[auto_dict_kbd]", kUninstalledLine,
            [&] { return EditWatcherState(ports, flag, std::move(sender)); }, [](EditWatcherState&, const platform::os::Msg&) {});
      });
  if (!thread) return base::Err(thread.error());
  base::log_linef_realtime(kStartedLine, enabled);
  return std::make_unique<AutoDictKeyboardWatcher>(ports.input, std::move(flag), std::move(signals),
                                                   std::move(*thread));
}

}  // namespace voxella::desktop
