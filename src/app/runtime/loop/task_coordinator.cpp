/*
 * Keeps at most one active task and answers each command with the action to carry out next. A task
 * begins in Recording through create_task or in Injecting through resume_task, moves on through
 * transition_to, and on failure or cancel is copied into a record before it is destroyed.
 * Recognition, organizing and failure results must carry the active trace id, so late ones from an
 * earlier task are dropped. The capture flag follows the task as Recording, Busy or NoTask.
 */
#include "app/runtime/loop/task_coordinator.h"

#include <array>
#include <chrono>
#include <utility>

#include "base/ids.h"
#include "base/log.h"
#include "base/overloaded.h"
#include "base/time.h"
#include "base/utf8.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kRefuseCreate = "[coordinator] 拒绝创建任务：已有活跃任务";
constexpr std::string_view kRefuseResume = "[coordinator] 拒绝恢复任务：已有活跃任务";
constexpr std::string_view kNoTaskTransition = "[coordinator] 状态转移失败：没有活跃任务";
constexpr std::string_view kStaleOrganized = "[coordinator] stale Organized dropped (no matching active task)";
constexpr std::string_view kStaleAsrFinal = "[coordinator] stale AsrFinal dropped (no matching active task)";
constexpr std::string_view kStaleFailed = "[coordinator] stale Failed dropped (no matching active task)";
constexpr std::string_view kCardMissing =
    "[coordinator] output_kind=card but result_card missing → fallback to RunInject";
constexpr std::string_view kInsertedRefused = "[coordinator] Injecting → Inserted 转移失败";
constexpr std::string_view kFailedOutcomePrefix = "failed:";
constexpr std::string_view kCardOutputKind = "card";
constexpr std::string_view kFallbackLabel = "fallback";

// Allowed targets of each state, one bit per TaskState, in TaskState order.
constexpr std::uint16_t bit(TaskState s) { return static_cast<std::uint16_t>(1U << static_cast<unsigned>(s)); }
// Both ends are open from every state, themselves included, so the table never stands in the way
// of ending a task.
constexpr std::uint16_t kEndStates = bit(TaskState::Canceled) | bit(TaskState::Failed);
// A row is found by its state's enum value, so a new or moved TaskState needs its row at the same
// place. A row left out at the end would be zero and allow nothing, not even the end states.
// Injecting and WaitingInsert lead to each other, so an insertion can wait and then be taken up
// again.
constexpr std::array<std::uint16_t, kTaskStateCount> kAllowed{
    /* Idle */ static_cast<std::uint16_t>(bit(TaskState::Recording) | kEndStates),
    /* Recording */ static_cast<std::uint16_t>(bit(TaskState::Transcribing) | kEndStates),
    /* Transcribing */ static_cast<std::uint16_t>(bit(TaskState::Organizing) | bit(TaskState::Injecting) | kEndStates),
    /* Organizing */ static_cast<std::uint16_t>(bit(TaskState::Injecting) | kEndStates),
    /* Injecting */ static_cast<std::uint16_t>(bit(TaskState::WaitingInsert) | bit(TaskState::Inserted) | kEndStates),
    /* WaitingInsert */ static_cast<std::uint16_t>(bit(TaskState::Injecting) | kEndStates),
    /* Inserted */ static_cast<std::uint16_t>(bit(TaskState::Idle) | bit(TaskState::UndoWindowClosed) | kEndStates),
    /* UndoWindowClosed */ kEndStates,
    /* Canceled */ kEndStates,
    /* Failed */ kEndStates,
};

// Only Recording is told apart. Even Inserted, Canceled and Failed read as Busy, until remove_task
// stores NoTask.
CaptureState flag_for(TaskState s) { return s == TaskState::Recording ? CaptureState::Recording : CaptureState::Busy; }

}  // namespace

bool is_allowed_transition(TaskState from, TaskState to) {
  // From Recording, for example, the row holds the Transcribing bit but not the Injecting bit, so
  // a jump straight to insertion gives 0 and is refused.
  return (kAllowed[static_cast<std::size_t>(from)] & bit(to)) != 0;
}

// These stamps are local wall-clock time, while created_at and duration_ms rest on base::Clock;
// the two should not be mixed in one calculation.
std::string now_rfc3339_millis() { return base::format_local_millis(base::wall_now()); }

