/*
 * Turns system-wide key events into role capture start, stop, cancel and busy-hint messages. One
 * thread owns the low-level hook, the timers and all of KeyboardTriggerState; the handle
 * KeyboardInputTrigger reaches it through shared cells, which are read on key events and leader
 * ticks. The bindings choose one of two paths: a chord machine, or a right-side machine with a
 * leader timer. Both paths check the shared capture flag and finish in the same start, stop and
 * cancel methods. In hold mode a poll supplies a key release that never arrived. The cells must be
 * filled before the thread starts.
 */
#include "desktop/input/keyboard_trigger.h"

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "core/audio/process_instants.h"
#include "desktop/input/hook_thread.h"
#include "desktop/input/trigger_thread.h"
#include "model/input_binding_rules.h"
#include "platform/os/os_result.h"

namespace voxella::desktop {
namespace {

using model::BindingRole;
using model::KeyName;
using model::runtime::CaptureRole;
using model::runtime::CaptureState;
namespace user = model::runtime::user;

// ---- the trigger's lines ----
constexpr std::string_view kKeyboardSpawnFailedText = "[keyboard_input_trigger] 线程启动失败: {}";
// Texts with {} are handed over through fmt::runtime, so a placeholder that does not match its
// arguments is not caught at compile time. Keep each text in step with its call.
constexpr std::string_view kKeyboardInstallFailedLine = "[keyboard_input_trigger] WH_KEYBOARD_LL 安装失败: {}";
constexpr std::string_view kKeyboardInstalledLine = "[keyboard_input_trigger] (实验) WH_KEYBOARD_LL 触发钩子已安装";
constexpr std::string_view kKeyboardUninstalledLine = "[keyboard_input_trigger] 触发钩子已卸载，线程退出";
constexpr std::string_view kModeUpdateLine = "[keyboard_input_trigger] (实验) mode 热更 → {}";
constexpr std::string_view kPathSwitchedLine = "[keyboard_input_trigger] 键位监听路径已切换 → {}";
constexpr std::string_view kRightSidePathName = "兼容右侧";
constexpr std::string_view kGenericPathName = "通用组合";
constexpr std::string_view kSlotMapUpdatedLine = "[keyboard_input_trigger] (实验) 键位热更 slot_map 已更新";
constexpr std::string_view kRoleEdgeLine = "[keyboard_input_trigger] (实验) role={} edge={}";
constexpr std::string_view kGuardFailedLine = "[keyboard_input_trigger] ⚠ IME 防护注入 SendInput 返回 {}（期望 2）";
constexpr std::string_view kReplayFailedLine = "[keyboard_input_trigger] ⚠ 组合键重放 SendInput 返回 {}（期望 1）";
constexpr std::string_view kBusyHintLine = "[keyboard_input_trigger] (实验) → RoleCaptureBusyHint（忙窗按键）";
constexpr std::string_view kRightStopLine = "[keyboard_input_trigger] (实验) → RoleCaptureStop";
constexpr std::string_view kRightStartLine = "[keyboard_input_trigger] (实验) → RoleCaptureStart {}";
constexpr std::string_view kGenericStopLine = "[keyboard_input_trigger] → RoleCaptureStop";
constexpr std::string_view kGenericStartLine = "[keyboard_input_trigger] → RoleCaptureStart {}";
constexpr std::string_view kCancelLine = "[keyboard_input_trigger] → RoleCaptureCancel（普通/三键组合接管）";
constexpr std::string_view kStopDroppedLine = "[keyboard_input_trigger] ⚠ RoleCaptureStop try_send 失败";
constexpr std::string_view kStartDroppedLine = "[keyboard_input_trigger] ⚠ RoleCaptureStart try_send 失败";
constexpr std::string_view kCancelDroppedLine = "[keyboard_input_trigger] ⚠ RoleCaptureCancel try_send 失败";
constexpr std::string_view kReinstallFailedLine = "[keyboard_input_trigger] ⚠ 健康自检重装失败: {}（下个周期重试）";
constexpr std::string_view kReinstalledLine =
    "[keyboard_input_trigger] 健康自检：{}s 无回调，钩子已重装一次（本静默期不再重复）";
constexpr std::string_view kGenericStuckLine = "[keyboard_input_trigger] 通用组合 stuck 对账：会话键 up 未达，补喂收尾";
constexpr std::string_view kStuckKeyGoneLine = "[keyboard_input_trigger] stuck 对账：会话键已被键位热更移除，停表";
constexpr std::string_view kRightStuckLine =
    "[keyboard_input_trigger] stuck 对账：会话键物理已松但 up 未达（agent 卡聚焦/锁屏类），补喂 Up 收尾录音";

// ---- timing ----
constexpr std::uint32_t kHealthPeriodMs = 60000;
// Silence is only checked once per kHealthPeriodMs, so with both at 60000 ms a reinstall comes
// roughly 60 to 120 s after the last callback.
constexpr auto kHealthSilence = std::chrono::milliseconds{60000};
constexpr std::uint32_t kStuckPollMs = 250;
// A key that looks released still gets this long since its last seen press. With a 250 ms poll the
// ticks at 250 to 1000 ms are too early, and nominally the one at 1250 ms is the first that can
// act.
constexpr auto kStuckUnseenLimit = std::chrono::milliseconds{1200};

// The source of edges the leader tick and the stuck feed emit.
constexpr std::uint8_t kTimerSource = 5;
// The two slot sources tell a dedicated key from the bare right-hand modifiers. They decide
// whether a translate press needs the guard key and which keys the stuck poll watches.
constexpr std::uint8_t kTranslateSlotSource = static_cast<std::uint8_t>(TriggerKeyType::TranslateSlot);
constexpr std::uint8_t kAskSlotSource = static_cast<std::uint8_t>(TriggerKeyType::AskSlot);

// Codes the right-side path looks at.
constexpr std::uint32_t kVkNumpadFirst = 0x60;
constexpr std::uint32_t kVkNumpadLast = 0x6B;
constexpr std::uint32_t kVkSubtract = 0x6D;

std::string_view capture_role_debug_name(BindingRole role) {
  switch (role) {
    case BindingRole::Ask:
      return "Ask";
    case BindingRole::Translate:
      return "Translate";
    default:
      return "Speak";
  }
}

// A role other than Ask and Translate becomes Speak, so callers have to filter out non-voice roles
// first.
CaptureRole capture_role(BindingRole role) {
  switch (role) {
    case BindingRole::Ask:
      return CaptureRole::Ask;
    case BindingRole::Translate:
      return CaptureRole::Translate;
    default:
      return CaptureRole::Speak;
  }
}

// The published list and, read before it, its version: a swap in between only makes the next
// event compare once more.
std::shared_ptr<const model::InputBindings> load_published(const KeyboardTriggerCells& cells, std::uint64_t& version) {
  version = cells.bindings_version.load(std::memory_order_acquire);
  return cells.published();
}

// Whether `key` (a slot or watched key) is the key of this event, as the right-side path matches.
bool slot_key_matches(KeyName key, std::uint32_t vk, bool extended) {
  if (auto code = model::keyboard_key_to_vk(key); code && *code == vk) return true;
  // With NumLock off a numpad key sends a navigation code without the extended flag, while the
  // dedicated navigation key sends the same code with it. Returning here keeps the dedicated
  // Insert key from firing a binding on numpad 0.
  if (extended) return false;
  auto off = model::numlock_off_vk(key);
  return off && *off == vk;
}

bool is_right_side_code(std::uint32_t vk, bool extended) {
  if (vk == platform::os::kVkRShift || vk == platform::os::kVkRControl || vk == platform::os::kVkRMenu ||
      vk == platform::os::kVkCapital)
    return true;
  // Two ranges with a gap: 0x6C lies above the first and below the second, so it is no candidate.
  // Both are tested before the extended check, because some keys inside them carry that flag.
  if ((vk >= kVkNumpadFirst && vk <= kVkNumpadLast) || (vk >= kVkSubtract && vk <= platform::os::kVkF24)) return true;
  if (extended) return false;
  // These codes count only without the extended flag, which means they came from the numpad with
  // NumLock off. The dedicated arrows, Insert and Delete were turned away one line earlier.
  return vk == platform::os::kVkClear || vk == platform::os::kVkInsert || vk == platform::os::kVkDelete ||
         (vk >= platform::os::kVkPrior && vk <= platform::os::kVkDown);
}

// A right-side single key of a voice role: it has a slot code, is not right_shift, and is
// right_ctrl only for ask.
bool right_side_single(const model::Binding& binding, const model::KeyChord& chord) {
  if (chord.secondary) return false;
  if (!model::keyboard_key_to_vk(chord.primary)) return false;
  // classify() tests the speak slots first and without exceptions. A right_shift or right_ctrl
  // stored there would be reported as SpeakSlot, and the two-key translate chord could no longer
  // be recognised.
  if (chord.primary == KeyName::RightShift) return false;
  return chord.primary != KeyName::RightCtrl || binding.role == BindingRole::Ask;
}

// Order matters: right_shift as primary with right_ctrl as secondary is not this chord. It then
// fails right_side_single() because it has a secondary, and the whole list goes to the generic
// path.
bool is_translate_chord(const model::Binding& binding, const model::KeyChord& chord) {
  return binding.role == BindingRole::Translate && chord.primary == KeyName::RightCtrl &&
         chord.secondary == KeyName::RightShift;
}

}  // namespace

// ---------------------------------------------------------------- pure rules

ListeningPath choose_listening_path(const model::InputBindings& bindings) {
  // The right-side path needs the right_ctrl + right_shift translate chord and nothing it cannot
  // express. One unsuitable voice binding sends every binding to the generic path, while non-voice
  // and non-keyboard bindings have no say. Without the translate chord the answer is also generic,
  // even if all the others are right-side singles.
  bool has_translate_chord = false;
  for (const auto& binding : bindings.bindings) {
    if (!model::is_voice_role(binding.role)) continue;
    const model::KeyChord* chord = binding.input.keyboard();
    if (chord == nullptr) continue;
    if (is_translate_chord(binding, *chord)) {
      has_translate_chord = true;
      continue;
    }
    if (!right_side_single(binding, *chord)) return ListeningPath::GenericChord;
  }
  return has_translate_chord ? ListeningPath::RightSide : ListeningPath::GenericChord;
}

// Collects at most two primary keys per voice role, in list order. A third binding of the same
// role is dropped. The role's enum value is the array index, so the voice roles must keep the
// values 0 to 2.
SlotTable build_slot_table(const model::InputBindings& bindings) {
  SlotTable table;
  std::array<std::size_t, 3> filled{};
  for (const auto& binding : bindings.bindings) {
    if (!model::is_voice_role(binding.role)) continue;
    const model::KeyChord* chord = binding.input.keyboard();
    if (chord == nullptr || !model::keyboard_key_to_vk(chord->primary)) continue;
    // A two-key translate binding is recognised from the RightCtrl and RightShift types in the
    // modifier machine. Putting its primary in a slot would make that one key look like a
    // translate trigger.
    if (binding.role == BindingRole::Translate && chord->secondary) continue;
    const auto role = static_cast<std::size_t>(binding.role);
    if (filled[role] < 2) table.slots[role][filled[role]++] = chord->primary;
  }
  return table;
}

// Accepts a positive decimal number with at most one leading plus and uses the default for the
// rest. "+250" gives 250, while "250ms", "++250", "0", an empty text and a value beyond 32 bits
// all give kDefaultLeaderMs.
std::uint32_t read_leader_delay_ms(const core::EnvLookup& env) {
  const std::optional<std::string> raw = core::read_switch(env, kEnvLeaderMs);
  if (!raw) return kDefaultLeaderMs;
  std::string_view text = *raw;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0) return kDefaultLeaderMs;
  return value;
}

