/*
 * Builds the state that the command loop owns and holds the steps its handlers share when a task
 * ends, fails or leaves a text result. Failure goes through fail_task, which stops timers and
 * ducking, reports the error and hands the record to finalize_task; a silent end does the same
 * cleanup without a notice or a saved record. The storage writes here are queued on the blocking
 * pool, with jobs that carry their own copies instead of a reference to the state. Ducking, app
 * status, the inject cache and late storage sit behind locks, and a lock that cannot be had skips
 * that step.
 */
#include "app/runtime/loop/runtime_state.h"

#include <utility>

#include "app/runtime/loop/runtime_adapters.h"
#include "app/runtime/loop/runtime_events.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/backend/backend_access.h"
#include "core/backend/proxy_user_token.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kRuntimeStage = "runtime";
constexpr std::string_view kWaitingInsertResult = "waiting_insert";
constexpr std::string_view kStartIdleState = "idle";

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list. Two
// entries depend on that: bypass_ultra_short must read deps.env before env moves it away, and the
// SharedEmitterSink takes the member app, which must already be set. Missing audio, desktop
// context or task manager get defaults here, so later code need not test for them.
RuntimeState::RuntimeState(RuntimeDeps deps)
    : coordinator(std::move(deps.capture_flag)),
      app(std::move(deps.app)),
      waiting_insert(std::move(deps.normalize_title)),
      command_receiver(std::move(deps.command_receiver)),
      command_sender(std::move(deps.command_sender)),
      post_insert_window(std::move(deps.post_insert_window)),
      telemetry(std::move(deps.telemetry)),
      preferences(std::move(deps.preferences)),
      app_status(std::move(deps.app_status)),
      credential_access(std::make_shared<base::AsyncMutex>()),
      ducking(std::move(deps.ducking)),
      result_center(std::move(deps.result_center)),
      bypass_ultra_short(read_ultra_short_bypass(deps.env)),
      spawn_blocking(std::move(deps.spawn_blocking)),
      spawn_task(std::move(deps.spawn_task)),
      env(std::move(deps.env)),
      audio(deps.audio ? std::move(deps.audio) : unavailable_audio()),
      desktop_context(deps.desktop_context ? std::move(deps.desktop_context) : unavailable_desktop_context()),
      inject_context(std::make_shared<base::Mutex<core::InjectContextCache>>()),
      help_me_do_tasks(deps.help_me_do_tasks
                           ? std::move(deps.help_me_do_tasks)
                           : std::make_shared<core::HelpMeDoTaskManager>(std::make_shared<SharedEmitterSink>(app))),
      handlers(default_runtime_handlers()) {
  // Asks the backend access at every call, so a base URL that changes later is picked up.
  api_base_url = [] { return core::backend_access().api_base_url(); };
}

// One flag for the whole process, false until someone sets it; being a function-local static, its
// first use is thread-safe.
std::atomic<bool>& voice_gate_ready() {
  static std::atomic<bool> ready{false};
  return ready;
}

// Hands out pointers to the live flags, not their values, so a holder sees later changes.
VoiceGate process_voice_gate() {
  return VoiceGate{&voice_gate_ready(), &core::proxy_user_token_store().voice_gate_authed()};
}

// Without a record the entry keeps its default trace and task ids. The record is only read, so
// callers can still use it afterwards.
void start_error_log(RuntimeState& state, std::string_view code, std::string_view message,
                     const std::optional<TaskRecord>& record) {
  ErrorLogRecord entry;
  if (record) {
    entry.trace_id = record->trace_id;
    entry.task_id = record->task_id;
  }
  entry.error_code = std::string(code);
  entry.stage = std::string(kRuntimeStage);
  entry.message = std::string(message);
  state.spawn_blocking([telemetry = state.telemetry, entry = std::move(entry)] { telemetry->record_error_log(entry); });
}

