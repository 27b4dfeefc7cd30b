#pragma once
// The keyboard trigger: a system-wide low-level keyboard hook on a thread of its own that turns
// the keyboard bindings of speak, ask and translate into role capture commands for the runtime.
// It swallows the keys it uses, never waits for the runtime channel (a command that does not fit
// is dropped) and never writes to stderr itself: every line goes through the real-time line sink.
//
// Two listening paths, chosen from the bindings: the right-side path (a fixed machine over the
// right-hand modifiers, single F-keys, Caps Lock and number-pad keys; right Ctrl waits a leader
// delay so it can still become the right Ctrl + right Shift chord) and the generic-chord path for
// any other valid list. Hold mode: press starts, release stops; toggle: a press starts, the next
// press stops.
//
// Threads: the hook procedure and every timer run on the hook thread, one at a time, and own the
// whole trigger state; other threads only touch the handle's atomic cells (mode, bindings,
// suspended flag), which the thread picks up at its next key event or leader tick.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "base/runtime/clock.h"
#include "core/env_lookup.h"
#include "desktop/input/chord_machine.h"
#include "desktop/input/hook_thread.h"
#include "desktop/input/right_modifier_machine.h"
#include "desktop/input/trigger_thread.h"
#include "model/input_bindings.h"
#include "model/preferences.h"
#include "model/runtime/capture_state_flag.h"
#include "model/runtime/runtime_command.h"
#include "platform/os/input_port.h"
#include "platform/os/window_port.h"

namespace voxella::desktop {

inline constexpr std::string_view kEnvKbTrigger = "TARN_KB_TRIGGER";
inline constexpr std::string_view kEnvVoiceMode = "TARN_VOICE_MODE";
inline constexpr std::string_view kEnvLeaderMs = "KB_LEADER_MS";
inline constexpr std::string_view kKeyboardTriggerThreadName = "kbd-input-trigger";
inline constexpr std::uint32_t kDefaultLeaderMs = 220;

// The ports the trigger uses and the program's own process (whose windows in front make the
// stuck-key poll look at the physical key state).
struct KeyboardTriggerPorts {
  platform::os::InputPort& input;
  platform::os::WindowPort& windows;
  platform::os::ProcessId self_process = 0;
};

// The cells shared between the handle and the hook thread.
// The thread's id and loop signal come from HookThreadSignals.
struct KeyboardTriggerCells : HookThreadSignals {
  std::atomic<std::uint8_t> mode{0};  // VoiceTriggerMode: Hold 0, Toggle 1
  // The published bindings; `bindings_version` moves after every swap, so the hook reads (under
  // the short `bindings_mutex`) and compares the list only when it moved: an event that changes
  // nothing takes no lock.
  void publish(std::shared_ptr<const model::InputBindings> list) {
    {
      std::lock_guard lock(bindings_mutex);
      bindings = std::move(list);
    }
    bindings_version.fetch_add(1, std::memory_order_acq_rel);
  }
  std::shared_ptr<const model::InputBindings> published() const {
    std::lock_guard lock(bindings_mutex);
    return bindings;
  }
  mutable std::mutex bindings_mutex;
  std::shared_ptr<const model::InputBindings> bindings;
  std::atomic<std::uint64_t> bindings_version{0};
  std::atomic<bool> suspended{false};
};

// Which listening path a bindings list runs on.
enum class ListeningPath : std::uint8_t { RightSide, GenericChord };
ListeningPath choose_listening_path(const model::InputBindings& bindings);

// For speak, ask and translate: up to two keys each, from the list in order.
struct SlotTable {
  std::array<std::array<std::optional<model::KeyName>, 2>, 3> slots{};

  const std::array<std::optional<model::KeyName>, 2>& of(model::BindingRole role) const {
    return slots[static_cast<std::size_t>(role)];
  }
  friend bool operator==(const SlotTable&, const SlotTable&) = default;
};
SlotTable build_slot_table(const model::InputBindings& bindings);

// KB_LEADER_MS: a u32 decimal with an optional leading "+", untrimmed; absent, invalid or 0
// gives 220.
std::uint32_t read_leader_delay_ms(const core::EnvLookup& env);

// TARN_KB_TRIGGER: off only for exactly "0".
bool keyboard_trigger_enabled(const core::EnvLookup& env);

// Everything the hook thread owns: the hook procedure, the timer handling and the trigger state.
// Built and used on one thread; the hook captures `this`, so it is neither copied nor moved.
// Tests and benchmarks may drive one directly without the thread.
class KeyboardTriggerState {
 public:
  KeyboardTriggerState(KeyboardTriggerPorts ports, std::shared_ptr<KeyboardTriggerCells> cells,
                       model::runtime::RuntimeSender sender, model::runtime::CaptureStateFlag flag,
                       std::uint32_t leader_ms);
  ~KeyboardTriggerState();
  KeyboardTriggerState(const KeyboardTriggerState&) = delete;
  KeyboardTriggerState& operator=(const KeyboardTriggerState&) = delete;