// Only the exact text "0" turns the trigger off; an unset switch or another value leaves it on.
bool keyboard_trigger_enabled(const core::EnvLookup& env) {
  const std::optional<std::string> raw = core::read_switch(env, kEnvKbTrigger);
  return !(raw && *raw == "0");
}

// ---------------------------------------------------------------- the hook thread's state

KeyboardTriggerState::KeyboardTriggerState(KeyboardTriggerPorts ports, std::shared_ptr<KeyboardTriggerCells> cells,
                                           model::runtime::RuntimeSender sender, model::runtime::CaptureStateFlag flag,
                                           std::uint32_t leader_ms)
    : ports_(ports),
      cells_(std::move(cells)),
      sender_(std::move(sender)),
      flag_(std::move(flag)),
      leader_ms_(leader_ms),
      applied_(load_published(*cells_, applied_version_)),
      mode_(mode_of(cells_->mode.load())),
      chord_(*applied_, mode_) {
  // The initializers have already dereferenced the published list, so it must be in the cells
  // before this object is built. applied_version_ is filled while applied_ is initialised, and
  // chord_ is built from both applied_ and mode_, so the declaration order of these members
  // matters.
  path_ = choose_listening_path(*applied_);
  slots_ = build_slot_table(*applied_);
  const bool ask_on_right_ctrl =
      slots_.of(BindingRole::Ask)[0] == KeyName::RightCtrl || slots_.of(BindingRole::Ask)[1] == KeyName::RightCtrl;
  reset_modifier_trigger(modifier_, ask_on_right_ctrl);
}

