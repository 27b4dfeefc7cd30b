/*
 * Keeps the list of assistant tasks in memory, moves each from running to succeeded, failed or
 * cancelled, and tells listeners about it. Methods of the manager work on the list under one lock
 * and hand out copies, so callers never hold a reference into it. Takeover acknowledgements sit
 * behind a second lock that is never held together with the first. The manager's own methods
 * broadcast nothing: the free functions at the end do so after a change, reading the counters
 * afresh. A cancelled task is final, so an answer arriving late leaves it as it is.
 */
#include "core/assistant/help_me_do_task_manager.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "base/ids.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"

namespace voxella::core {
namespace {

constexpr std::string_view kListPoisoned = "HelpMeDoTaskManager mutex poisoned";
constexpr std::string_view kAckPoisoned = "HelpMeDoTaskManager ack mutex poisoned";

constexpr std::string_view kEmptyInstructionTitle = "（空指令）";
constexpr std::string_view kThinkingLabel = "思考中";
constexpr std::string_view kViewTitle = "语音助手任务";

// Placeholders are filled through runtime formatting, so their number must match the arguments
// where each text is used.
constexpr std::string_view kTaskNotFound = "task not found: {}";
constexpr std::string_view kNotRunning = "task {} is not running (current: {})";
constexpr std::string_view kInvalidStatus = "invalid status: {} (expected succeeded | failed | aborted)";
constexpr std::string_view kSucceededNeedsText = "succeeded status requires text";
constexpr std::string_view kEmitFailedLine = "[runtime] emit event failed: event={}, err={}";

// The words an agent may report, matched exactly and with case; "aborted" leads to the status
// Cancelled.
constexpr std::string_view kStatusSucceeded = "succeeded";
constexpr std::string_view kStatusFailed = "failed";
constexpr std::string_view kStatusAborted = "aborted";
constexpr std::string_view kDefaultAgentErrorCode = "ERR_AGENT_FAILED";
constexpr std::string_view kDefaultAgentErrorMessage = "Agent 任务失败";

constexpr std::uint64_t kDefaultReportDurationMs = 0;

// A poisoned lock means a holder failed half-way through a change: the list can no longer be
// trusted, and nothing in the program could repair it.
[[noreturn]] void die(std::string_view text) {
  base::log_line(text);
  std::abort();
}

std::int64_t now_ms() { return base::unix_millis(base::wall_now()); }

// Works for a const and a non-const list, and the pointer it returns has the same constness. The
// pointer is good only while the caller holds the list lock and neither adds nor erases a task.
template <class List>
auto find_task(List& tasks, std::string_view task_id) -> decltype(&tasks.front()) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const HelpMeDoTask& t) { return t.task_id == task_id; });
  return it == tasks.end() ? nullptr : &*it;
}

// Queued and Running both count as unfinished, which keeps them out of pruning.
bool is_finished(AgentTaskStatus status) {
  return status == AgentTaskStatus::Succeeded || status == AgentTaskStatus::Failed ||
         status == AgentTaskStatus::Cancelled;
}

std::string title_for(std::string_view instruction) {
  if (instruction.empty()) return std::string(kEmptyInstructionTitle);
  return base::utf8::truncate_with_ellipsis(instruction, kHelpMeDoTitleChars);
}

// The path an answer took, as its provider tells it.
std::string_view execution_path_for(std::string_view provider) {
  // Any provider other than the two special ones is taken as an ordinary text generation.
  if (provider == kFallbackProvider) return name(ExecutionPath::ProxyUnsupportedFallback);
  if (provider == kLocalPlaceholderProvider) return name(ExecutionPath::LocalPlaceholder);
  return name(ExecutionPath::TextGenerate);
}

// What a finished task keeps of its answer: the text itself, or only its character count.
struct StoredResult {
  // At most one of the two is set; both stay empty for a failure that has no fallback to offer.
  std::optional<std::string> text;
  std::optional<std::uint64_t> chars;
};