  // Installs the hook and starts the health timer; false (after logging) when the hook cannot be
  // installed.
  bool install();
  // Removes the hook (an error is ignored).
  void uninstall();
  // The hook procedure; never throws into the OS.
  platform::os::LResult hook_proc(int code, platform::os::WParam message,
                                  const platform::os::KbdLlHookStruct& event) noexcept;
  // A WM_TIMER of the hook thread.
  void on_timer(platform::os::TimerId id) noexcept;

  ListeningPath path() const { return path_; }
  std::uint32_t leader_ms() const { return leader_ms_; }

 private:
  struct WatchedKey {
    std::optional<model::KeyName> key;
    base::Clock::time_point last_seen{};
  };
  enum class Edge : std::uint8_t { Down, Up };
  // How a start or stop line is written: the right-side path marks its lines experimental.
  enum class LineStyle : std::uint8_t { RightSide, Generic };

  platform::os::LResult handle(int code, platform::os::WParam message, const platform::os::KbdLlHookStruct& event);
  platform::os::LResult pass(int code, platform::os::WParam message);
  void apply_mode_update();
  void apply_slot_map_update();
  platform::os::LResult generic_path(bool down, std::optional<model::KeyName> key,
                                     const platform::os::KbdLlHookStruct& event);
  platform::os::LResult right_side_path(bool down, const platform::os::KbdLlHookStruct& event);
  std::optional<TriggerKeyType> classify(std::uint32_t vk, bool extended) const;
  std::optional<model::KeyName> pressed_key(std::uint32_t vk, bool extended) const;
  void apply_leader_action(LeaderTimerAction action);
  void emit_role_edge(const std::optional<RoleEdge>& edge, std::uint8_t source, std::optional<model::KeyName> key);
  void complete_chord_edge(const ChordStep& step);
  void start_role(model::BindingRole role, LineStyle style, std::uint8_t source, std::optional<model::KeyName> key);
  void stop_role(LineStyle style);
  bool cancel_role_capture();
  void send_busy_hint();
  void inject_guard_key();
  void clear_role_capture();
  void record_key_down(std::uint32_t vk, bool extended);
  void arm_stuck_poll(std::optional<model::KeyName> first, std::optional<model::KeyName> second);
  void stop_stuck_poll();
  void on_health_tick();
  void on_leader_tick();
  void on_stuck_tick();
  bool watched_key_held(model::KeyName key);
  void feed_stuck_release(model::KeyName key);
  bool hold_mode() const { return mode_ == VoiceTriggerMode::Hold; }

  KeyboardTriggerPorts ports_;
  std::shared_ptr<KeyboardTriggerCells> cells_;
  model::runtime::RuntimeSender sender_;
  model::runtime::CaptureStateFlag flag_;
  std::uint32_t leader_ms_;

  platform::os::Hhook hook_ = 0;
  std::uint64_t applied_version_ = 0;  // set with applied_, so declared first
  std::shared_ptr<const model::InputBindings> applied_;
  ListeningPath path_ = ListeningPath::GenericChord;
  VoiceTriggerMode mode_ = VoiceTriggerMode::Hold;
  SlotTable slots_;
  bool started_ = false;
  std::optional<model::BindingRole> active_role_;
  std::array<WatchedKey, 2> watched_{};
  platform::os::TimerId health_timer_ = 0;
  platform::os::TimerId leader_timer_ = 0;
  platform::os::TimerId stuck_timer_ = 0;
  ModifierTriggerState modifier_;
  ChordState chord_;
  std::optional<base::Clock::time_point> last_callback_;
  bool reinstalled_ = false;
};

// The handle the application shell keeps. Setters may be called from any thread.
class KeyboardInputTrigger {
 public:
  KeyboardInputTrigger(platform::os::InputPort& input, std::shared_ptr<KeyboardTriggerCells> cells, std::thread thread);
  ~KeyboardInputTrigger();  // stop()
  KeyboardInputTrigger(const KeyboardInputTrigger&) = delete;
  KeyboardInputTrigger& operator=(const KeyboardInputTrigger&) = delete;

  void set_mode(VoiceTriggerMode mode);
  void set_bindings(model::InputBindings bindings);
  // While set, every key event passes untouched (the settings page records a shortcut).
  void set_suspended(bool suspended);
  platform::os::ThreadId thread_id() const { return cells_->thread_id.load(); }
  // The live bindings slot, mode cell and suspended flag the hook reads; start-up hands them to
  // the commands for hot updates.
  const std::shared_ptr<KeyboardTriggerCells>& cells() const { return cells_; }

  // Posts WM_QUIT to the hook thread and joins it; later calls do nothing.
  void stop();

 private:
  platform::os::InputPort& input_;
  std::shared_ptr<KeyboardTriggerCells> cells_;
  std::thread thread_;
};

// Starts the hook thread "kbd-input-trigger". TARN_VOICE_MODE, trimmed, of exactly "hold" or
// "toggle" replaces `mode`. Returns once the thread runs its message loop (or has already ended
// because the hook could not be installed); the error is the spawn failure's text.
base::Result<std::unique_ptr<KeyboardInputTrigger>> start_keyboard_input_trigger(
    KeyboardTriggerPorts ports, model::runtime::RuntimeSender sender, VoiceTriggerMode mode,
    model::InputBindings bindings, model::runtime::CaptureStateFlag flag, core::EnvLookup env = core::process_env());

}  // namespace voxella::desktop
