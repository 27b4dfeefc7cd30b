#pragma once
// RuntimeCommand: the one message type of the runtime channel, and the channel itself.
//
// Contract of the channel: FIFO, room for 32 commands in one preallocated queue, one receiver
// (the command loop). Trigger hooks and the keyboard watcher never wait: they use one of the
// never-waiting sends below, which drop and count the command when the channel is full or closed
// and never write on the hook thread. Workers, timers and commands wait for room
// (co_await sender.send(...), or send_blocking from threads outside the async runtime), so they
// never lose a command while the loop runs.
//
// Every result of work spawned for one task carries that task's trace id; the loop and the
// coordinator drop it when it is not the active task's, so a late answer of a cancelled task can
// neither fail nor overwrite the next one.
//
// Header-only on purpose: lower layers include it without linking the application library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/runtime/channel.h"
#include "model/runtime/runtime_records.h"

namespace voxella::model::runtime {

// Commands of the trigger hooks, the keyboard watcher and the pages.
namespace user {
struct MainKeyDown {};
struct MainKeyUp {};
struct UndoKeyPressed {};
struct ThirdKeyDown {};
struct ThirdKeyUp {};
// Carries no source: the send path picks its own source label.
struct SendActionPressed {};
struct RoleCaptureStart {
  CaptureRole role = CaptureRole::Speak;
};
struct RoleCaptureStop {};
struct RoleCaptureCancel {};
struct RoleCaptureBusyHint {};
struct ResumeInsert {};
struct PrepareAgentInsert {
  std::string task_id;  // HelpMeDo task id
  std::string text;
};
struct ReplaceSelection {
  std::string task_id;
};
struct CancelCurrentTask {};
struct DismissPendingInsert {};
struct AutoDictEditMutation {
  EditKeyKind kind = EditKeyKind::Typing;  // only Delete, Paste or Typing
  FocusSnapshot window;
};
struct AutoDictSendIntent {
  bool with_ctrl = false;  // true for Ctrl+Enter
  FocusSnapshot window;
};
}  // namespace user

// Results of work the runtime spawned.
namespace worker {
struct AsrFinal {
  std::string trace_id;  // the task whose recording this transcript belongs to
  AsrTranscript transcript;
  std::optional<std::string> translation_source_language;
  std::optional<std::string> translation_target_language;
};
struct Organized {
  std::string trace_id;
  std::string text;
  std::string prompt_version;
  std::string llm_provider;
  std::optional<std::string> output_kind;
  std::optional<ResultCardLongOrganize> result_card;
};
struct ShortOrganized {
  std::string trace_id;
  std::string text;
  std::optional<std::string> llm_provider;    // present only when the rewrite service answered
  std::optional<std::string> prompt_version;  // likewise
  std::optional<std::string> label;           // "model_first" on the model-first path
};
struct TranslationFailed {
  std::string trace_id;
  std::string text;  // the untranslated text
  std::string code;
  std::string message;
};
// Built inside the runtime and handed to the coordinator directly, never sent through the channel.
struct Injected {
  std::string text;
  std::uint64_t chars = 0;
};
struct HelpMeDoCompleted {
  std::string task_id;
  std::string text;
  std::string provider;
  std::optional<std::string> model;
  std::uint64_t duration_ms = 0;
  bool needs_card = false;
};
struct HelpMeDoFailed {
  std::string task_id;
  std::string fallback_text;  // shown or inserted instead
  std::string code;
  std::string message;
};
struct Failed {
  std::string trace_id;  // the task the failing worker belonged to
  std::string code;      // e.g. "ERR_ASR_009"
  std::string message;
};
}  // namespace worker

// The runtime's own timers and window notifications.
namespace internal {
struct StartHoldThresholdElapsed {
  std::string trace_id;
};
struct ThirdKeyHoldThresholdElapsed {
  std::string trace_id;
};
struct RecordingTimeout {
  std::string trace_id;
};
struct EnableAudioDuckingDeferred {
  std::string trace_id;
};
struct ResultCardReady {};
struct ResultCardClosed {};
struct AutoDictCacheSnapshot {
  FocusSnapshot window;
  std::string field_text;  // the whole text of the focused field
};
}  // namespace internal

using UserCommand =
    std::variant<user::MainKeyDown, user::MainKeyUp, user::UndoKeyPressed, user::ThirdKeyDown, user::ThirdKeyUp,
                 user::SendActionPressed, user::RoleCaptureStart, user::RoleCaptureStop, user::RoleCaptureCancel,
                 user::RoleCaptureBusyHint, user::ResumeInsert, user::PrepareAgentInsert, user::ReplaceSelection,
                 user::CancelCurrentTask, user::DismissPendingInsert, user::AutoDictEditMutation,
                 user::AutoDictSendIntent>;

using WorkerEvent = std::variant<worker::AsrFinal, worker::Organized, worker::ShortOrganized, worker::TranslationFailed,
                                 worker::Injected, worker::HelpMeDoCompleted, worker::HelpMeDoFailed, worker::Failed>;

using InternalCommand =
    std::variant<internal::StartHoldThresholdElapsed, internal::ThirdKeyHoldThresholdElapsed,
                 internal::RecordingTimeout, internal::EnableAudioDuckingDeferred, internal::ResultCardReady,
                 internal::ResultCardClosed, internal::AutoDictCacheSnapshot>;

namespace detail {
template <class V, class Variant>
struct IsAlternative : std::false_type {};
template <class V, class... Ts>
struct IsAlternative<V, std::variant<Ts...>> : std::disjunction<std::is_same<V, Ts>...> {};
template <class V, class Variant>
inline constexpr bool kIsAlternative = IsAlternative<std::remove_cvref_t<V>, Variant>::value;
}  // namespace detail

// One command: a user command, a worker event or an internal command. Built straight from a
// variant: `RuntimeCommand(user::RoleCaptureStart{CaptureRole::Ask})`.
class RuntimeCommand {
 public:
  using Family = std::variant<UserCommand, WorkerEvent, InternalCommand>;