// Ids of the finished, unpinned tasks to drop so the list returns to the limit, oldest
// created_at first; running and pinned tasks are never candidates.
std::vector<std::size_t> prune_positions(const std::vector<HelpMeDoTask>& tasks) {
  // This early return also keeps the subtraction further down from wrapping below zero.
  if (tasks.size() <= kHelpMeDoTaskLimit) return {};
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (is_finished(tasks[i].status) && !tasks[i].pinned) candidates.push_back(i);
  }
  // Positions are sorted by the age of their tasks. Tasks created in the same millisecond keep
  // their list order, so the one added first is dropped first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return tasks[a].created_at < tasks[b].created_at; });
  // Takes no more than the excess. With two tasks over the limit and one candidate, one goes and
  // the list stays one over, since running and pinned tasks are kept.
  candidates.resize(std::min(candidates.size(), tasks.size() - kHelpMeDoTaskLimit));
  // Highest position first, so the caller can erase one by one: after erasing position 5, position
  // 2 still names the same task.
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  return candidates;
}

// A failed broadcast is only logged. The change it reports has already been made in the list and
// is not undone.
void broadcast(HelpMeDoTaskManager& manager, std::string_view event, const std::string& payload) {
  auto sent = manager.events().broadcast(event, payload);
  if (!sent) base::log_linef(fmt::runtime(kEmitFailedLine), event, sent.error());
}

// Reading the counters takes the list lock, so this is called only after the guard of the
// preceding change has been released.
void emit_view(HelpMeDoTaskManager& manager, const HelpMeDoTaskView& view) {
  broadcast(manager, kHelpMeDoTaskUpsertEvent,
            help_me_do_task_upsert_payload(view, manager.help_me_do_task_counters()));
}

}  // namespace

HelpMeDoTaskManager::HelpMeDoTaskManager(std::shared_ptr<storage::EventSink> events) : events_(std::move(events)) {}

// The only way into the list for the methods below. The guard holds the lock until it is
// destroyed, so its scope in each method is the length of the critical section.
base::Mutex<HelpMeDoTaskManager::TaskList>::Guard HelpMeDoTaskManager::lock_tasks() const {
  auto guard = tasks_.lock();
  if (!guard) die(kListPoisoned);
  return std::move(*guard);
}

// No method holds this lock and the list lock at once, so there is no lock order to respect; a
// change that nests them would have to introduce one.
base::Mutex<HelpMeDoTaskManager::AckSet>::Guard HelpMeDoTaskManager::lock_acks() const {
  auto guard = acks_.lock();
  if (!guard) die(kAckPoisoned);
  return std::move(*guard);
}

// Adds a task that is already running and trims the list in the same critical section. It returns
// a copy of the new task with the ids that were dropped, since nothing is announced from here and
// the caller could not learn of them otherwise.
CreatedHelpMeDoTask HelpMeDoTaskManager::create_help_me_do_task(std::string trace_id, AgentTaskKind kind,
                                                                std::string instruction, ContextSource source_kind,
                                                                std::optional<FocusSnapshot> target_focus,
                                                                std::optional<IntentDiagnostics> diagnostics) {
  HelpMeDoTask task;
  task.task_id = base::new_help_me_do_task_id();
  task.trace_id = std::move(trace_id);
  // The title is cut from the instruction before the next line moves the instruction away.
  task.title = title_for(instruction);
  task.instruction = std::move(instruction);
  task.kind = kind;
  task.status = AgentTaskStatus::Running;
  task.source_kind = source_kind;
  task.target_focus = std::move(target_focus);
  task.progress_label = std::string(kThinkingLabel);
  task.diagnostics = std::move(diagnostics);
  task.created_at = task.updated_at = now_ms();

  CreatedHelpMeDoTask out;
  auto tasks = lock_tasks();
  tasks->push_back(std::move(task));
  // Copied before pruning, because erasing shifts the elements. The new task is running, so it is
  // never pruned itself, even when it is the one that takes the list over the limit.
  out.task = tasks->back();
  for (std::size_t position : prune_positions(*tasks)) {
    // The id is moved out first; after the erase this position holds another task or none.
    out.pruned_task_ids.push_back(std::move((*tasks)[position].task_id));
    tasks->erase(tasks->begin() + static_cast<std::ptrdiff_t>(position));
  }
  return out;
}