void ActiveTask::stamp_duration() {
  const auto elapsed = base::Clock::now() - created_at;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Whole milliseconds, rounded down: 1999.9 ms is stored as 1999. A negative span becomes 0,
  // since the unsigned cast would turn it into a huge number.
  duration_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Whatever the flag held before, it starts at NoTask, in step with the empty task slot.
TaskCoordinator::TaskCoordinator(CaptureStateFlag flag) : flag_(std::move(flag)) { flag_.store(CaptureState::NoTask); }

// Null means a task is already active, and that task is left untouched. Otherwise the pointer
// leads into the coordinator's own slot and dangles once remove_task has run, so it must not be
// kept beyond the task's life.
ActiveTask* TaskCoordinator::create_task(PressType press_type, FocusSnapshot target) {
  if (task_) {
    base::log_line(kRefuseCreate);
    return nullptr;
  }
  // A fresh object is built in the slot, so no text, error or stamp of the previous task can leak
  // into this one.
  ActiveTask& t = task_.emplace();
  t.task_id = base::new_task_id();
  t.trace_id = base::new_trace_id();
  t.target = std::move(target);
  t.press_type = press_type;
  t.created_at = base::Clock::now();
  t.state_ = TaskState::Recording;
  flag_.store(CaptureState::Recording);
  return &t;
}

// Starts a task past recording and recognition, for text that is ready to insert. It keeps the
// caller's trace id, so results carrying that id match again, but gets a new task id with its own
// prefix. Null and the pointer's lifetime are as in create_task.
ActiveTask* TaskCoordinator::resume_task(std::string trace_id, FocusSnapshot target, PressType press_type) {
  if (task_) {
    base::log_line(kRefuseResume);
    return nullptr;
  }
  ActiveTask& t = task_.emplace();
  t.task_id = base::new_prefixed_id(kTaskResumeIdPrefix);
  t.trace_id = std::move(trace_id);
  t.target = std::move(target);
  t.press_type = press_type;
  t.created_at = base::Clock::now();
  t.state_ = TaskState::Injecting;
  flag_.store(CaptureState::Busy);
  base::log_linef("[coordinator] 恢复任务: trace_id={}", t.trace_id);
  return &t;
}

// A refusal changes neither state nor flag, so callers can give up on false without undoing
// anything. On success both change together: Recording to Transcribing turns the flag to Busy, and
// Transcribing to Organizing leaves it there.
bool TaskCoordinator::transition_to(TaskState next) {
  if (!task_) {
    base::log_line(kNoTaskTransition);
    return false;
  }
  const TaskState current = task_->state_;
  if (!is_allowed_transition(current, next)) {
    base::log_linef("[coordinator] 非法状态转移: {} → {}", task_state_name(current), task_state_name(next));
    return false;
  }
  task_->state_ = next;
  flag_.store(flag_for(next));
  base::log_linef("[coordinator] 状态转移: {} → {}", task_state_name(current), task_state_name(next));
  return true;
}

bool TaskCoordinator::is_active_trace(std::string_view trace_id) const { return task_ && task_->trace_id == trace_id; }

// Takes the command by value because the handlers move texts and cards out of it into the returned
// action.
CoordinatorAction TaskCoordinator::handle_command(RuntimeCommand command) {
  auto on_user = [&](UserCommand& c) -> CoordinatorAction {
    if (std::holds_alternative<user::UndoKeyPressed>(c)) return action::Undo{};
    // Undo is answered above even without a task, whereas a cancel with nothing to cancel gives
    // Nothing.
    if (!std::holds_alternative<user::CancelCurrentTask>(c) || !task_) return action::Nothing{};
    if (auto record = fail_active_task(kCanceledError)) {
      // A cancelled task leaves no history row.
      base::log_linef("[coordinator] 任务取消: trace_id={}", record->trace_id);
    }
    return action::Canceled{};
  };
  auto on_worker = [&](WorkerEvent& e) -> CoordinatorAction {
    // There is no catch-all case, so a new WorkerEvent alternative does not compile until it is
    // given a handler here. The four that only log belong to the loop, which must take them before
    // they get this far.
    return std::visit(
        base::Overloaded{
            [&](worker::AsrFinal& f) -> CoordinatorAction { return on_asr_final(std::move(f)); },
            [&](worker::Organized& o) -> CoordinatorAction { return on_organized(std::move(o)); },
            [&](worker::Injected& i) -> CoordinatorAction { return on_injected(std::move(i)); },
            [&](worker::Failed& f) -> CoordinatorAction { return on_failed(std::move(f)); },
            [](worker::ShortOrganized&) -> CoordinatorAction {
              base::log_line("[coordinator] ⚠ ShortOrganized 不应到达 coordinator，应在 run_loop 中拦截");
              return action::Nothing{};
            },
            [](worker::TranslationFailed&) -> CoordinatorAction {
              base::log_line("[coordinator] ⚠ TranslationFailed 不应到达 coordinator，应在 run_loop 中拦截");
              return action::Nothing{};
            },
            [](worker::HelpMeDoCompleted&) -> CoordinatorAction {
              base::log_line("[coordinator] ⚠ HelpMeDoCompleted 不应到达 coordinator，应在 run_loop 中拦截");
              return action::Nothing{};
            },
            [](worker::HelpMeDoFailed&) -> CoordinatorAction {
              base::log_line("[coordinator] ⚠ HelpMeDoFailed 不应到达 coordinator，应在 run_loop 中拦截");
              return action::Nothing{};
            },
        },
        e);
  };
  return std::visit(
      base::Overloaded{on_user, on_worker, [](InternalCommand&) -> CoordinatorAction { return action::Nothing{}; }},
      command.family());
}

CoordinatorAction TaskCoordinator::on_asr_final(worker::AsrFinal final) {
  if (!is_active_trace(final.trace_id)) {
    base::log_line(kStaleAsrFinal);
    return action::Nothing{};
  }
  AsrTranscript& transcript = final.transcript;
  // Copied, not moved: the same text is measured below and then moved into the action.
  task_->raw_text = transcript.text;
  task_->asr_provider = transcript.provider;
  if (transcript.finish_to_final_ms)
    base::log_linef("[coordinator] ASR finish_to_final={}ms", *transcript.finish_to_final_ms);
  if (transcript.duration_ms) base::log_linef("[coordinator] ASR duration={}ms", *transcript.duration_ms);
  if (transcript.x_tt_logid) base::log_linef("[coordinator] ASR x_tt_logid={}", *transcript.x_tt_logid);

  // A view into transcript.text, valid only until that text is moved. It decides emptiness and
  // length; the action carries the untrimmed text.
  const std::string_view trimmed = base::utf8::trim(transcript.text);
  if (trimmed.empty()) {
    // The task is gone and the flag is NoTask before the action is returned, so whoever handles it
    // has only the record to work with.
    auto record = fail_active_task(kEmptyAsrCode);
    if (!record) return action::Nothing{};
    return action::Failed{std::move(record), std::string(kEmptyAsrCode), std::string(kEmptyAsrMessage)};
  }

  switch (task_->press_type) {
    case PressType::HelpMeDo:
      // Organizing can be entered only from Transcribing, so the task must have been moved there
      // before its transcript arrives; one still in Recording is refused and yields Nothing.
      if (!transition_to(TaskState::Organizing)) return action::Nothing{};
      return action::AfterAsrHelpMeDo{std::move(transcript.text)};
    case PressType::Translation:
      if (!transition_to(TaskState::Organizing)) return action::Nothing{};
      return action::AfterAsrTranslation{std::move(transcript.text), std::move(final.translation_source_language),
                                         std::move(final.translation_target_language)};
    case PressType::Short:
    case PressType::Long:
      break;
  }
  // For ordinary dictation the spoken length overrides the press type set at the start. A text of
  // exactly kLongPressMinChars scalars is Long and goes to organizing; one scalar fewer is Short
  // and goes straight to insertion. Surrounding white space does not count.
  if (base::utf8::count_scalars(trimmed) >= kLongPressMinChars) {
    task_->press_type = PressType::Long;
    if (!transition_to(TaskState::Organizing)) return action::Nothing{};
    return action::AfterAsrLong{std::move(transcript.text)};
  }
  task_->press_type = PressType::Short;
  if (!transition_to(TaskState::Injecting)) return action::Nothing{};
  return action::AfterAsrShort{std::move(transcript.text)};
}

CoordinatorAction TaskCoordinator::on_organized(worker::Organized organized) {
  if (!is_active_trace(organized.trace_id)) {
    base::log_line(kStaleOrganized);
    return action::Nothing{};
  }
  base::log_linef("[coordinator] worker organized: output_kind={}, has_card={}",
                  organized.output_kind ? std::string_view(*organized.output_kind) : std::string_view("none"),
                  organized.result_card.has_value());
  task_->final_text = organized.text;
  task_->llm_provider = organized.llm_provider;
  task_->organize_end_at = now_rfc3339_millis();
  // Details already stored are kept and only the prompt version is replaced. Without any, a set
  // labelled as fallback is built from the task's route, or from a default route when it has none.
  if (task_->organize_info) {
    task_->organize_info->prompt_version = organized.prompt_version;
  } else {
    const AppRoute route = task_->route.value_or(AppRoute{});
    task_->organize_info =
        OrganizeInfo{organized.prompt_version, std::string(kFallbackLabel), route.domain, route.scene, std::nullopt};
  }
  // A result shown as a card passes through Injecting too, so both outcomes below start from the
  // same state.
  if (!transition_to(TaskState::Injecting)) return action::Nothing{};

  // An absent output_kind compares unequal and takes the insertion path.
  if (organized.output_kind == kCardOutputKind) {
    if (organized.result_card) {
      return action::ShowResultCard{std::move(organized.text), std::move(*organized.result_card),
                                    std::move(organized.llm_provider)};
    }
    base::log_line(kCardMissing);
  }
  return action::RunInject{std::move(organized.text)};
}

CoordinatorAction TaskCoordinator::on_injected(worker::Injected injected) {
  if (task_) task_->final_text = injected.text;
  // Only Injecting has Inserted among its targets, so the call in this branch cannot change the
  // state and serves its log line alone.
  if (!task_ || task_->state_ != TaskState::Injecting) {
    // Logs the refusal (no task, or illegal from the current state).
    transition_to(TaskState::Inserted);
    base::log_line(kInsertedRefused);
  } else {
    transition_to(TaskState::Inserted);
  }
  base::log_linef("[coordinator] 注入完成: {} 字符", injected.chars);
  return action::CompleteInserted{};
}

CoordinatorAction TaskCoordinator::on_failed(worker::Failed failed) {
  if (!is_active_trace(failed.trace_id)) {
    base::log_line(kStaleFailed);
    return action::Nothing{};
  }
  auto record = fail_active_task(failed.code);
  return action::Failed{std::move(record), std::move(failed.code), std::move(failed.message)};
}

// Sets Failed directly instead of through transition_to. The order matters: error and duration
// must be in place before the snapshot copies them, and the snapshot must be taken before the task
// is removed. An error text "x" gives the trace outcome "failed:x" and the error code "x". Without
// a task it returns nothing but still resets the flag.
std::optional<TaskRecord> TaskCoordinator::fail_active_task(std::string_view error_text) {
  std::optional<TaskRecord> record;
  if (task_) {
    task_->error = std::string(error_text);
    task_->stamp_duration();
    task_->state_ = TaskState::Failed;
    record = snapshot_task(std::string(kFailedOutcomePrefix) + std::string(error_text), TaskOutcome::Failed);
  }
  remove_task();
  return record;
}

// Copies the task and leaves it active. The duration is whatever stamp_duration last stored, so
// that call has to come first.
std::optional<TaskRecord> TaskCoordinator::snapshot_task(std::string_view outcome, TaskOutcome status) const {
  if (!task_) return std::nullopt;
  const ActiveTask& t = *task_;
  TaskRecord r;
  // Without a final text, output_chars keeps its default.
  if (t.final_text) r.output_chars = base::utf8::count_scalars(*t.final_text);
  r.duration_ms = t.duration_ms;
  r.trace_id = t.trace_id;
  r.task_id = t.task_id;
  r.app_name = t.target.app_name;
  r.app_executable = t.target.app_executable;
  r.window_title = t.target.window_title;
  // Filled by position: the order must follow PerfTrace's fields, and swapping two of the same
  // type would still compile.
  r.perf_trace = PerfTrace{t.trace_id,      t.task_id,    std::string(outcome), t.record_start_at, t.record_end_at,
                           t.asr_start_at,  t.asr_end_at, t.organize_start_at,  t.organize_end_at, t.inject_start_at,
                           t.inject_end_at, t.error,      t.press_type};
  r.raw_asr = t.raw_text;
  r.final_text = t.final_text;
  r.error_code = t.error;
  r.asr_provider = t.asr_provider;
  r.llm_provider = t.llm_provider;
  if (t.organize_info) r.prompt_version = t.organize_info->prompt_version;
  r.route = t.route;
  r.status = status;
  r.press_type = t.press_type;
  r.length_hint = t.length_hint;
  r.style = t.style;
  return r;
}

// Slot and flag are cleared together, since a flag left at Busy would report a task that no longer
// exists. Calling it with no task is harmless.
void TaskCoordinator::remove_task() {
  task_.reset();
  flag_.store(CaptureState::NoTask);
}

}  // namespace voxella::app::runtime