void store_context_baseline(RuntimeState& state, std::string trace_id) {
  state.context_baseline = state.desktop_context->snapshot_clipboard_baseline(std::move(trace_id));
}

// Empties the slot as it reads, so a baseline serves one task and a second take gives none.
std::optional<core::ContextBaseline> take_context_baseline(RuntimeState& state) {
  return std::exchange(state.context_baseline, std::nullopt);
}

std::optional<std::string> lookup_inject_context(RuntimeState& state, const FocusSnapshot& target) {
  auto cache = state.inject_context->lock();
  if (!cache) return std::nullopt;
  const auto tail = core::lookup_inject_context(**cache, target.app_name, target.window_title);
  if (!tail) return std::nullopt;
  // Copied while the cache is still locked, so the result does not depend on later changes to it.
  return std::string(*tail);
}

void remember_inject_context(RuntimeState& state, const FocusSnapshot& target, std::string_view text) {
  auto cache = state.inject_context->lock();
  if (!cache) return;
  core::remember_inject_context(**cache, target.app_name, target.window_title, text);
}

std::unique_ptr<RuntimeState> new_runtime_state(RuntimeDeps deps) {
  return std::make_unique<RuntimeState>(std::move(deps));
}

std::unique_ptr<RuntimeState> build_runtime_state(RuntimeDeps deps, std::shared_ptr<HistoryService> history,
                                                  CredentialAccess credential_access) {
  auto state = new_runtime_state(std::move(deps));
  state->history = std::move(history);
  // Replaces the mutex the constructor made, so this has to happen before anything copies the
  // state's credential_access.
  state->credential_access = std::move(credential_access);
  return state;
}

// Tries the lock without waiting, so the loop is never held up; if it is busy, the storage stays
// in the slot for a later call. What was taken fills empty places only: a history or dictionary
// already in use is kept.
void adopt_late_storage(RuntimeState& state) {
  std::optional<LateStorage> arrived;
  if (auto guard = state.late_storage->try_lock_ignoring_poison()) arrived = std::exchange(**guard, std::nullopt);
  if (!arrived) return;
  if (!state.history) state.history = std::move(arrived->history);
  if (!state.auto_dict_learner.dictionary) state.auto_dict_learner.dictionary = std::move(arrived->dictionary);
}

// Queues the job only when had_task is true and the coordinator now holds no task; true with a new
// task already running queues nothing.
void release_memory_when_idle(RuntimeState& state, bool had_task) {
  if (!had_task || state.coordinator.task() || !state.release_free_memory) return;
  state.spawn_blocking(state.release_free_memory);
}

// Keeps a reference to the runtime, which must outlive the returned function. The result of
// queuing is dropped.
BlockingSpawner blocking_spawner(base::Runtime& runtime) {
  return [&runtime](std::function<void()> job) { (void)runtime.spawn_blocking(std::move(job)); };
}

TaskSpawner task_spawner(base::Runtime& runtime) {
  return [&runtime](boost::asio::awaitable<void> task) { return runtime.spawn(std::move(task)); };
}

void finalize_task(RuntimeState& state, TaskRecord record) {
  const Preferences prefs = state.preferences->preferences_snapshot();
  // Strips the texts before the record is queued below, so the saved trace and history row never
  // receive them.
  if (!prefs.save_history_text_enabled) {
    record.raw_asr.reset();
    record.final_text.reset();
    record.window_title.clear();
  }
  if (state.history) {
    // No retention period means no cleaning is queued.
    if (const auto seconds = retention_seconds(prefs.history_text_retention)) {
      state.spawn_blocking([history = state.history, s = *seconds] { history->lazy_clean_expired_history(s); });
    }
  }

  // A result of "waiting_insert" is announced under that name; any other result, failures
  // included, is announced as "idle".
  const std::string_view status_state =
      record.perf_trace.result == kWaitingInsertResult ? kWaitingInsertResult : kStartIdleState;
  emit_task_state_changed(*state.app, status_state, record.trace_id, std::nullopt, std::nullopt);
  // Taken out of the state as it is sent, so the notice appears once, after the state event.
  if (auto notice = std::exchange(state.pending_storage_notice, std::nullopt)) {
    emit_error_notice(*state.app, notice->code, notice->message);
  }

  if (auto guard = state.app_status->write()) {
    AppStatus& s = **guard;
    s.current_state = std::string(status_state);
    s.last_task_trace_id = record.trace_id;
    s.last_task_result = record.perf_trace.result;
    s.last_task_press_type = std::string(press_type_name(record.press_type));
    s.last_task_duration_ms = record.duration_ms;
  }

  // Comes last because it moves the record the steps above read. The history pointer may be null
  // here, which means no history row.
  state.spawn_blocking([telemetry = state.telemetry, history = state.history, app = state.app,
                        record = std::move(record)] { telemetry->save_from_archive(record, history.get(), *app); });
}