// Replaces the blocks and the hint of an earlier call rather than adding to them. The status is
// not looked at and updated_at stays as it was; an unknown id gives nullopt.
std::optional<HelpMeDoTask> HelpMeDoTaskManager::attach_help_me_do_context(std::string_view task_id,
                                                                           std::vector<ContextBlock> blocks,
                                                                           std::optional<std::string> intent_hint) {
  auto tasks = lock_tasks();
  HelpMeDoTask* task = find_task(*tasks, task_id);
  if (!task) return std::nullopt;
  // Keeps the first blocks and drops the rest, so the caller's order decides which survive.
  if (blocks.size() > kHelpMeDoContextBlockLimit) blocks.resize(kHelpMeDoContextBlockLimit);
  task->context_blocks = std::move(blocks);
  task->intent_hint = std::move(intent_hint);
  return *task;
}

namespace {

// Completes a task under the caller's lock; a cancelled task stays as it is. True when changed.
bool apply_success(HelpMeDoTask& task, StoredResult result, std::string provider, std::optional<std::string> model,
                   std::uint64_t duration_ms) {
  // An abort does not stop the request already on its way, so its answer can arrive afterwards.
  // Refusing it here keeps the task cancelled.
  if (task.status == AgentTaskStatus::Cancelled) return false;
  task.status = AgentTaskStatus::Succeeded;
  task.result_text = std::move(result.text);
  task.result_chars = result.chars;
  // An execution path already recorded (by the routing or the outcome) is the better witness.
  if (task.diagnostics && base::utf8::trim(task.diagnostics->execution_path).empty()) {
    // Worked out before provider is moved into the task below; after the move the comparison would
    // look at an unspecified string.
    task.diagnostics->execution_path = std::string(execution_path_for(provider));
  }
  task.provider = std::move(provider);
  task.model = std::move(model);
  task.duration_ms = duration_ms;
  task.progress_label.reset();
  task.updated_at = now_ms();
  // Makes the task count as unread until mark_help_me_do_task_seen clears the flag.
  task.unread = true;
  return true;
}

// Fails a task under the caller's lock; a cancelled task stays as it is. True when changed.
bool apply_failure(HelpMeDoTask& task, StoredResult fallback, std::optional<std::string> provider,
                   std::string error_code, std::string error_message) {
  if (task.status == AgentTaskStatus::Cancelled) return false;
  task.status = AgentTaskStatus::Failed;
  task.result_text = std::move(fallback.text);
  task.result_chars = fallback.chars;
  // Without a provider the one already on the task stays; the fallback variants pass
  // kFallbackProvider and so replace it.
  if (provider) task.provider = std::move(provider);
  task.error_code = std::move(error_code);
  task.error_message = std::move(error_message);
  task.progress_label.reset();
  task.updated_at = now_ms();
  task.unread = true;
  return true;
}

}  // namespace

// The shared frame of the completing and failing methods: find the task, apply the change, return
// a copy. The change runs under the list lock, so it must not call a manager method that takes
// that lock. nullopt means only that the id is unknown; a task the change refused still comes back
// as a copy.
std::optional<HelpMeDoTask> HelpMeDoTaskManager::finish(std::string_view task_id,
                                                        const std::function<bool(HelpMeDoTask&)>& change) {
  std::optional<HelpMeDoTask> copy;
  bool changed = false;
  {
    auto tasks = lock_tasks();
    HelpMeDoTask* task = find_task(*tasks, task_id);
    if (!task) return std::nullopt;
    changed = change(*task);
    // Copied inside the lock, so the caller sees the task exactly as this change left it.
    copy = *task;
  }
  // A cancelled task keeps its acknowledgement: nothing about it changed.
  if (changed) clear_takeover_acknowledgement(task_id);
  return copy;
}