KeyboardTriggerState::~KeyboardTriggerState() { uninstall(); }

// The callback captures this, so the object must stay at the same address while the hook is
// installed. A failed hook returns false; a failed health timer is tolerated, and the hook then
// runs without the periodic check.
bool KeyboardTriggerState::install() {
  hook_ = install_keyboard_hook(
      ports_.input,
      [this](int code, platform::os::WParam message, const platform::os::KbdLlHookStruct& event) {
        return hook_proc(code, message, event);
      },
      kKeyboardInstallFailedLine, kKeyboardInstalledLine);
  if (hook_ == 0) return false;
  if (auto timer = ports_.input.set_timer(0, kHealthPeriodMs)) health_timer_ = *timer;
  return true;
}

void KeyboardTriggerState::uninstall() { remove_hook(ports_.input, hook_); }

platform::os::LResult KeyboardTriggerState::pass(int code, platform::os::WParam message) {
  return ports_.input.call_next_hook_ex(hook_, code, message, 0);
}

platform::os::LResult KeyboardTriggerState::hook_proc(int code, platform::os::WParam message,
                                                      const platform::os::KbdLlHookStruct& event) noexcept {
  try {
    return handle(code, message, event);
  } catch (...) {
    // Nothing may unwind into the OS; the event goes on as if the trigger were not there.
    return ports_.input.call_next_hook_ex(hook_, code, message, 0);
  }
}

platform::os::LResult KeyboardTriggerState::handle(int code, platform::os::WParam message,
                                                   const platform::os::KbdLlHookStruct& event) {
  // A negative code must be passed on without processing under the Windows hook contract.
  if (code < 0 || !is_key_event(message)) return pass(code, message);
  const bool down = is_key_down(message);
  // Noted before the filters below, so that our own injected keys and events during suspension
  // also prove to the health check that the hook is alive.
  last_callback_ = base::Clock::now();
  // Our own replays and guard keys, and the text injector's pastes, are never bindings.
  if (event.extra_info == platform::os::kTriggerMarker || event.extra_info == platform::os::kInjectorMarker)
    return pass(code, message);
  const bool extended = (event.flags & platform::os::kLlkhfExtended) != 0;
  const std::optional<KeyName> key = model::vk_to_key_name(event.vk_code, extended);
  // Suspension comes before the update steps. A mode or binding change made meanwhile is therefore
  // applied at the first key event after it ends, or at a leader tick.
  if (cells_->suspended.load(std::memory_order_relaxed)) return pass(code, message);

  apply_mode_update();
  apply_slot_map_update();

  // A nonzero result swallows the event: it is neither given to the next hook nor to the focused
  // application. With zero the event goes on unchanged.
  const platform::os::LResult swallowed =
      path_ == ListeningPath::GenericChord ? generic_path(down, key, event) : right_side_path(down, event);
  return swallowed != 0 ? swallowed : pass(code, message);
}

