/*
 * Registers the send and undo shortcuts with the facility and turns their press and release events
 * into runtime commands or a long-press action. Registration parses and compares the bindings,
 * clears the old shortcuts, then registers a handler that carries its own copy of the parsed keys.
 * The handler and the long-press timers work on a shared state block, where a gesture value and a
 * generation counter decide whether a press ends as short or long. Bindings and the suspension
 * flag stay in the manager and change under the registration lock.
 */
#include "desktop/input/hotkey_manager.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "desktop/input/trigger_event.h"

namespace voxella::desktop {
namespace {

using model::HotkeyBindings;
using model::SendLongPressAction;

constexpr std::string_view kParseFailedText = "{}快捷键解析失败: {}";
constexpr std::string_view kMainSendConflictText = "主键与发送键 {} 冲突";
constexpr std::string_view kMainUndoConflictText = "主键与撤销键 {} 冲突";
constexpr std::string_view kSendUndoConflictText = "发送键与撤销键 {} 冲突";
constexpr std::string_view kUnregisterFailedText = "[hotkey] 注销失败: {}";
constexpr std::string_view kRegisterFailedText = "[hotkey] 注册快捷键失败: {}";
constexpr std::string_view kRegisteredLine = "[hotkey] 已注册: {} (发送), {} (撤销)；主键已退役（改走键盘钩子 / 鼠标）";
constexpr std::string_view kStartupOkLine = "[hotkey] 初始注册成功: {}";
constexpr std::string_view kStoredFailedLine = "[hotkey] ⚠ 持久化热键注册失败 ({}): {}";
constexpr std::string_view kFellBackLine = "[hotkey] 已回退到默认热键: {}";
constexpr std::string_view kDefaultsFailedLine = "[hotkey] ⚠ 默认热键也注册失败: {}";
constexpr std::string_view kAllFailedText = "热键注册全部失败: {}";
constexpr std::string_view kUpdatedLine = "[hotkey] {}已更新: {} → {}";
constexpr std::string_view kNewFailedLine = "[hotkey] 新热键注册失败: {}, 尝试恢复旧热键";
constexpr std::string_view kRestoredText = "热键注册失败: {}（{}已恢复为 {}）";
constexpr std::string_view kRestoreFailedLine = "[hotkey] ⚠ 严重：旧热键恢复也失败: {}";
constexpr std::string_view kFatalText = "严重错误：热键注册失败({}) 且恢复旧热键也失败({})，请重启应用";
constexpr std::string_view kSuspendedLine = "[hotkey] 所有热键已挂起";
constexpr std::string_view kSuspendFailedText = "[hotkey] unregister_all 失败: {}";
constexpr std::string_view kResumedLine = "[hotkey] 热键已恢复: {}";
constexpr std::string_view kActionLine = "[hotkey] send_long_press_action = {}";
constexpr std::string_view kHandlerSendFailedLine = "[hotkey] 命令发送失败: {}";
constexpr std::string_view kGestureSendFailedLine = "[hotkey] command send failed: {}";
constexpr std::string_view kLongPressLine = "[trigger] {} {} -> {}";
constexpr std::string_view kOpenPanelLabel = "open_code_review_panel";
constexpr std::string_view kEmitFailedLine = "[hotkey] switch_to_tasks_tab emit failed: {}";
constexpr std::string_view kGestureLockLine = "[hotkey] send gesture lock failed: {}";
constexpr std::string_view kReleaseLockLine = "[hotkey] send gesture release lock failed: {}";
constexpr std::string_view kTimerLockLine = "[hotkey] send gesture timer lock failed: {}";
constexpr std::string_view kActionLockLine = "[hotkey] send long press action lock failed: {}";

using Shared = HotkeyManager::Shared;

// Gives a reference into the passed bindings, so one function serves both reading and overwriting
// a slot; a caller that needs the old text must copy it before assigning.
std::string& slot_of(HotkeyBindings& bindings, HotkeySlot slot) {
  switch (slot) {
    case HotkeySlot::Main:
      return bindings.main;
    case HotkeySlot::Send:
      return bindings.send;
    default:
      return bindings.undo;
  }
}

std::string_view channel_refusal(base::TrySendStatus status) {
  return status == base::TrySendStatus::Full ? "runtime channel full" : "runtime channel closed";
}

// Maps (Keyboard, event) and sends the command without waiting; a refusal is logged with `line`.
void dispatch(Shared& shared, TriggerEvent event, std::string_view failed_line) {
  auto command = trigger_event_to_command(TriggerSource::Keyboard, event);
  if (!command) return;
  const base::TrySendStatus status = model::runtime::send_quietly(shared.sender, std::move(*command));
  if (status != base::TrySendStatus::Sent) base::log_linef(fmt::runtime(failed_line), channel_refusal(status));
}

// Runs with the gesture lock still held by the timer, so a release arriving meanwhile waits and
// then finds Fired. The action is read here, when the timer fires, and not at the press.
void dispatch_long_press(Shared& shared) {
  auto action = shared.action.read();
  if (!action) {
    base::log_linef(fmt::runtime(kActionLockLine), action.error());
    return;
  }
  const bool open_panel = **action == SendLongPressAction::OpenCodeReviewPanel;
  base::log_linef(fmt::runtime(kLongPressLine), debug_name(TriggerSource::Keyboard),
                  debug_name(TriggerEvent::SendLongPress),
                  open_panel ? kOpenPanelLabel : trigger_action_label(TriggerEvent::SendLongPress));
  // The log line above is written for either action, but only the panel action emits an event, and
  // only when an emitter was given.
  if (!open_panel || !shared.emit) return;
  if (auto emitted = shared.emit(kSwitchToTasksTabEvent, base::json::Value(base::json::Object{})); !emitted)
    base::log_linef(fmt::runtime(kEmitFailedLine), emitted.error());
}

// Counts from the press, not from when the runtime first runs the task.
boost::asio::awaitable<void> run_send_long_press_timer(std::shared_ptr<Shared> shared, std::uint64_t generation,
                                                       base::Clock::time_point deadline) {
  co_await base::sleep_until(deadline);
  // A different number means that a release, a newer press or a change of the action came after
  // the press that started this timer.
  if (shared->generation.load() != generation) co_return;
  auto gesture = shared->gesture.lock();
  if (!gesture) {
    base::log_linef(fmt::runtime(kTimerLockLine), gesture.error());
    co_return;
  }
  // Checked again under the lock, because a release can finish between the generation check and
  // this point; it leaves Idle, and firing then would add a long press to a short press already
  // sent.
  if (**gesture != SendGesture::Pending) co_return;
  **gesture = SendGesture::Fired;
  dispatch_long_press(*shared);
}

// A press moves Idle to Pending, the timer moves Pending to Fired, and a release returns to Idle,
// sending the short press only from Pending. With the 650 ms delay, a release after 400 ms sends
// the short press, while one after 700 ms, with the timer already fired, sends nothing more.
void handle_send_key_gesture(const std::shared_ptr<Shared>& shared, ShortcutState state) {
  if (state == ShortcutState::Pressed) {
    auto gesture = shared->gesture.lock();
    if (!gesture) {
      base::log_linef(fmt::runtime(kGestureLockLine), gesture.error());
      return;
    }
    if (**gesture != SendGesture::Idle) return;  // key repeat or a second press
    **gesture = SendGesture::Pending;
    // fetch_add gives the value before the addition, so 1 is added to get this press's own number.
    // From 4 the counter goes to 5 and the timer carries 5; the release makes it 6, and the timer
    // sees the mismatch and ends.
    const std::uint64_t generation = shared->generation.fetch_add(1) + 1;
    // Without a spawner no timer starts, so the gesture stays Pending and the release sends the
    // short press however long the key was held.
    if (shared->spawn) shared->spawn(run_send_long_press_timer(shared, generation, base::Clock::now() + kSendLongPressDelay));
    return;
  }
  // Raised before the lock is taken, so the timer of this press is void even if locking fails.
  shared->generation.fetch_add(1);
  auto gesture = shared->gesture.lock();
  if (!gesture) {
    base::log_linef(fmt::runtime(kReleaseLockLine), gesture.error());
    return;
  }
  // Fired means the long press has already acted. Idle means no press is being tracked, for
  // example after the action was changed while the key was down. Neither sends a command.
  if (**gesture == SendGesture::Pending) dispatch(*shared, TriggerEvent::SendShortPress, kGestureSendFailedLine);
  **gesture = SendGesture::Idle;
}

void handle_global_shortcut_event(const std::shared_ptr<Shared>& shared, const SendAndUndo& parsed,
                                  const Shortcut& shortcut, ShortcutState state) {
  if (shortcut == parsed.send) {
    // The action is copied out and its lock dropped before the gesture lock is taken. The timer
    // path takes the gesture lock first and the action lock second, so holding both here in the
    // opposite order could deadlock.
    SendLongPressAction current = SendLongPressAction::Disabled;
    {
      auto action = shared->action.read();
      if (!action) {
        base::log_linef(fmt::runtime(kActionLockLine), action.error());
        return;
      }
      current = **action;
    }
    if (current != SendLongPressAction::Disabled) {
      handle_send_key_gesture(shared, state);
    } else if (state == ShortcutState::Pressed) {
      // With the long press disabled there is nothing to wait for, so the command goes out on the
      // press and the release is ignored.
      dispatch(*shared, TriggerEvent::SendShortPress, kHandlerSendFailedLine);
    }
    return;
  }
  if (shortcut == parsed.undo) {
    // Undo reports both edges, unlike send, so the receiver learns when the key goes up.
    dispatch(*shared, state == ShortcutState::Pressed ? TriggerEvent::ThirdKeyDown : TriggerEvent::ThirdKeyUp,
             kHandlerSendFailedLine);
  }
}

}  // namespace

HotkeyBindings default_hotkey_bindings() { return {"ctrl+shift+space", "ctrl+shift+enter", "ctrl+shift+z"}; }

std::string_view hotkey_label(HotkeySlot slot) {
  switch (slot) {
    case HotkeySlot::Main:
      return "主键";
    case HotkeySlot::Send:
      return "发送键";
    default:
      return "撤销键";
  }
}

// All three texts must parse before the comparisons start, main included, although main is never
// registered. Comparing the parsed modifiers and key rather than the texts also catches two
// spellings of one shortcut.
base::Result<SendAndUndo> parse_and_check_hotkeys(const GlobalShortcutFacility& facility,
                                                  const HotkeyBindings& bindings) {
  const std::pair<HotkeySlot, const std::string*> order[] = {
      {HotkeySlot::Main, &bindings.main}, {HotkeySlot::Send, &bindings.send}, {HotkeySlot::Undo, &bindings.undo}};
  // Filled in the order of the array above, so index 0 is main, 1 is send and 2 is undo.
  std::vector<Shortcut> parsed;
  for (const auto& [slot, text] : order) {
    auto shortcut = facility.parse(*text);
    if (!shortcut) return base::Errf(kParseFailedText, hotkey_label(slot), shortcut.error());
    parsed.push_back(*shortcut);
  }
  if (parsed[0] == parsed[1]) return base::Errf(kMainSendConflictText, bindings.main);
  if (parsed[0] == parsed[2]) return base::Errf(kMainUndoConflictText, bindings.main);
  if (parsed[1] == parsed[2]) return base::Errf(kSendUndoConflictText, bindings.send);
  return SendAndUndo{parsed[1], parsed[2]};
}

// The shared block is held by shared_ptr because the registered handler and sleeping timers keep
// using it and may outlive the manager. The facility is kept by reference and must outlive it.
HotkeyManager::HotkeyManager(GlobalShortcutFacility& facility, model::runtime::RuntimeSender sender, EmitToPages emit,
                             TaskSpawner spawn)
    : facility_(facility),
      shared_(std::make_shared<Shared>(std::move(sender), std::move(emit), std::move(spawn))),
      current_(default_hotkey_bindings()) {}

// The caller holds registration_ and updates current_ and suspended_ itself. Bindings are checked
// before anything is unregistered, so a bad text or a conflict leaves the present shortcuts
// working; a failure after the clearing leaves none registered.
base::Result<void> HotkeyManager::register_send_and_undo(const HotkeyBindings& bindings) {
  auto parsed = parse_and_check_hotkeys(facility_, bindings);
  if (!parsed) return base::Err(parsed.error());
  if (auto cleared = facility_.unregister_all(); !cleared) return base::Errf(kUnregisterFailedText, cleared.error());
  const SendAndUndo keys = *parsed;
  // The handler captures the shared block and the keys by value, not the manager, so events are
  // compared with the keys of the registration they belong to.
  auto registered = facility_.register_shortcuts(
      {keys.send, keys.undo},
      [shared = shared_, keys](const Shortcut& shortcut, ShortcutState state) {
        handle_global_shortcut_event(shared, keys, shortcut, state);
      });
  if (!registered) return base::Errf(kRegisterFailedText, registered.error());
  base::log_linef(fmt::runtime(kRegisteredLine), bindings.send, bindings.undo);
  return base::Ok();
}

// current_ is written only after a successful registration, so it names the bindings in force. If
// the defaults fail too, it keeps its earlier value and the error returned is that of the
// defaults; the stored bindings' error is only logged.
base::Result<HotkeyBindings> HotkeyManager::register_startup_hotkeys(const HotkeyBindings& stored) {
  std::lock_guard lock(registration_);
  auto first = register_send_and_undo(stored);
  if (first) {
    *current_.write_ignoring_poison() = stored;
    base::log_linef(fmt::runtime(kStartupOkLine), model::debug_text(stored));
    return stored;
  }
  base::log_linef(fmt::runtime(kStoredFailedLine), model::debug_text(stored), first.error());
  const HotkeyBindings defaults = default_hotkey_bindings();
  auto fallback = register_send_and_undo(defaults);
  if (fallback) {
    *current_.write_ignoring_poison() = defaults;
    base::log_linef(fmt::runtime(kFellBackLine), model::debug_text(defaults));
    return defaults;
  }
  base::log_linef(fmt::runtime(kDefaultsFailedLine), fallback.error());
  return base::Errf(kAllFailedText, fallback.error());
}

// Parsing and the conflict check come first, so a rejected text changes neither the registration
// nor a suspension. After that a failed registration is rolled back to the old bindings, and the
// call still returns an error when the rollback succeeds, since the requested shortcut is not in
// force.
base::Result<std::string> HotkeyManager::update_hotkey(HotkeySlot slot, std::string_view text) {
  std::lock_guard lock(registration_);
  auto parsed = facility_.parse(text);
  if (!parsed) return base::Errf(kParseFailedText, hotkey_label(slot), parsed.error());
  const std::string canonical = facility_.canonical_text(*parsed);
  const HotkeyBindings old = current_bindings();
  HotkeyBindings candidate = old;
  const std::string old_text = slot_of(candidate, slot);
  slot_of(candidate, slot) = canonical;
  if (auto checked = parse_and_check_hotkeys(facility_, candidate); !checked) return base::Err(checked.error());

  // Every attempt below leaves the shortcuts registered (or none), so it ends a suspension.
  suspended_ = false;
  // Choosing the same shortcut again still registers, because a suspension may have removed it. If
  // undo is ctrl+shift+z and the user records ctrl+shift+z while suspended, returning early would
  // leave no shortcut active.
  if (candidate == old) {
    if (auto again = register_send_and_undo(old); !again) return base::Err(again.error());
    return canonical;
  }
  auto registered = register_send_and_undo(candidate);
  if (registered) {
    *current_.write_ignoring_poison() = candidate;
    base::log_linef(fmt::runtime(kUpdatedLine), hotkey_label(slot), old_text, canonical);
    return canonical;
  }
  base::log_linef(fmt::runtime(kNewFailedLine), registered.error());
  // current_ needs no repair here, as the candidate is stored only on success.
  if (auto restored = register_send_and_undo(old); !restored) {
    base::log_linef(fmt::runtime(kRestoreFailedLine), restored.error());
    return base::Errf(kFatalText, registered.error(), restored.error());
  }
  return base::Errf(kRestoredText, registered.error(), hotkey_label(slot), old_text);
}

std::string HotkeyManager::get_hotkey_string(HotkeySlot slot) {
  HotkeyBindings bindings = current_bindings();
  return slot_of(bindings, slot);
}

// Returns a copy taken under the lock of current_ alone, so methods already holding registration_
// can call it.
HotkeyBindings HotkeyManager::current_bindings() { return *current_.read_ignoring_poison(); }

// The flag is set only after the facility has cleared its shortcuts, so a failed call can be
// repeated; a call while already suspended succeeds without touching the facility.
base::Result<void> HotkeyManager::unregister_all_hotkeys() {
  std::lock_guard lock(registration_);
  if (suspended_) return base::Ok();
  if (auto cleared = facility_.unregister_all(); !cleared) return base::Errf(kSuspendFailedText, cleared.error());
  suspended_ = true;
  base::log_line(kSuspendedLine);
  return base::Ok();
}

// Acts only on a suspension still in force, so it does nothing after update_hotkey has ended one.
// When registering fails the flag stays set and a later call tries again.
base::Result<void> HotkeyManager::reregister_hotkeys() {
  std::lock_guard lock(registration_);
  if (!suspended_) return base::Ok();
  const HotkeyBindings bindings = current_bindings();
  if (auto registered = register_send_and_undo(bindings); !registered) return registered;
  suspended_ = false;
  base::log_linef(fmt::runtime(kResumedLine), model::debug_text(bindings));
  return base::Ok();
}

// The new action is stored first, then the running timer is voided and the gesture reset. If the
// send key is held during the change, its release finds Idle and sends no short press.
base::Result<void> HotkeyManager::set_send_long_press_action(SendLongPressAction action) {
  {
    auto cell = shared_->action.write();
    if (!cell) {
      base::log_linef(fmt::runtime(kActionLockLine), cell.error());
      return base::Errf(kActionLockLine, cell.error());
    }
    **cell = action;
  }
  shared_->generation.fetch_add(1);  // any pending long-press timer becomes void
  // The action is stored either way; a gesture that cannot be reset is the caller's answer.
  if (auto gesture = shared_->gesture.lock()) {
    **gesture = SendGesture::Idle;
  } else {
    base::log_linef(fmt::runtime(kGestureLockLine), gesture.error());
    return base::Errf(kGestureLockLine, gesture.error());
  }
  base::log_linef(fmt::runtime(kActionLine), model::debug_name(action));
  return base::Ok();
}

// Waits for a registration in progress. The mutex is not recursive, so code already holding
// registration_ must read suspended_ directly.
bool HotkeyManager::suspended() {
  std::lock_guard lock(registration_);
  return suspended_;
}

std::shared_ptr<HotkeyManager> init_hotkey_manager(GlobalShortcutFacility& facility,
                                                   model::runtime::RuntimeSender sender, EmitToPages emit,
                                                   TaskSpawner spawn) {
  return std::make_shared<HotkeyManager>(facility, std::move(sender), std::move(emit), std::move(spawn));
}

}  // namespace voxella::desktop