std::optional<HelpMeDoTask> HelpMeDoTaskManager::complete_help_me_do_task(std::string_view task_id, std::string text,
                                                                          std::string provider,
                                                                          std::optional<std::string> model,
                                                                          std::uint64_t duration_ms) {
  // The lambda moves out of the parameters it captured by reference, which works because finish
  // calls it at most once.
  return finish(task_id, [&](HelpMeDoTask& task) {
    return apply_success(task, {std::move(text), std::nullopt}, std::move(provider), std::move(model), duration_ms);
  });
}

// For answers whose text must not stay in the list: the caller passes the character count, and the
// task looks finished with a result to the view all the same.
std::optional<HelpMeDoTask> HelpMeDoTaskManager::complete_help_me_do_task_count_only(std::string_view task_id,
                                                                                     std::uint64_t chars,
                                                                                     std::string provider,
                                                                                     std::optional<std::string> model,
                                                                                     std::uint64_t duration_ms) {
  return finish(task_id, [&](HelpMeDoTask& task) {
    return apply_success(task, {std::nullopt, chars}, std::move(provider), std::move(model), duration_ms);
  });
}

// Leaves the task without a result, in contrast to the fallback variants, and keeps the provider
// it had.
std::optional<HelpMeDoTask> HelpMeDoTaskManager::fail_help_me_do_task(std::string_view task_id, std::string error_code,
                                                                      std::string error_message) {
  return finish(task_id, [&](HelpMeDoTask& task) {
    return apply_failure(task, {}, std::nullopt, std::move(error_code), std::move(error_message));
  });
}

// Status test and failure happen under one lock, so an answer cannot slip in between them. Unlike
// the plain failure it also spares a task that has already succeeded or failed.
std::optional<HelpMeDoTask> HelpMeDoTaskManager::fail_help_me_do_task_if_running(std::string_view task_id,
                                                                                 std::string error_code,
                                                                                 std::string error_message) {
  bool failed = false;
  std::optional<HelpMeDoTask> task = finish(task_id, [&](HelpMeDoTask& t) {
    if (t.status != AgentTaskStatus::Running) return false;
    failed = apply_failure(t, {}, std::nullopt, std::move(error_code), std::move(error_message));
    return failed;
  });
  // finish returns a copy for an untouched task too, so the flag is needed to tell a real failure
  // from a refusal. Unknown and no longer running both end as nullopt.
  if (!failed) return std::nullopt;
  return task;
}

// The task becomes Failed yet keeps a result: the fallback text is stored as result_text, so the
// view reports has_result together with the error code.
std::optional<HelpMeDoTask> HelpMeDoTaskManager::fail_help_me_do_task_with_fallback(std::string_view task_id,
                                                                                    std::string fallback_text,
                                                                                    std::string error_code,
                                                                                    std::string error_message) {
  return finish(task_id, [&](HelpMeDoTask& task) {
    return apply_failure(task, {std::move(fallback_text), std::nullopt}, std::string(kFallbackProvider),
                         std::move(error_code), std::move(error_message));
  });
}

// As the fallback variant, but only the length of the fallback is kept.
std::optional<HelpMeDoTask> HelpMeDoTaskManager::fail_help_me_do_task_count_only(std::string_view task_id,
                                                                                 std::uint64_t fallback_chars,
                                                                                 std::string error_code,
                                                                                 std::string error_message) {
  return finish(task_id, [&](HelpMeDoTask& task) {
    return apply_failure(task, {std::nullopt, fallback_chars}, std::string(kFallbackProvider), std::move(error_code),
                         std::move(error_message));
  });
}

// Adds what is known of the route to the diagnostics and leaves status and updated_at alone.
// Called before completion, its non-blank execution path is the one apply_success keeps. A task
// without diagnostics is returned unchanged.
std::optional<HelpMeDoTask> HelpMeDoTaskManager::record_help_me_do_outcome(std::string_view task_id, bool needs_card,
                                                                           std::string execution_path,
                                                                           std::optional<std::string> provider,
                                                                           std::optional<std::string> model) {
  auto tasks = lock_tasks();
  HelpMeDoTask* task = find_task(*tasks, task_id);
  if (!task) return std::nullopt;
  if (task->diagnostics) {
    task->diagnostics->needs_card = needs_card;
    task->diagnostics->execution_path = std::move(execution_path);
    task->diagnostics->provider = std::move(provider);
    task->diagnostics->model = std::move(model);
  }
  return *task;
}