// Runs on the hook thread, so a switch takes effect at the next key event or leader tick. The
// running capture is cancelled first, because a recording begun in hold mode waits for a release
// that toggle mode would ignore.
void KeyboardTriggerState::apply_mode_update() {
  const VoiceTriggerMode mode = mode_of(cells_->mode.load(std::memory_order_relaxed));
  if (mode == mode_) return;
  (void)cancel_role_capture();
  mode_ = mode;
  clear_role_capture();
  chord_.set_mode(mode);
  base::log_linef_realtime(fmt::runtime(kModeUpdateLine), model::debug_name(mode));
}

void KeyboardTriggerState::apply_slot_map_update() {
  const std::uint64_t version = cells_->bindings_version.load(std::memory_order_acquire);
  if (version == applied_version_) return;
  // The version is noted before the list is fetched. If a newer list lands in between, the next
  // call sees another version, compares the lists, finds them equal and returns.
  applied_version_ = version;
  std::shared_ptr<const model::InputBindings> published = cells_->published();
  // Publishing an equal list changes nothing, so saving unchanged settings does not cancel a
  // recording in progress.
  if (!published || *published == *applied_) return;

  const ListeningPath path = choose_listening_path(*published);
  if (active_role_) {
    (void)cancel_role_capture();
  } else {
    stop_stuck_poll();
  }
  // A leader wait belongs to the old keys. Its timer is stopped and the modifier machine is reset,
  // so that a late tick cannot start a role under the new bindings.
  apply_leader_action(LeaderTimerAction::Kill);
  reset_modifier_trigger(modifier_, false);
  (void)chord_.rebuild(*published);
  // chord_ has to be rebuilt before this move, since published is empty afterwards.
  applied_ = std::move(published);
  if (path != path_) {
    path_ = path;
    base::log_linef_realtime(fmt::runtime(kPathSwitchedLine),
                             path == ListeningPath::RightSide ? kRightSidePathName : kGenericPathName);
  }
  const SlotTable slots = build_slot_table(*applied_);
  if (slots != slots_) {
    slots_ = slots;
    base::log_line_realtime(kSlotMapUpdatedLine);
  }
  // Set last because the reset above cleared it and the answer depends on the new slots_.
  modifier_.ask_bound_to_right_ctrl =
      slots_.of(BindingRole::Ask)[0] == KeyName::RightCtrl || slots_.of(BindingRole::Ask)[1] == KeyName::RightCtrl;
}

// ---------------------------------------------------------------- generic-chord path

platform::os::LResult KeyboardTriggerState::generic_path(bool down, std::optional<KeyName> key,
                                                         const platform::os::KbdLlHookStruct& event) {
  const bool extended = (event.flags & platform::os::kLlkhfExtended) != 0;
  if (down) record_key_down(event.vk_code, extended);
  ChordStep step;
  if (key) {
    step = down ? chord_.key_down(*key) : chord_.key_up(*key);
  } else {
    // Keys without a KeyName still reach the chord machine, since another key can break up a
    // chord. The extended bit keeps two physical keys that share a virtual-key code apart, so the
    // release of one does not count for the other.
    const std::uint32_t code = (event.vk_code & 0xFFu) | (extended ? ChordState::kExtendedBit : 0u);
    step = down ? chord_.other_key_down(code) : chord_.other_key_up(code);
  }
  complete_chord_edge(step);
  return step.swallow ? 1 : 0;
}

// Carries out what the chord machine decided: the replayed press first, then the guard key, then
// the actions in order. The stuck poll also comes through here with a release it made up, so both
// kinds of release end a capture in the same way.
void KeyboardTriggerState::complete_chord_edge(const ChordStep& step) {
  if (step.replay) {
    if (auto vk = model::key_name_to_vk(*step.replay)) {
      // The injected press carries kTriggerMarker. Without it the hook would take the press for a
      // new one and feed it to the chord machine again.
      const std::array<platform::os::Input, 1> press{platform::os::keyboard_input(
          vk->code, vk->extended ? platform::os::kKeyeventfExtendedKey : 0u, platform::os::kTriggerMarker)};
      const std::uint32_t sent = ports_.input.send_input(press);
      if (sent != 1) base::log_linef_realtime(fmt::runtime(kReplayFailedLine), sent);
    }
  }
  if (step.tap_guard) inject_guard_key();

  bool after_cancel = false;
  for (const ChordAction& action : step.actions) {
    // The hand-over counts for the very next entry only. With Speak active, {Cancel, Down
    // Translate} cancels Speak and starts Translate at once, without reading flag_. If the flag
    // still said Recording, the branch further down would send a stop instead of a start.
    const bool cancelled_before = after_cancel;
    after_cancel = false;
    if (action.kind == ChordActionKind::None) continue;
    if (action.kind == ChordActionKind::Cancel) {
      after_cancel = cancel_role_capture();
      continue;
    }
    const bool is_down = action.kind == ChordActionKind::Down;
    if (cancelled_before) {
      // The cancelled role handed over to this one; no role is active now.
      if (is_down && action.role == BindingRole::Translate) inject_guard_key();
      if (is_down) {
        start_role(action.role, LineStyle::Generic, 0, std::nullopt);
      } else if (hold_mode() && started_) {
        stop_role(LineStyle::Generic);
      }
      continue;
    }
    const CaptureState state = flag_.load();
    if (is_down && state == CaptureState::Recording && !active_role_) {
      // A modifier press must not stop a recording another trigger started.
      const std::optional<ChordBinding> binding = chord_.active();
      // Modifiers are pressed all the time as part of ordinary shortcuts, so a binding on a lone
      // one is ignored here. Other bindings go on and may stop the foreign recording.
      if (binding && !binding->chord.secondary &&
          (model::is_modifier_key(binding->chord.primary) || model::is_keyless_name(binding->chord.primary)))
        continue;
    }
    if (is_down && action.role == BindingRole::Translate) inject_guard_key();
    // A press while busy gives a hint and ends the poll; a release only clears the local state.
    // The poll then stops itself on its next tick, when it finds no active role.
    if (state == CaptureState::Busy) {
      clear_role_capture();
      if (is_down) {
        stop_stuck_poll();
        send_busy_hint();
      }
      continue;
    }
    // Another trigger began this recording. A press ends it, and the release that follows must do
    // nothing.
    if (state == CaptureState::Recording && !active_role_) {
      if (is_down) stop_role(LineStyle::Generic);
      continue;
    }
    // The last capture may have ended without this trigger hearing of it. Clearing started_ first
    // keeps a toggle press from sending a stop for a recording that is gone.
    if (state == CaptureState::NoTask && is_down) {
      clear_role_capture();
      start_role(action.role, LineStyle::Generic, 0, std::nullopt);
      continue;
    }
    // While one role is active, edges of another are ignored, so releasing an unrelated binding
    // cannot end it.
    if (active_role_ && *active_role_ != action.role) continue;
    if (hold_mode()) {
      // Testing started_ makes the auto-repeat presses of a held key harmless: the first one
      // starts the role and the others match neither branch.
      if (is_down && !started_)
        start_role(action.role, LineStyle::Generic, 0, std::nullopt);
      else if (!is_down && started_)
        stop_role(LineStyle::Generic);
    } else if (is_down) {
      if (started_)
        stop_role(LineStyle::Generic);
      else
        start_role(action.role, LineStyle::Generic, 0, std::nullopt);
    }
  }
}

