#pragma once
// HelpMeDoTaskManager: the in-memory list of HelpMeDo tasks and the set of tasks the agent card has
// acknowledged taking over. One per process, shared by the runtime's command loop, its worker jobs
// (completion, takeover watchdog) and the command handlers on other threads; nothing is persisted.
//
// Promises:
// - Every operation that names a task finds the first task whose id equals the argument byte for
//   byte, and returns an independent copy of the record after the change, never a reference.
// - The list lock is held for one whole find-change-copy and released before returning. The
//   acknowledgement lock is taken only after the list lock is released; no operation holds both.
// - Events are emitted after both locks are released; the counters they carry are read under a
//   separate short lock, so they may already include a later change.
// - New tasks are appended; above 20 tasks the oldest finished, unpinned ones are pruned (running
//   and pinned tasks never are, so the list may stay above 20).
// - cancelled is final: completing or failing a cancelled task returns it unchanged. Any other
//   later outcome overwrites an earlier one.
// - A lock left poisoned by a holder that failed inside ends the program.
//
// The pages never see a task, only its view (build_help_me_do_task_view), which carries neither
// the instruction, nor the answer, nor the error message, nor the captured context.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/storage/history_jobs.h"
#include "base/result.h"
#include "base/sync.h"
#include "core/assistant/intent_router.h"
#include "model/finished_task.h"
#include "model/help_me_do_records.h"

namespace voxella::core {

using model::AgentTaskCounters;
using model::AgentTaskKind;
using model::AgentTaskStatus;
using model::ContextBlock;
using model::ContextSource;
using model::FocusSnapshot;
using model::HelpMeDoTaskView;
using model::IntentDiagnostics;

inline constexpr std::size_t kHelpMeDoTaskLimit = 20;
inline constexpr std::size_t kHelpMeDoContextBlockLimit = 5;
inline constexpr std::size_t kHelpMeDoTitleChars = 24;

inline constexpr std::string_view kHelpMeDoTaskUpsertEvent = "help_me_do_task_upsert";
inline constexpr std::string_view kHelpMeDoTaskRemovedEvent = "help_me_do_task_removed";

// The providers whose answers mark the execution path, and the paths they mark.
inline constexpr std::string_view kFallbackProvider = "fallback";
inline constexpr std::string_view kLocalPlaceholderProvider = "local_placeholder";
inline constexpr std::string_view kAgentProvider = "agent";

// One HelpMeDo task. At most one of result_text and result_chars is present.
struct HelpMeDoTask {
  std::string task_id;   // "hmd-task-" + UUID
  std::string trace_id;  // the voice task whose recording gave the instruction
  std::string title;     // first 24 characters + "…", the whole instruction, or "（空指令）"
  std::string instruction;
  AgentTaskKind kind = AgentTaskKind::Text;
  AgentTaskStatus status = AgentTaskStatus::Running;
  ContextSource source_kind = ContextSource::None;
  std::optional<FocusSnapshot> target_focus;  // the window in front when the recording started
  std::vector<ContextBlock> context_blocks;   // at most 5
  std::optional<std::string> intent_hint;     // "translate", "qa", "draft" or "research"
  std::optional<std::string> progress_label;  // "思考中" until the task finishes
  std::optional<std::string> result_text;
  std::optional<std::uint64_t> result_chars;  // kept instead of the text where only the count may be
  std::optional<std::string> provider;
  std::optional<std::string> model;  // the model that produced the answer
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<IntentDiagnostics> diagnostics;
  std::int64_t created_at = 0;  // UTC ms since the Unix epoch
  std::int64_t updated_at = 0;
  bool unread = false;
  bool pinned = false;  // no operation sets it; pruning and clearing keep pinned tasks
};

// What create_help_me_do_task gives back: the new task and the ids pruned to make room, ordered
// from the last list position to the first.
struct CreatedHelpMeDoTask {
  HelpMeDoTask task;
  std::vector<std::string> pruned_task_ids;
};

class HelpMeDoTaskManager {
 public:
  // `events` receives the broadcasts of the report and clear operations below.
  explicit HelpMeDoTaskManager(std::shared_ptr<storage::EventSink> events);
  HelpMeDoTaskManager(const HelpMeDoTaskManager&) = delete;
  HelpMeDoTaskManager& operator=(const HelpMeDoTaskManager&) = delete;