// Cancels a running task and refuses the rest with an error text, for example "task t1 is not
// running (current: Succeeded)". Because the test and the change share one lock, either the abort
// or an answer wins, never both.
base::Result<HelpMeDoTask> HelpMeDoTaskManager::abort_help_me_do_task(std::string_view task_id) {
  std::optional<HelpMeDoTask> copy;
  {
    auto tasks = lock_tasks();
    HelpMeDoTask* task = find_task(*tasks, task_id);
    if (!task) return base::Errf(kTaskNotFound, task_id);
    if (task->status != AgentTaskStatus::Running) {
      return base::Errf(kNotRunning, task_id, status_display_name(task->status));
    }
    task->status = AgentTaskStatus::Cancelled;
    task->progress_label.reset();
    task->updated_at = now_ms();
    // A cancelled task has no news to show, so it does not add to the unread count.
    task->unread = false;
    copy = *task;
  }
  // Done after the block has released the list lock, as in finish.
  clear_takeover_acknowledgement(task_id);
  return std::move(*copy);
}

// The copy may be out of date as soon as it is returned; later steps look the task up again by id.
std::optional<HelpMeDoTask> HelpMeDoTaskManager::get_help_me_do_task(std::string_view task_id) const {
  auto tasks = lock_tasks();
  const HelpMeDoTask* task = find_task(*tasks, task_id);
  if (!task) return std::nullopt;
  return *task;
}

std::optional<HelpMeDoTask> HelpMeDoTaskManager::mark_help_me_do_task_seen(std::string_view task_id) {
  auto tasks = lock_tasks();
  HelpMeDoTask* task = find_task(*tasks, task_id);
  if (!task) return std::nullopt;
  // updated_at moves only when the flag really changes, so marking a seen task again has no
  // effect.
  if (task->unread) {
    task->unread = false;
    task->updated_at = now_ms();
  }
  return *task;
}

// Removes the task whatever its status and even when pinned. An answer arriving later finds no
// task, and finish returns nullopt.
bool HelpMeDoTaskManager::remove_help_me_do_task(std::string_view task_id) {
  auto tasks = lock_tasks();
  auto it = std::find_if(tasks->begin(), tasks->end(), [&](const HelpMeDoTask& t) { return t.task_id == task_id; });
  if (it == tasks->end()) return false;
  tasks->erase(it);
  return true;
}

// Newest first. The temporary guard lasts just for the copy, so the sorting runs without the lock;
// equal times keep the list order.
std::vector<HelpMeDoTask> HelpMeDoTaskManager::snapshot_help_me_do_tasks() const {
  std::vector<HelpMeDoTask> copies = *lock_tasks();
  std::stable_sort(copies.begin(), copies.end(),
                   [](const HelpMeDoTask& a, const HelpMeDoTask& b) { return a.created_at > b.created_at; });
  return copies;
}

// Running and unread are counted independently of each other, and total covers the pinned tasks as
// well.
AgentTaskCounters HelpMeDoTaskManager::help_me_do_task_counters() const {
  auto tasks = lock_tasks();
  AgentTaskCounters counters;
  counters.total = tasks->size();
  for (const HelpMeDoTask& t : *tasks) {
    if (t.status == AgentTaskStatus::Running) ++counters.running;
    if (t.unread) ++counters.unread;
  }
  return counters;
}

// Pinned tasks stay whatever their status. Only the number is returned, so a caller that needs the
// ids has to compare snapshots.
std::size_t HelpMeDoTaskManager::remove_finished_help_me_do_tasks() {
  auto tasks = lock_tasks();
  return std::erase_if(*tasks, [](const HelpMeDoTask& t) { return t.status != AgentTaskStatus::Running && !t.pinned; });
}

// The id is not checked against the list; the mark stands until the task finishes or is aborted.
void HelpMeDoTaskManager::acknowledge_takeover(std::string_view task_id) { lock_acks()->emplace(task_id); }