// ---------------------------------------------------------------- right-side path

std::optional<TriggerKeyType> KeyboardTriggerState::classify(std::uint32_t vk, bool extended) const {
  // Slots win over the bare modifiers. right_ctrl in an ask slot is left out here and comes back
  // as RightCtrl below, because the same key also begins the translate chord and the modifier
  // machine must tell the two apart.
  for (const auto& slot : slots_.of(BindingRole::Speak)) {
    if (slot && slot_key_matches(*slot, vk, extended)) return TriggerKeyType::SpeakSlot;
  }
  for (const auto& slot : slots_.of(BindingRole::Ask)) {
    if (slot && *slot != KeyName::RightCtrl && slot_key_matches(*slot, vk, extended)) return TriggerKeyType::AskSlot;
  }
  for (const auto& slot : slots_.of(BindingRole::Translate)) {
    if (slot && *slot != KeyName::RightCtrl && *slot != KeyName::RightShift && slot_key_matches(*slot, vk, extended))
      return TriggerKeyType::TranslateSlot;
  }
  if (vk == platform::os::kVkRShift) return TriggerKeyType::RightShift;
  if (vk == platform::os::kVkRControl) return TriggerKeyType::RightCtrl;
  return std::nullopt;
}

std::optional<KeyName> KeyboardTriggerState::pressed_key(std::uint32_t vk, bool extended) const {
  // Returns the bound name, not the name of the code that arrived. A numpad slot pressed with
  // NumLock off is therefore watched under the key the user bound.
  for (const auto& role_slots : slots_.slots) {
    for (const auto& slot : role_slots) {
      if (slot && slot_key_matches(*slot, vk, extended)) return slot;
    }
  }
  if (slot_key_matches(KeyName::RightCtrl, vk, extended)) return KeyName::RightCtrl;
  if (slot_key_matches(KeyName::RightShift, vk, extended)) return KeyName::RightShift;
  return std::nullopt;
}

platform::os::LResult KeyboardTriggerState::right_side_path(bool down, const platform::os::KbdLlHookStruct& event) {
  const bool extended = (event.flags & platform::os::kLlkhfExtended) != 0;
  const std::uint32_t vk = event.vk_code;
  // A cheap filter that lets ordinary typing through before slots are compared. Bindings on this
  // path have to pass it, or they would never fire.
  if (!is_right_side_code(vk, extended)) return 0;
  if (down) record_key_down(vk, extended);
  const std::optional<TriggerKeyType> type = classify(vk, extended);
  if (!type) return 0;
  if (down) core::record_trigger_key_down(base::Clock::now());
  // The machine gives back timer work, up to a few edges and the swallow decision. The timer is
  // dealt with before the edges are sent out.
  const ModifierStep step = step_modifier_trigger(modifier_, down ? ModifierEvent::Down : ModifierEvent::Up, *type);
  apply_leader_action(step.timer);
  const std::optional<KeyName> key = pressed_key(vk, extended);
  for (const auto& edge : step.edges) emit_role_edge(edge, static_cast<std::uint8_t>(*type), key);
  return step.swallow ? 1 : 0;
}

void KeyboardTriggerState::apply_leader_action(LeaderTimerAction action) {
  if (action == LeaderTimerAction::Start) {
    if (auto id = ports_.input.set_timer(0, leader_ms_)) leader_timer_ = *id;
  } else if (action == LeaderTimerAction::Kill && leader_timer_ != 0) {
    (void)ports_.input.kill_timer(leader_timer_);
    leader_timer_ = 0;
  }
}