  RuntimeCommand(UserCommand c) : family_(std::move(c)) {}
  RuntimeCommand(WorkerEvent c) : family_(std::move(c)) {}
  RuntimeCommand(InternalCommand c) : family_(std::move(c)) {}
  template <class V>
  requires detail::kIsAlternative<V, UserCommand> RuntimeCommand(V v) : family_(UserCommand(std::move(v))) {}
  template <class V>
  requires detail::kIsAlternative<V, WorkerEvent> RuntimeCommand(V v) : family_(WorkerEvent(std::move(v))) {}
  template <class V>
  requires detail::kIsAlternative<V, InternalCommand> RuntimeCommand(V v) : family_(InternalCommand(std::move(v))) {}

  const Family& family() const { return family_; }
  Family& family() { return family_; }

  // The variant when this command is one, else nullptr: `cmd.get_if<worker::AsrFinal>()`.
  template <class V>
  const V* get_if() const {
    return const_cast<RuntimeCommand*>(this)->get_if<V>();
  }
  template <class V>
  V* get_if() {
    if constexpr (detail::kIsAlternative<V, UserCommand>) {
      auto* f = std::get_if<UserCommand>(&family_);
      return f ? std::get_if<V>(f) : nullptr;
    } else if constexpr (detail::kIsAlternative<V, WorkerEvent>) {
      auto* f = std::get_if<WorkerEvent>(&family_);
      return f ? std::get_if<V>(f) : nullptr;
    } else {
      static_assert(detail::kIsAlternative<V, InternalCommand>, "not a runtime command variant");
      auto* f = std::get_if<InternalCommand>(&family_);
      return f ? std::get_if<V>(f) : nullptr;
    }
  }
  template <class V>
  bool is() const {
    return get_if<V>() != nullptr;
  }