// The log entry copies from the record before finalize_task consumes it. finalize_task also writes
// current_state again, after set_status_failed.
void fail_task(RuntimeState& state, std::string_view code, std::string_view message, TaskRecord record) {
  abort_task_timers(state);
  stop_audio_ducking(state);
  emit_error_notice(*state.app, code, message);
  set_status_failed(state.app_status, code, message);
  start_error_log(state, code, message, record);
  finalize_task(state, std::move(record));
}

void end_task_silently(RuntimeState& state, std::string_view code, std::string_view message,
                       std::optional<TaskRecord> record) {
  abort_task_timers(state);
  stop_audio_ducking(state);
  set_status_idle(state.app_status);
  start_error_log(state, code, message, record);
  // Without a record the event carries an empty trace id.
  emit_task_state_changed(*state.app, kStartIdleState, record ? std::string_view(record->trace_id) : std::string_view(),
                          std::nullopt, std::nullopt);
}

void stop_audio_ducking(RuntimeState& state) {
  std::unique_ptr<AudioDuckingHandle> handle;
  {
    auto slot = state.ducking->lock();
    if (!slot) {
      base::log_linef("[runtime] audio_ducking_handle lock poisoned: {} - skip stop", slot.error());
      return;
    }
    // Leaves the slot empty, so a second caller finds nothing and the audio is restored once.
    handle = std::move(**slot);
  }  // released first: restoring talks to the audio system and the quit path waits on this lock
  if (!handle) return;
  handle->restore();
  base::log_line("[runtime] audio ducking stopped");
}

// Safe to repeat: empty timer slots are skipped. The translation and key-up marks are cleared too,
// so the next task does not inherit them.
void abort_task_timers(RuntimeState& state) {
  for (auto* timer : {&state.start_hold_timer, &state.third_key_hold_timer, &state.recording_timeout_timer}) {
    if (*timer) (*timer)->abort();
    timer->reset();
  }
  state.translation_candidate_trace.reset();
  state.translation_candidate_confirmed = false;
  state.main_key_up_consumed = false;
}

void save_recent_text_result(RuntimeState& state, std::optional<std::string> task_id, std::string trace_id,
                             std::string instruction, std::string text, std::optional<std::string> provider,
                             std::optional<std::string> source_label) {
  auto stored = state.result_center->add_recent_result(std::move(task_id), std::move(trace_id), std::move(instruction),
                                                       std::move(text), std::move(provider), std::move(source_label));
  // Nothing stored means no log line and no event.
  if (!stored) return;
  base::log_linef("[runtime] 最近文本结果已保存: id={}, trace={}, text_len={}", stored->result_id, stored->trace_id,
                  base::utf8::count_scalars(stored->text));
  std::string payload;
  base::json::ObjectWriter w(payload);
  w.field("result", to_recent_text_result_summary(*stored));
  // Closes the object in payload, so it must precede the emit.
  w.end();
  emit_event(*state.app, kRecentTextResultAddedEvent, payload);
}

}  // namespace voxella::app::runtime