bool HelpMeDoTaskManager::is_takeover_acknowledged(std::string_view task_id) const {
  auto acks = lock_acks();
  return acks->find(task_id) != acks->end();
}

void HelpMeDoTaskManager::clear_takeover_acknowledgement(std::string_view task_id) {
  auto acks = lock_acks();
  if (auto it = acks->find(task_id); it != acks->end()) acks->erase(it);
}

// Builds what listeners get to see. The instruction, the result text and the error message are
// left out; lengths, the error code and the diagnostics stand in for them.
HelpMeDoTaskView build_help_me_do_task_view(const HelpMeDoTask& task) {
  HelpMeDoTaskView view;
  view.task_id = task.task_id;
  view.trace_id = task.trace_id;
  view.kind = task.kind;
  view.status = task.status;
  view.source_kind = task.source_kind;
  // A fixed title is used because task.title is cut from the user's own instruction.
  view.title = std::string(kViewTitle);
  view.progress_label = task.progress_label;
  view.has_result = task.result_text.has_value() || task.result_chars.has_value();
  // A stored text is counted here, otherwise the stored count is used. "你好" kept as text and a
  // bare count of 2 therefore give the same view.
  view.result_chars =
      task.result_text ? std::optional<std::uint64_t>(base::utf8::count_scalars(*task.result_text)) : task.result_chars;
  view.provider = task.provider;
  view.model = task.model;
  view.duration_ms = task.duration_ms;
  view.error_code = task.error_code;
  view.created_at = task.created_at;
  view.updated_at = task.updated_at;
  view.unread = task.unread;
  view.pinned = task.pinned;
  view.diagnostics = task.diagnostics;
  return view;
}

// Relies on the diagnostics written when the task was created; a task without them is not treated
// as a selected-text task.
bool is_selected_text_task(const HelpMeDoTask& task) {
  return task.diagnostics && task.diagnostics->primary_material == name(MaterialKind::SelectedText);
}