void KeyboardTriggerState::emit_role_edge(const std::optional<RoleEdge>& edge, std::uint8_t source,
                                          std::optional<KeyName> key) {
  if (!edge) return;
  const bool is_down = edge->edge == KeyEdge::Down;
  base::log_linef_realtime(fmt::runtime(kRoleEdgeLine), model::role_debug_name(edge->role),
                           key_edge_debug_name(edge->edge));
  // The translate chord and the timer-driven edge involve bare modifiers and need the guard. A
  // dedicated translate slot key does not.
  if (is_down && edge->role == BindingRole::Translate && source != kTranslateSlotSource) inject_guard_key();

  switch (flag_.load()) {
    case CaptureState::NoTask:
      // Only a press drops stale state. A release with NoTask keeps started_, so hold mode still
      // sends the stop for a start that the flag may not show yet.
      if (is_down && (active_role_ || started_)) clear_role_capture();
      break;
    case CaptureState::Busy:
      clear_role_capture();
      if (!is_down) return;
      base::log_line_realtime(kBusyHintLine);
      send_busy_hint();
      stop_stuck_poll();
      return;
    case CaptureState::Recording:
      // No role of ours is active, so the recording came from elsewhere: a press stops it and a
      // release is ignored.
      if (!active_role_) {
        if (is_down) stop_role(LineStyle::RightSide);
        return;
      }
      break;
  }
  if (active_role_ && *active_role_ != edge->role) return;
  if (hold_mode()) {
    if (is_down && !started_)
      start_role(edge->role, LineStyle::RightSide, source, key);
    else if (!is_down && started_)
      stop_role(LineStyle::RightSide);
  } else if (is_down) {
    if (started_)
      stop_role(LineStyle::RightSide);
    else
      start_role(edge->role, LineStyle::RightSide, source, key);
  }
}

// ---------------------------------------------------------------- starting, stopping, cancelling

void KeyboardTriggerState::start_role(BindingRole role, LineStyle style, std::uint8_t source,
                                      std::optional<KeyName> key) {
  // State is set before sending and kept even if the message is dropped, so the next release or
  // toggle press still produces a stop.
  started_ = true;
  active_role_ = role;
  base::log_linef_realtime(fmt::runtime(style == LineStyle::RightSide ? kRightStartLine : kGenericStartLine),
                           capture_role_debug_name(role));
  if (model::runtime::send_quietly(sender_, user::RoleCaptureStart{capture_role(role)}) != base::TrySendStatus::Sent)
    base::log_line_realtime(kStartDroppedLine);  // the role capture stays started
  // Only hold mode depends on a release, so toggle mode has no keys to watch.
  if (!hold_mode()) return;

  std::optional<KeyName> first;
  std::optional<KeyName> second;
  if (style == LineStyle::Generic) {
    if (const std::optional<ChordBinding> binding = chord_.active()) {
      first = binding->chord.primary;
      second = binding->chord.secondary;
    }
  } else {
    const auto& slots = slots_.of(role);
    switch (role) {
      case BindingRole::Speak:
        first = key ? key : slots[0];
        break;
      case BindingRole::Ask:
        // The source separates an ask slot from ask on right_ctrl. A leader tick passes
        // kTimerSource and no key, so it takes the other branch and watches right_ctrl.
        if (source == kAskSlotSource) {
          if (key)
            first = key;
          else if (slots[0] && *slots[0] != KeyName::RightCtrl)
            first = slots[0];
          else
            first = slots[1];
        } else {
          first = KeyName::RightCtrl;
        }
        break;
      default:
        if (source == kTranslateSlotSource) {
          first = key ? key : slots[0];
        } else {
          // Both keys of the chord are watched, since losing the release of either one would leave
          // the recording running.
          first = KeyName::RightCtrl;
          second = KeyName::RightShift;
        }
        break;
    }
  }
  if (first || second) arm_stuck_poll(first ? first : second, first ? second : std::nullopt);
}

void KeyboardTriggerState::stop_role(LineStyle style) {
  clear_role_capture();
  base::log_line_realtime(style == LineStyle::RightSide ? kRightStopLine : kGenericStopLine);
  if (model::runtime::send_quietly(sender_, user::RoleCaptureStop{}) != base::TrySendStatus::Sent)
    base::log_line_realtime(kStopDroppedLine);
  stop_stuck_poll();
}

// Returns whether a role was active, which callers use to detect a hand-over. A cancel message
// goes out only in that case, so a recording begun by another trigger is not touched.
bool KeyboardTriggerState::cancel_role_capture() {
  const bool was_active = active_role_.has_value();
  clear_role_capture();
  stop_stuck_poll();
  if (was_active) {
    base::log_line_realtime(kCancelLine);
    if (model::runtime::send_quietly(sender_, user::RoleCaptureCancel{}) != base::TrySendStatus::Sent)
      base::log_line_realtime(kCancelDroppedLine);
  }
  return was_active;
}

void KeyboardTriggerState::send_busy_hint() {
  // A dropped hint only loses a nudge to the busy window: no line.
  (void)model::runtime::send_quietly(sender_, user::RoleCaptureBusyHint{});
}

// Sends a press and release of an unassigned key, so that the held modifier is no longer pressed
// and released on its own, which an input method could read as a tap. The marker makes the hook
// pass both events through.
void KeyboardTriggerState::inject_guard_key() {
  const std::array<platform::os::Input, 2> guard{
      platform::os::keyboard_input(platform::os::kVkNoName, 0, platform::os::kTriggerMarker),
      platform::os::keyboard_input(platform::os::kVkNoName, platform::os::kKeyeventfKeyUp,
                                   platform::os::kTriggerMarker)};
  const std::uint32_t sent = ports_.input.send_input(guard);
  if (sent != guard.size()) base::log_linef_realtime(fmt::runtime(kGuardFailedLine), sent);
}

// Leaves the stuck poll alone; a caller that ends a capture for good stops it separately.
void KeyboardTriggerState::clear_role_capture() {
  started_ = false;
  active_role_.reset();
}