  // Appends a running task (progress "思考中", created_at = updated_at = now) and prunes above 20.
  CreatedHelpMeDoTask create_help_me_do_task(std::string trace_id, AgentTaskKind kind, std::string instruction,
                                             ContextSource source_kind, std::optional<FocusSnapshot> target_focus,
                                             std::optional<IntentDiagnostics> diagnostics);
  // Keeps the first 5 blocks and the hint; updated_at and unread stay.
  std::optional<HelpMeDoTask> attach_help_me_do_context(std::string_view task_id, std::vector<ContextBlock> blocks,
                                                        std::optional<std::string> intent_hint);
  // Succeeded with the answer text; a blank execution path in the diagnostics is filled from the
  // provider. The id leaves the acknowledgement set.
  std::optional<HelpMeDoTask> complete_help_me_do_task(std::string_view task_id, std::string text, std::string provider,
                                                       std::optional<std::string> model, std::uint64_t duration_ms);
  // As complete_help_me_do_task, keeping only the answer's character count.
  std::optional<HelpMeDoTask> complete_help_me_do_task_count_only(std::string_view task_id, std::uint64_t chars,
                                                                  std::string provider,
                                                                  std::optional<std::string> model,
                                                                  std::uint64_t duration_ms);
  // Failed with the code and message; the result is cleared, provider/model/duration stay.
  std::optional<HelpMeDoTask> fail_help_me_do_task(std::string_view task_id, std::string error_code,
                                                   std::string error_message);
  // As fail_help_me_do_task, but only while the task is still running, checked and changed under
  // one hold of the list lock: a deadline that fires as the task ends cannot overwrite its outcome.
  // Nothing when the task is gone or no longer running.
  std::optional<HelpMeDoTask> fail_help_me_do_task_if_running(std::string_view task_id, std::string error_code,
                                                              std::string error_message);
  // Failed, keeping the fallback text as the result and provider "fallback".
  std::optional<HelpMeDoTask> fail_help_me_do_task_with_fallback(std::string_view task_id, std::string fallback_text,
                                                                 std::string error_code, std::string error_message);
  // As fail_help_me_do_task_with_fallback, keeping only the fallback text's character count.
  std::optional<HelpMeDoTask> fail_help_me_do_task_count_only(std::string_view task_id, std::uint64_t fallback_chars,
                                                              std::string error_code, std::string error_message);
  // Writes needs_card, execution_path and the answer's provider and model into the diagnostics
  // (replacing any value); a task without diagnostics is returned unchanged. No timestamp changes.
  std::optional<HelpMeDoTask> record_help_me_do_outcome(std::string_view task_id, bool needs_card,
                                                        std::string execution_path, std::optional<std::string> provider,
                                                        std::optional<std::string> model);
  // A running task becomes cancelled. Errors: "task not found: {}", "task {} is not running
  // (current: {})" with the status's display name.
  base::Result<HelpMeDoTask> abort_help_me_do_task(std::string_view task_id);
  std::optional<HelpMeDoTask> get_help_me_do_task(std::string_view task_id) const;
  // Clears unread (updated_at = now only when it was set).
  std::optional<HelpMeDoTask> mark_help_me_do_task_seen(std::string_view task_id);
  // Removes the task whatever its status; the acknowledgement set is not touched.
  bool remove_help_me_do_task(std::string_view task_id);
  // Copies of all tasks, created_at descending; equal created_at keep their list order.
  std::vector<HelpMeDoTask> snapshot_help_me_do_tasks() const;
  AgentTaskCounters help_me_do_task_counters() const;
  // Drops every task that is neither running nor pinned (queued ones too); the count removed.
  std::size_t remove_finished_help_me_do_tasks();

  void acknowledge_takeover(std::string_view task_id);
  bool is_takeover_acknowledged(std::string_view task_id) const;
  void clear_takeover_acknowledgement(std::string_view task_id);

  // Where this manager's events go.
  storage::EventSink& events() const { return *events_; }

 private:
  friend struct HelpMeDoTaskManagerTestPeer;
  using TaskList = std::vector<HelpMeDoTask>;
  using AckSet = std::set<std::string, std::less<>>;

  base::Mutex<TaskList>::Guard lock_tasks() const;
  base::Mutex<AckSet>::Guard lock_acks() const;
  // Applies a complete or fail change to the task; when it changed, the id leaves the
  // acknowledgement set after the list lock is released.
  std::optional<HelpMeDoTask> finish(std::string_view task_id, const std::function<bool(HelpMeDoTask&)>& change);

  std::shared_ptr<storage::EventSink> events_;
  mutable base::Mutex<TaskList> tasks_;
  mutable base::Mutex<AckSet> acks_;
};

// The task's page form; its title is always "语音助手任务".
HelpMeDoTaskView build_help_me_do_task_view(const HelpMeDoTask& task);

// The diagnostics name primary material "selected_text": the answer may be kept only as a count
// and always goes to the result card.
bool is_selected_text_task(const HelpMeDoTask& task);

// The display name of a status ("Succeeded"), used only in the abort refusal.
std::string_view status_display_name(AgentTaskStatus status);

// The names of `kinds`, in the same order.
std::vector<std::string> material_kind_names(const std::vector<MaterialKind>& kinds);

// The label shown with recent results and in the card ("selected text"); none for none.
std::optional<std::string_view> context_source_label(ContextSource source);

// {"task":view,"counters":counters} and {"task_id":id,"counters":counters}.
std::string help_me_do_task_upsert_payload(const HelpMeDoTaskView& view, const AgentTaskCounters& counters);
std::string help_me_do_task_removed_payload(std::string_view task_id, const AgentTaskCounters& counters);

// Broadcast the task's view (or its removal) with the counters read just before; a refused emit
// is logged and ignored.
void emit_help_me_do_task_upsert(HelpMeDoTaskManager& manager, const HelpMeDoTask& task);
void emit_help_me_do_task_removed(HelpMeDoTaskManager& manager, std::string_view task_id);

// The agent card's outcome report; every field after status is optional.
struct AgentResultReport {
  std::string task_id = {};
  std::string status = {};  // exactly "succeeded", "failed" or "aborted"
  std::optional<std::string> text = std::nullopt;
  std::optional<std::string> error_code = std::nullopt;
  std::optional<std::string> error_message_safe = std::nullopt;
  std::optional<std::uint64_t> duration_ms = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> model = std::nullopt;
};

// Stores the report in the task, emits help_me_do_task_upsert and answers the view. Who may
// report is the command's to decide, not this. Errors: "invalid status: {} (expected succeeded |
// failed | aborted)", "task not found: {}", "succeeded status requires text".
base::Result<HelpMeDoTaskView> report_help_me_do_agent_result_inner(HelpMeDoTaskManager& manager,
                                                                    const AgentResultReport& report);

// Drops every task that is neither running nor pinned and emits one help_me_do_task_removed per
// removed task (newest first, all with the same counters); the count removed.
std::size_t clear_completed_help_me_do_tasks_inner(HelpMeDoTaskManager& manager);

}  // namespace voxella::core