std::string_view status_display_name(AgentTaskStatus status) {
  switch (status) {
    case AgentTaskStatus::Queued:
      return "Queued";
    case AgentTaskStatus::Running:
      return "Running";
    case AgentTaskStatus::Succeeded:
      return "Succeeded";
    case AgentTaskStatus::Failed:
      return "Failed";
    case AgentTaskStatus::Cancelled:
      return "Cancelled";
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can warn
  // when a new status lacks its name.
  return "Unknown";
}

std::vector<std::string> material_kind_names(const std::vector<MaterialKind>& kinds) {
  std::vector<std::string> names;
  names.reserve(kinds.size());
  std::transform(kinds.begin(), kinds.end(), std::back_inserter(names),
                 [](MaterialKind kind) { return std::string(name(kind)); });
  return names;
}

std::optional<std::string_view> context_source_label(ContextSource source) {
  switch (source) {
    case ContextSource::None:
      // No source means no label at all, which a caller can tell apart from an empty one.
      return std::nullopt;
    case ContextSource::ClipboardText:
      return "clipboard text";
    case ContextSource::ClipboardImage:
      return "clipboard image";
    case ContextSource::SelectedText:
      return "selected text";
    case ContextSource::ScreenRegion:
      return "screen region";
    case ContextSource::ActiveWindow:
      return "active window";
    case ContextSource::CursorArea:
      return "cursor area";
    case ContextSource::LocalFile:
      return "local file";
  }
  return std::nullopt;
}

// The counters travel with the task, so a listener can update its totals without asking for them.
std::string help_me_do_task_upsert_payload(const HelpMeDoTaskView& view, const AgentTaskCounters& counters) {
  std::string out;
  base::json::ObjectWriter w(out);
  w.field("task", view).field("counters", counters);
  w.end();
  return out;
}

// Carries only the id, since the task itself is no longer in the list.
std::string help_me_do_task_removed_payload(std::string_view task_id, const AgentTaskCounters& counters) {
  std::string out;
  base::json::ObjectWriter w(out);
  w.field("task_id", task_id).field("counters", counters);
  w.end();
  return out;
}

void emit_help_me_do_task_upsert(HelpMeDoTaskManager& manager, const HelpMeDoTask& task) {
  emit_view(manager, build_help_me_do_task_view(task));
}

// Call it after the removal: the counters are read here and would otherwise still include the
// task.
void emit_help_me_do_task_removed(HelpMeDoTaskManager& manager, std::string_view task_id) {
  broadcast(manager, kHelpMeDoTaskRemovedEvent,
            help_me_do_task_removed_payload(task_id, manager.help_me_do_task_counters()));
}

// Applies an agent's report and broadcasts the resulting view. The status word, the task id and,
// for a success, the text are checked before anything changes, so a rejected report leaves the
// task alone and sends no event.
base::Result<HelpMeDoTaskView> report_help_me_do_agent_result_inner(HelpMeDoTaskManager& manager,
                                                                    const AgentResultReport& report) {
  const std::string_view status = report.status;
  if (status != kStatusSucceeded && status != kStatusFailed && status != kStatusAborted) {
    return base::Errf(kInvalidStatus, status);
  }
  // A copy, used to learn whether the task exists and works on selected text. The lock is free
  // again afterwards, so the task can still vanish before the update.
  const std::optional<HelpMeDoTask> task = manager.get_help_me_do_task(report.task_id);
  if (!task) return base::Errf(kTaskNotFound, report.task_id);

  std::optional<HelpMeDoTask> updated;
  if (status == kStatusSucceeded) {
    // Only a missing text is refused; an empty one is present and is accepted.
    if (!report.text) return base::Err(std::string(kSucceededNeedsText));
    std::string provider = report.provider.value_or(std::string(kAgentProvider));
    const std::uint64_t duration_ms = report.duration_ms.value_or(kDefaultReportDurationMs);
    // For a selected-text task just the length of the answer enters the list; other tasks keep the
    // whole text.
    updated = is_selected_text_task(*task)
                  ? manager.complete_help_me_do_task_count_only(report.task_id, base::utf8::count_scalars(*report.text),
                                                                std::move(provider), report.model, duration_ms)
                  : manager.complete_help_me_do_task(report.task_id, *report.text, std::move(provider), report.model,
                                                     duration_ms);
  } else if (status == kStatusFailed) {
    // A report without a code or message still gives the task both, from the defaults.
    updated =
        manager.fail_help_me_do_task(report.task_id, report.error_code.value_or(std::string(kDefaultAgentErrorCode)),
                                     report.error_message_safe.value_or(std::string(kDefaultAgentErrorMessage)));
  } else {
    auto aborted = manager.abort_help_me_do_task(report.task_id);
    // A task that already finished is reported as it stands.
    updated = aborted ? std::optional<HelpMeDoTask>(std::move(*aborted)) : manager.get_help_me_do_task(report.task_id);
  }
  // Catches a task that was removed between the lookup above and the update.
  if (!updated) return base::Errf(kTaskNotFound, report.task_id);

  HelpMeDoTaskView view = build_help_me_do_task_view(*updated);
  // Sent even when a cancelled task refused the report, so listeners receive its current state.
  emit_view(manager, view);
  return view;
}

// Finds the removed tasks by comparing snapshots from before and after the removal. With A and B
// finished and C running, the second holds only C, so A and B are announced.
std::size_t clear_completed_help_me_do_tasks_inner(HelpMeDoTaskManager& manager) {
  const std::vector<HelpMeDoTask> before = manager.snapshot_help_me_do_tasks();
  const std::size_t removed = manager.remove_finished_help_me_do_tasks();
  if (removed == 0) return 0;
  const std::vector<HelpMeDoTask> after = manager.snapshot_help_me_do_tasks();
  // Read once after the removal, so the events of one clearing carry the same totals.
  const AgentTaskCounters counters = manager.help_me_do_task_counters();
  for (const HelpMeDoTask& task : before) {
    const bool kept =
        std::any_of(after.begin(), after.end(), [&](const HelpMeDoTask& t) { return t.task_id == task.task_id; });
    if (!kept) broadcast(manager, kHelpMeDoTaskRemovedEvent, help_me_do_task_removed_payload(task.task_id, counters));
  }
  return removed;
}

}  // namespace voxella::core