// ---------------------------------------------------------------- the stuck-key poll

void KeyboardTriggerState::record_key_down(std::uint32_t vk, bool extended) {
  // Auto-repeat is a second sign that a key is held. A press swallowed by the hook may not show in
  // the asynchronous key state, so that state alone could make a held key look released.
  if (stuck_timer_ == 0) return;
  const std::optional<KeyName> name = model::vk_to_key_name(vk, extended);
  for (WatchedKey& watched : watched_) {
    if (!watched.key) continue;
    const auto code = model::keyboard_key_to_vk(*watched.key);
    const auto off = model::numlock_off_vk(*watched.key);
    if ((code && *code == vk) || name == watched.key || (!extended && off && *off == vk))
      watched.last_seen = base::Clock::now();
  }
}

void KeyboardTriggerState::arm_stuck_poll(std::optional<KeyName> first, std::optional<KeyName> second) {
  if (!first) return;
  if (stuck_timer_ != 0) (void)ports_.input.kill_timer(stuck_timer_);
  stuck_timer_ = 0;
  const auto now = base::Clock::now();
  // Both times start at now, which gives a swallowed key the full kStuckUnseenLimit for its first
  // auto-repeat to arrive.
  watched_[0] = WatchedKey{first, now};
  watched_[1] = second ? WatchedKey{second, now} : WatchedKey{};
  if (auto id = ports_.input.set_timer(0, kStuckPollMs)) stuck_timer_ = *id;
}

void KeyboardTriggerState::stop_stuck_poll() {
  if (stuck_timer_ != 0) (void)ports_.input.kill_timer(stuck_timer_);
  stuck_timer_ = 0;
  watched_ = {};
}

bool KeyboardTriggerState::watched_key_held(KeyName key) {
  auto down = [this](int vk) { return (ports_.input.get_async_key_state(vk) & platform::os::kKeyStateDown) != 0; };
  // Either code counts as held, since switching NumLock during the press changes the code a numpad
  // key reports.
  if (auto vk = model::key_name_to_vk(key); vk && down(vk->code)) return true;
  if (auto off = model::numlock_off_vk(key); off && down(*off)) return true;
  return false;
}

void KeyboardTriggerState::on_stuck_tick() {
  if (!active_role_ || !hold_mode()) {
    stop_stuck_poll();
    return;
  }
  // Another application in front gets the key-ups itself, and our hook sees them.
  const platform::os::Hwnd front = ports_.windows.get_foreground_window();
  // The check goes on when our own process is in front or when there is no foreground window at
  // all.
  if (front != platform::os::kNullHwnd &&
      ports_.windows.get_window_thread_process_id(front).process != ports_.self_process)
    return;
  const auto now = base::Clock::now();
  for (const WatchedKey& watched : watched_) {
    if (!watched.key || watched_key_held(*watched.key)) continue;
    if (now - watched.last_seen <= kStuckUnseenLimit) continue;
    // The feed can stop the poll and reset watched_, the array being walked, so the loop must not
    // continue afterwards. For the same reason the key is passed by value.
    feed_stuck_release(*watched.key);
    return;  // one feed per tick
  }
}

void KeyboardTriggerState::feed_stuck_release(KeyName key) {
  if (path_ == ListeningPath::GenericChord) {
    base::log_line_realtime(kGenericStuckLine);
    complete_chord_edge(chord_.key_up(key));
    return;
  }
  // Finds the trigger type from the key name in the same order as classify(), with right_ctrl in
  // an ask slot again given as RightCtrl. The made-up release thus matches the press the machine
  // saw.
  auto in = [&](BindingRole role) {
    const auto& slots = slots_.of(role);
    return slots[0] == key || slots[1] == key;
  };
  std::optional<TriggerKeyType> type;
  if (in(BindingRole::Speak))
    type = TriggerKeyType::SpeakSlot;
  else if (in(BindingRole::Ask))
    type = key == KeyName::RightCtrl ? TriggerKeyType::RightCtrl : TriggerKeyType::AskSlot;
  else if (in(BindingRole::Translate))
    type = TriggerKeyType::TranslateSlot;
  else if (key == KeyName::RightCtrl)
    type = TriggerKeyType::RightCtrl;
  else if (key == KeyName::RightShift)
    type = TriggerKeyType::RightShift;
  // The key is in no slot and is no bare modifier, so no release could match it; the poll would
  // otherwise repeat this on later ticks.
  if (!type) {
    base::log_line_realtime(kStuckKeyGoneLine);
    stop_stuck_poll();
    return;
  }
  base::log_line_realtime(kRightStuckLine);
  const ModifierStep step = step_modifier_trigger(modifier_, ModifierEvent::Up, *type);
  apply_leader_action(step.timer);
  for (const auto& edge : step.edges) emit_role_edge(edge, kTimerSource, std::nullopt);
}

// ---------------------------------------------------------------- timers

void KeyboardTriggerState::on_timer(platform::os::TimerId id) noexcept {
  try {
    // Timers that are not running hold the id 0, so without this test a zero id would match one of
    // them.
    if (id == 0) return;
    if (id == health_timer_)
      on_health_tick();
    else if (id == leader_timer_)
      on_leader_tick();
    else if (id == stuck_timer_)
      on_stuck_tick();
  } catch (...) {
    // A timer must never end the hook thread; the next tick tries again.
  }
}

