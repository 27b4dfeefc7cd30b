#pragma once
// TaskCoordinator: the owner of the one task that may be active, its TaskState and the
// CaptureStateFlag the trigger hooks read.
//
// Promises:
// - Touched only by the command loop and the handlers it calls, on the loop's own task; it has no
//   lock. The flag is the only value shared with other threads.
// - Every state change goes through the fixed table of allowed transitions; a refused change is
//   logged and leaves the state alone. The only direct settings are creation (Recording), resume
//   (Injecting) and fail_active_task (Failed). Nothing outside this class can change the state.
// - Nothing fails outwardly: refusals are log lines and a false, null or Nothing answer.
// - Worker results and task timers carry a trace id; a result of any task but the active one is
//   dropped with a log line and changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/runtime/loop/runtime_vocabulary.h"
#include "app/runtime/loop/task_types.h"
#include "base/runtime/clock.h"

namespace voxella::app::runtime {

inline constexpr std::string_view kTaskResumeIdPrefix = "task-resume-";
// A final transcript of at least this many trimmed characters makes a long press.
inline constexpr std::size_t kLongPressMinChars = 80;
inline constexpr std::string_view kCanceledError = "CANCELED";
inline constexpr std::string_view kEmptyAsrCode = "ERR_ASR_004";
inline constexpr std::string_view kEmptyAsrMessage = "ASR 返回空文本";

// What the rewrite answer (or the loop) tells about how the text was organised.
struct OrganizeInfo {
  std::string prompt_version;
  std::string label;
  Domain domain = Domain::General;
  Scene scene = Scene::PlainInput;
  std::optional<StylePreference> style;
};

// The fields of the active task. Everything but the state is written by the text paths; the state
// belongs to the TaskCoordinator.
class ActiveTask {
 public:
  std::optional<std::uint64_t> duration_ms;
  std::string task_id;
  std::string trace_id;
  FocusSnapshot target;  // the window in front when the task began
  std::optional<std::string> raw_text;
  std::optional<std::string> final_text;
  std::optional<OrganizeInfo> organize_info;
  std::optional<std::string> error;
  // Local RFC 3339 stamps with milliseconds and a numeric offset (now_rfc3339_millis).
  std::optional<std::string> record_start_at, record_end_at, asr_start_at, asr_end_at;
  std::optional<std::string> organize_start_at, organize_end_at, inject_start_at, inject_end_at;
  std::optional<std::string> asr_provider;
  std::optional<std::string> llm_provider;
  std::optional<std::string> cursor_before, cursor_after;
  base::Clock::time_point created_at;
  std::optional<AppRoute> route;
  PressType press_type = PressType::Short;
  std::optional<LengthHint> length_hint;
  std::optional<StylePreference> style;

  TaskState state() const { return state_; }
  // Sets duration_ms to the whole milliseconds since creation; paths that end the task call it
  // just before their snapshot.
  void stamp_duration();

 private:
  friend class TaskCoordinator;
  TaskState state_ = TaskState::Recording;
};

// The timing part and the whole record of a finished task, written to history and telemetry.
using model::PerfTrace;
using model::TaskRecord;

// The coordinator's answer to a command, applied by the text path.
namespace action {
struct AfterAsrShort {
  std::string text;
};
struct AfterAsrLong {
  std::string text;
};
struct AfterAsrHelpMeDo {
  std::string text;
};
struct AfterAsrTranslation {
  std::string text;
  std::optional<std::string> translation_source_language;
  std::optional<std::string> translation_target_language;
};
struct RunInject {
  std::string text;
};
struct ShowResultCard {
  std::string text;
  ResultCardLongOrganize result_card;
  std::string llm_provider;
};
struct CompleteInserted {};
struct Undo {};
struct Canceled {};
struct Failed {
  std::optional<TaskRecord> record;
  std::string code;
  std::string message;
};
struct Nothing {};
}  // namespace action

using CoordinatorAction =
    std::variant<action::AfterAsrShort, action::AfterAsrLong, action::AfterAsrHelpMeDo, action::AfterAsrTranslation,
                 action::RunInject, action::ShowResultCard, action::CompleteInserted, action::Undo, action::Canceled,
                 action::Failed, action::Nothing>;

// True when the fixed table lets a task move from `from` to `to`.
bool is_allowed_transition(TaskState from, TaskState to);

// The current local time as "2024-05-01T09:30:12.345+08:00"; every task stamp uses it.
std::string now_rfc3339_millis();

class TaskCoordinator {
 public:
  // Resets the shared flag to 0 (no task).
  explicit TaskCoordinator(CaptureStateFlag flag);
  TaskCoordinator(const TaskCoordinator&) = delete;
  TaskCoordinator& operator=(const TaskCoordinator&) = delete;

  // A new Recording task with fresh task and trace ids, or nullptr while a task is active. The
  // pointer stays valid until the task is removed.
  ActiveTask* create_task(PressType press_type, FocusSnapshot target);
  // A pending insert taken up again, directly in Injecting, keeping its trace id; nullptr while a
  // task is active.
  ActiveTask* resume_task(std::string trace_id, FocusSnapshot target, PressType press_type);
  // Moves the task along the table; false (and a log line) when refused or when there is no task.
  bool transition_to(TaskState next);
  // Turns a command into the action the text path applies; the command is consumed.
  CoordinatorAction handle_command(RuntimeCommand command);
  // Fails the task with `error_text`, snapshots it with outcome "failed:{error}", removes it and
  // clears the flag. Null when there was no task.
  std::optional<TaskRecord> fail_active_task(std::string_view error_text);
  // The record of the task as it stands; the task stays in place. Null when there is no task.
  std::optional<TaskRecord> snapshot_task(std::string_view outcome, TaskOutcome status) const;
  // Ends the task after its snapshot: drops it and sets the flag to 0.
  void remove_task();

  ActiveTask* task() { return task_ ? &*task_ : nullptr; }
  const ActiveTask* task() const { return task_ ? &*task_ : nullptr; }
  const CaptureStateFlag& capture_flag() const { return flag_; }

 private:
  CoordinatorAction on_asr_final(worker::AsrFinal final);
  CoordinatorAction on_organized(worker::Organized organized);
  CoordinatorAction on_injected(worker::Injected injected);
  CoordinatorAction on_failed(worker::Failed failed);
  bool is_active_trace(std::string_view trace_id) const;

  std::optional<ActiveTask> task_;
  CaptureStateFlag flag_;
};

}  // namespace voxella::app::runtime