 private:
  Family family_;
};

// The log labels, in variant order of each family.
inline constexpr std::array<std::string_view, 17> kUserCommandLabels{
    "user.main_key_down",           "user.main_key_up",          "user.undo_key_pressed",
    "user.third_key_down",          "user.third_key_up",         "user.send_action_pressed",
    "user.role_capture_start",      "user.role_capture_stop",    "user.role_capture_cancel",
    "user.role_capture_busy_hint",  "user.resume_insert",        "user.prepare_agent_insert",
    "user.replace_selection",       "user.cancel_current_task",  "user.dismiss_pending_insert",
    "user.auto_dict_edit_mutation", "user.auto_dict_send_intent"};
inline constexpr std::array<std::string_view, 8> kWorkerEventLabels{
    "worker.asr_final",          "worker.organized", "worker.short_organized",
    "worker.translation_failed", "worker.injected",  "worker.help_me_do_completed",
    "worker.help_me_do_failed",  "worker.failed"};
inline constexpr std::array<std::string_view, 7> kInternalCommandLabels{"internal.start_hold_threshold_elapsed",
                                                                        "internal.third_key_hold_threshold_elapsed",
                                                                        "internal.recording_timeout",
                                                                        "internal.enable_audio_ducking_deferred",
                                                                        "internal.result_card_ready",
                                                                        "internal.result_card_closed",
                                                                        "internal.auto_dict_cache_snapshot"};
static_assert(std::variant_size_v<UserCommand> == kUserCommandLabels.size());
static_assert(std::variant_size_v<WorkerEvent> == kWorkerEventLabels.size());
static_assert(std::variant_size_v<InternalCommand> == kInternalCommandLabels.size());

inline constexpr std::size_t kRuntimeCommandKinds =
    kUserCommandLabels.size() + kWorkerEventLabels.size() + kInternalCommandLabels.size();

// The position of the command's kind across the three families (user, worker, internal).
inline std::size_t kind_index(const RuntimeCommand& command) {
  const auto& family = command.family();
  if (const auto* c = std::get_if<UserCommand>(&family)) return c->index();
  if (const auto* c = std::get_if<WorkerEvent>(&family)) return kUserCommandLabels.size() + c->index();
  return kUserCommandLabels.size() + kWorkerEventLabels.size() + std::get<InternalCommand>(family).index();
}

// The label at a kind_index position ("" past the end).
inline std::string_view kind_label_at(std::size_t index) {
  if (index < kUserCommandLabels.size()) return kUserCommandLabels[index];
  index -= kUserCommandLabels.size();
  if (index < kWorkerEventLabels.size()) return kWorkerEventLabels[index];
  index -= kWorkerEventLabels.size();
  return index < kInternalCommandLabels.size() ? kInternalCommandLabels[index] : std::string_view{};
}

// The label the loop logs for `command`, e.g. "user.role_capture_start".
inline std::string_view kind_label(const RuntimeCommand& command) { return kind_label_at(kind_index(command)); }

// The trace id of a command that belongs to one task (worker results and task timers), or none
// for commands that belong to no task. The caller drops the command when it is not the active
// task's.
inline std::optional<std::string_view> task_trace_id(const RuntimeCommand& command) {
  if (const auto* c = command.get_if<worker::AsrFinal>()) return c->trace_id;
  if (const auto* c = command.get_if<worker::Organized>()) return c->trace_id;
  if (const auto* c = command.get_if<worker::ShortOrganized>()) return c->trace_id;
  if (const auto* c = command.get_if<worker::TranslationFailed>()) return c->trace_id;
  if (const auto* c = command.get_if<worker::Failed>()) return c->trace_id;
  if (const auto* c = command.get_if<internal::StartHoldThresholdElapsed>()) return c->trace_id;
  if (const auto* c = command.get_if<internal::ThirdKeyHoldThresholdElapsed>()) return c->trace_id;
  if (const auto* c = command.get_if<internal::RecordingTimeout>()) return c->trace_id;
  if (const auto* c = command.get_if<internal::EnableAudioDuckingDeferred>()) return c->trace_id;
  return std::nullopt;
}

inline constexpr std::size_t kRuntimeChannelCapacity = 32;
// The keyboard watcher leaves this many places free for the trigger hooks.
inline constexpr std::size_t kWatcherKeepFree = 8;
static_assert(kRuntimeCommandKinds <= base::DropLedger::kMaxKinds);

// "{tag} runtime channel {full|closed}, command dropped: kind={label}", and " count={n}" when a
// burst dropped more than one.
inline constexpr std::string_view kDroppedCommandLine = "{} runtime channel {}, command dropped: kind={}";
inline constexpr std::string_view kDroppedCountSuffix = " count={}";
inline constexpr std::string_view kChannelFullWord = "full";
inline constexpr std::string_view kChannelClosedWord = "closed";

using RuntimeSender = base::Sender<RuntimeCommand>;
using RuntimeReceiver = base::Receiver<RuntimeCommand>;

// The runtime channel with room for 32 commands; the shell creates it once at start-up.
inline std::pair<RuntimeSender, RuntimeReceiver> make_runtime_channel() {
  return base::make_channel<RuntimeCommand>(kRuntimeChannelCapacity);
}

namespace detail {
inline std::string_view drop_word(base::TrySendStatus why) {
  return why == base::TrySendStatus::Full ? kChannelFullWord : kChannelClosedWord;
}
}  // namespace detail

// The quiet never-waiting send: enqueues only if there is room right now, otherwise counts the
// drop and writes nothing. For producers that write their own drop line (through
// base::log_line_realtime) or drop silently (the busy hint).
inline base::TrySendStatus send_quietly(RuntimeSender& sender, RuntimeCommand command) {
  auto outcome = sender.try_send(std::move(command));
  if (!outcome.sent()) sender.record_drop({}, 0, outcome.status());
  return outcome.status();
}

// The hooks' send mode: enqueues only if there is room right now; the hook must never wait, since
// Windows unhooks slow callbacks. A dropped command is counted under `log_tag` (a string literal,
// e.g. "[hotkey]"); the loop writes the line "{log_tag} runtime channel full, command dropped:
// kind={}" later (write_dropped_command_lines). When the channel is closed there is no loop, so
// the "closed" line goes through the real-time line buffer instead.
inline base::TrySendStatus send_without_waiting(RuntimeSender& sender, RuntimeCommand command,
                                                std::string_view log_tag) {
  auto outcome = sender.try_send(std::move(command));
  if (outcome.sent()) return base::TrySendStatus::Sent;
  const base::TrySendStatus why = outcome.status();
  const std::size_t kind = kind_index(outcome.take_value());
  if (why == base::TrySendStatus::Closed) {
    sender.record_drop({}, kind, why);
    base::log_linef_realtime(kDroppedCommandLine, log_tag, detail::drop_word(why), kind_label_at(kind));
  } else {
    sender.record_drop(log_tag, kind, why);
  }
  return why;
}

// The auto-dictionary keyboard watcher's send: like send_quietly, but it refuses (and counts) the
// command while fewer than kWatcherKeepFree places are free, so a typing burst never fills the
// channel in front of the trigger hooks.
inline base::TrySendStatus send_watcher_without_waiting(RuntimeSender& sender, RuntimeCommand command) {
  auto outcome = sender.try_send(std::move(command), kWatcherKeepFree);
  if (!outcome.sent()) sender.record_drop({}, 0, outcome.status());
  return outcome.status();
}

// Called by the command loop on its own task: writes one line per (tag, kind, reason) the hooks
// dropped since the last call.
inline void write_dropped_command_lines(RuntimeReceiver& receiver) {
  receiver.drain_drops([](std::string_view tag, std::size_t kind, base::TrySendStatus why, std::uint32_t count) {
    std::string line = fmt::format(kDroppedCommandLine, tag, detail::drop_word(why), kind_label_at(kind));
    if (count > 1) line += fmt::format(kDroppedCountSuffix, count);
    base::log_line(line);
  });
}

}  // namespace voxella::model::runtime