// Windows can silently drop a low-level hook that answers too slowly, and silence is the only sign
// of it. Silence may also just mean an idle keyboard, so the hook is renewed once per quiet
// period. With the last key at 10 s and ticks each 60 s, the one at 60 s does nothing, 120 s
// reinstalls and 180 s returns early.
void KeyboardTriggerState::on_health_tick() {
  if (!last_callback_) {
    reinstalled_ = false;
    return;
  }
  const auto silent = base::Clock::now() - *last_callback_;
  if (silent <= kHealthSilence) {
    reinstalled_ = false;
    return;
  }
  if (reinstalled_) return;
  uninstall();
  auto hook = ports_.input.set_keyboard_hook(
      [this](int code, platform::os::WParam message, const platform::os::KbdLlHookStruct& event) {
        return hook_proc(code, message, event);
      });
  // reinstalled_ stays false on failure, so the next health tick tries again.
  if (!hook) {
    base::log_linef_realtime(fmt::runtime(kReinstallFailedLine), platform::os::system_error_text(hook.error()));
    return;
  }
  hook_ = *hook;
  reinstalled_ = true;
  base::log_linef_realtime(fmt::runtime(kReinstalledLine), kHealthPeriodMs / 1000);
}

void KeyboardTriggerState::on_leader_tick() {
  // Windows timers repeat until they are killed; killing it here makes the leader delay fire once.
  if (leader_timer_ != 0) (void)ports_.input.kill_timer(leader_timer_);
  leader_timer_ = 0;
  // The list may have changed since the last key event. Applying it first resets the modifier
  // machine, and if the path is now generic the elapsed leader has no meaning and is dropped.
  apply_mode_update();
  apply_slot_map_update();
  if (path_ != ListeningPath::RightSide) return;
  const ModifierStep step = step_modifier_trigger(modifier_, ModifierEvent::LeaderElapsed, TriggerKeyType::RightCtrl);
  apply_leader_action(step.timer);
  for (const auto& edge : step.edges) emit_role_edge(edge, kTimerSource, std::nullopt);
}

// ---------------------------------------------------------------- the thread and its handle

KeyboardInputTrigger::KeyboardInputTrigger(platform::os::InputPort& input, std::shared_ptr<KeyboardTriggerCells> cells,
                                           std::thread thread)
    : input_(input), cells_(std::move(cells)), thread_(std::move(thread)) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is always joined
// first.
KeyboardInputTrigger::~KeyboardInputTrigger() { stop(); }

// Only stores the value. The hook thread compares it at its next key event or leader tick and
// cancels a running capture then, not at this call.
void KeyboardInputTrigger::set_mode(VoiceTriggerMode mode) { cells_->mode.store(mode_byte(mode)); }

// The list is published as an immutable shared object, so the hook thread can keep using the old
// one until it takes up the new one.
void KeyboardInputTrigger::set_bindings(model::InputBindings bindings) {
  cells_->publish(std::make_shared<const model::InputBindings>(std::move(bindings)));
}

void KeyboardInputTrigger::set_suspended(bool suspended) { cells_->suspended.store(suspended); }

// The quit message ends the thread's message loop and join waits for its cleanup. A second call
// returns at once because the thread is no longer joinable. It must not be called from the hook
// thread, which cannot join itself.
void KeyboardInputTrigger::stop() {
  if (!thread_.joinable()) return;
  (void)input_.post_thread_message(cells_->thread_id.load(), platform::os::kWmQuit, 0, 0);
  thread_.join();
}

base::Result<std::unique_ptr<KeyboardInputTrigger>> start_keyboard_input_trigger(
    KeyboardTriggerPorts ports, model::runtime::RuntimeSender sender, VoiceTriggerMode mode,
    model::InputBindings bindings, model::runtime::CaptureStateFlag flag, core::EnvLookup env) {
  // The environment overrides the mode passed in, but only with the exact words "toggle" and
  // "hold"; another text leaves the argument in force.
  if (const std::optional<std::string> forced = core::value_or_env(env, kEnvVoiceMode)) {
    if (*forced == "toggle")
      mode = VoiceTriggerMode::Toggle;
    else if (*forced == "hold")
      mode = VoiceTriggerMode::Hold;
  }
  auto cells = std::make_shared<KeyboardTriggerCells>();
  cells->mode.store(mode_byte(mode));
  // Mode and bindings go in before the thread starts, because the state's constructor reads both
  // and dereferences the list.
  cells->publish(std::make_shared<const model::InputBindings>(std::move(bindings)));
  const std::uint32_t leader_ms = read_leader_delay_ms(env);
  // The thread holds its own reference to the cells, while ports.input is used by reference and
  // must outlive both the thread and the handle. Sender and flag are moved on into the state, so
  // its factory can run only once.
  auto thread = spawn_hook_thread(
      kKeyboardTriggerThreadName, *cells, kKeyboardSpawnFailedText,
      [ports, cells, sender = std::move(sender), flag = std::move(flag), leader_ms]() mutable {
        run_hook_thread(
            ports.input, *cells, "[keyboard_input_trigger]", kKeyboardUninstalledLine,
            [&] { return KeyboardTriggerState(ports, cells, std::move(sender), std::move(flag), leader_ms); },
            [](KeyboardTriggerState& state, const platform::os::Msg& msg) {
              // Only timer messages are handled here. Key events reach the state through the hook
              // callback, which Windows runs on this same thread while it waits for messages, so
              // the state needs no lock.
              if (msg.message == platform::os::kWmTimer) state.on_timer(msg.wparam);
            });
      });
  if (!thread) return base::Err(thread.error());
  return std::make_unique<KeyboardInputTrigger>(ports.input, std::move(cells), std::move(*thread));
}

}  // namespace voxella::desktop
