#pragma once
// RuntimeState: the one record the command loop owns for the life of the process — the task
// coordinator, the shared service handles, the stores of pending results, the timer handles and
// the key flags — plus the closing routines every task path ends with.
//
// Built once by the shell (with a database, or without one in degraded mode) and moved into the
// loop's task, its only user; it has no lock of its own. What it shares with other threads sits
// behind the shared handle's own lock. It holds a sending end of the runtime channel itself, so
// the channel never closes while the loop runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime/loop/app_status.h"
#include "app/runtime/text/auto_dict_snapshot.h"
#include "app/runtime/loop/runtime_vocabulary.h"
#include "app/runtime/delivery/final_delivery.h"
#include "app/runtime/delivery/post_insert_window.h"
#include "app/runtime/delivery/result_card.h"
#include "app/runtime/delivery/result_center.h"
#include "app/runtime/loop/runtime_env.h"
#include "app/runtime/loop/runtime_handlers.h"
#include "app/runtime/loop/runtime_ports.h"
#include "app/runtime/loop/task_coordinator.h"
#include "app/runtime/text/text_path_ports.h"
#include "app/runtime/delivery/waiting_insert.h"
#include "base/memory_release.h"
#include "base/runtime/async_mutex.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/sync.h"
#include "core/refine/insertion_tracker.h"
#include "core/config/context_router.h"
#include "core/refine/dictionary_service.h"
#include "core/assistant/focus_rules.h"
#include "core/assistant/help_me_do_task_manager.h"
#include "core/assistant/help_me_do_context.h"
#include "core/assistant/inject_context_cache.h"

namespace voxella::app::runtime {

// The slot of the muted-audio handle, shared with the quit path.
using DuckingSlot = std::shared_ptr<base::Mutex<std::unique_ptr<AudioDuckingHandle>>>;
// The process's one credential-store lock: the stop path's key-loading job takes it, and so do
// the credential commands, since a chunked write read half-way gives a torn secret.
using CredentialAccess = std::shared_ptr<base::AsyncMutex>;
// The inject-context cache behind the one mutex every user takes; a poisoned lock is skipped.
using SharedInjectContextCache = std::shared_ptr<base::Mutex<core::InjectContextCache>>;
// Spawns a detached task on the async runtime; the handle may be kept to abort it.
using TaskSpawner = std::function<base::TaskHandle<void>(boost::asio::awaitable<void> task)>;

// What a streaming session leaves for the transcript waiter: the recognition outcome (the final
// transcript or an error text), its trace id and the stable partial text, when one was kept.
struct StreamingSessionOutput {
  std::optional<base::Result<AsrTranscript>> outcome;
  std::string trace_id;
  std::optional<std::string> stable_partial;
};

// The active recording, stored once its capture has started and taken out whole by whoever ends
// it (stop, reset, error end, cancel).
struct RecordingSession {
  std::string language;  // of the stream options; may be empty
  std::optional<std::string> translation_source_language;  // translation tasks only
  std::optional<std::string> translation_target_language;
  std::shared_ptr<std::atomic<bool>> stop_flag;  // set: the audio thread ends the capture
  // The batch path's samples, relayed off the capture's block pool while recording; absent when
  // streaming (the session owns them).
  std::optional<base::Receiver<std::vector<float>>> block_receiver;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_blocks;
  std::shared_ptr<core::AudioPipelineMetrics> metrics;
  std::uint32_t sample_rate_hz = 0;
  // Raised when the device was lost or the self-heal left the recording without a stream.
  std::shared_ptr<desktop::CaptureLostMark> capture_lost;
  // The streaming session's task and where it leaves its outcome; absent for batch.
  std::optional<base::TaskHandle<void>> streaming_task;
  std::shared_ptr<StreamingSessionOutput> streaming_output;
  RecordingTrigger trigger = RecordingTrigger::RoleCapture;
  std::string trace_id;
};

// The two process-wide sign-in flags read at every recording start: recording is refused only
// while the gate is ready and not authed.
struct VoiceGate {
  std::atomic<bool>* ready;
  std::atomic<bool>* authed;
};
// Set true by the voice-gate command; never set back.
std::atomic<bool>& voice_gate_ready();
// The process's gate: voice_gate_ready() and the user-token store's authed flag.
VoiceGate process_voice_gate();

// What the shell hands to the runtime state on both start-up paths.
struct RuntimeDeps {
  RuntimeReceiver command_receiver;
  RuntimeSender command_sender;
  std::shared_ptr<TelemetryService> telemetry;
  std::shared_ptr<EventEmitter> app;
  SharedAppStatus app_status;
  std::shared_ptr<const PreferencesSource> preferences;
  std::shared_ptr<PostInsertActionWindow> post_insert_window;
  std::shared_ptr<ResultCenter> result_center;
  DuckingSlot ducking;
  CaptureStateFlag capture_flag;
  TitleNormalizer normalize_title = core::normalize_window_title;
  BlockingSpawner spawn_blocking;
  EnvLookup env;
  TaskSpawner spawn_task;                           // the timers' and workers' runtime
  std::shared_ptr<AudioServices> audio;             // none: unavailable_audio()
  std::shared_ptr<DesktopContext> desktop_context;  // none: unavailable_desktop_context()
  // The process's one HelpMeDo task list, shared with the commands; none: a list of the state's
  // own that broadcasts through `app`.
  std::shared_ptr<core::HelpMeDoTaskManager> help_me_do_tasks = nullptr;
};

// What app.db brings when it opens after a start that took the degraded path: the history and
// the dictionary writer of automatic learning. Handed over once by the recovery, from another
// thread; the loop takes it before its next command, so its own fields stay its own.
struct LateStorage {
  std::shared_ptr<HistoryService> history;
  std::shared_ptr<core::LearnedTermWriter> dictionary;
};
using LateStorageSlot = base::Mutex<std::optional<LateStorage>>;

// An error_notice start-up leaves for the loop to send.
struct StorageNotice {
  std::string code;
  std::string message;
};

struct RuntimeState {
  explicit RuntimeState(RuntimeDeps deps);
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  TaskCoordinator coordinator;
  std::shared_ptr<EventEmitter> app;
  WaitingInsertManager waiting_insert;
  // Trace id of a third-key recording that may still be cancelled.
  std::optional<std::string> translation_candidate_trace;
  std::optional<base::Clock::time_point> last_busy_hint_at;
  RuntimeReceiver command_receiver;
  RuntimeSender command_sender;
  std::shared_ptr<PostInsertActionWindow> post_insert_window;
  std::shared_ptr<TelemetryService> telemetry;
  std::shared_ptr<const PreferencesSource> preferences;
  SharedAppStatus app_status;
  // HelpMeDo task id → guard of the selection its answer may replace.
  std::map<std::string, ReplaceGuard, std::less<>> replace_guards;
  // A copy of the last payload shown in the result card, sent again when the card reports ready.
  std::optional<ResultCardPayload> pending_result_card;
  CredentialAccess credential_access;
  DuckingSlot ducking;
  std::shared_ptr<ResultCenter> result_center;
  std::shared_ptr<HistoryService> history;  // absent without a database
  // Filled from outside when app.db opens after a degraded start; see adopt_late_storage.
  std::shared_ptr<LateStorageSlot> late_storage = std::make_shared<LateStorageSlot>();
  // A storage problem of start-up, sent as error_notice once, after the first finished task.
  std::optional<StorageNotice> pending_storage_notice;
  std::optional<base::TaskHandle<void>> start_hold_timer;
  std::optional<base::TaskHandle<void>> third_key_hold_timer;
  std::optional<base::TaskHandle<void>> recording_timeout_timer;
  std::optional<RecordingSession> recording;
  std::optional<UiaPrefetch> uia_prefetch;
  VoiceGate voice_gate = process_voice_gate();
  // Routes the target window to its domain for the session's hotwords.
  std::shared_ptr<const core::ContextRouter> context_router = std::make_shared<const core::ContextRouter>();
  core::SharedDictionary* dictionary = &core::shared_dictionary();
  // The backend's base URL; the process's backend access unless a test sets another.
  std::function<std::string()> api_base_url;
  bool main_key_down = false;
  bool third_key_down = false;
  bool translation_candidate_confirmed = false;
  bool main_key_up_consumed = false;
  bool bypass_ultra_short = false;  // fixed at start-up
  BlockingSpawner spawn_blocking;
  TaskSpawner spawn_task;
  EnvLookup env;
  std::shared_ptr<AudioServices> audio;
  std::shared_ptr<DesktopContext> desktop_context;
  // Written when a help_me_do recording starts, taken (left empty) by its dispatch.
  std::optional<core::ContextBaseline> context_baseline;
  // The end of the text last pasted into each window; shared with the HelpMeDo jobs.
  SharedInjectContextCache inject_context;
  std::shared_ptr<core::HelpMeDoTaskManager> help_me_do_tasks;
  // The rewrite call the text paths await; the shell sets backend_rewrite().
  std::shared_ptr<RewriteService> rewrite = unavailable_rewrite();
  // Prewarm and preconnect at recording start; the start-up sets it, tests may leave it empty.
  std::shared_ptr<RecognitionServices> recognition;
  // Automatic dictionary learning: the recent insertions per window and the fields' texts.
  core::InsertionTracker insertion_tracker;
  // The handles every learning run shares: one rate limiter for the process and, with a
  // database, the user dictionary. The start-up sets the dictionary.
  core::AutoDictLearner auto_dict_learner;
  // The focus and field reads of the snapshot tasks; unset: the desktop context's focus and no
  // field reader.
  AutoDictFieldReads auto_dict_reads;
  // The pending delayed field snapshot after the last edit.
  std::optional<base::TaskHandle<void>> auto_dict_snapshot_timer;
  // Router, rollout flag, base URL and alias search of the text paths; the start-up sets them.
  TextPathPorts text_path;
  // The paste, the result card and learning of a finished text; the start-up sets the paste.
  DeliveryPorts delivery;
  // The operations of other components the loop awaits; tests swap entries for recording fakes.
  RuntimeHandlers handlers;
  // Run on the blocking pool when a task has ended and no other took its place.
  std::function<void()> release_free_memory = base::release_free_memory;
  // Written by the loop around every handler, read by test benches to find the loop idle.
  std::atomic<bool> handling_command{false};
  std::atomic<std::uint64_t> commands_handled{0};
};

// Takes what the recovery handed over, if anything: the history and the learning's dictionary
// join the state. Called by the loop before each command.
void adopt_late_storage(RuntimeState& state);

// Hands the heap's free memory back when the command just handled ended the task that was
// active before it (`had_task`) and none is active now.
void release_memory_when_idle(RuntimeState& state, bool had_task);

// The path without a database: no history service and a credential lock of its own.
std::unique_ptr<RuntimeState> new_runtime_state(RuntimeDeps deps);
// The normal path: as new_runtime_state, with the history service and the shell's credential lock.
std::unique_ptr<RuntimeState> build_runtime_state(RuntimeDeps deps, std::shared_ptr<HistoryService> history,
                                                  CredentialAccess credential_access);

// A BlockingSpawner over the runtime's blocking pool (detached jobs).
BlockingSpawner blocking_spawner(base::Runtime& runtime);
// A TaskSpawner over the runtime's io_context.
TaskSpawner task_spawner(base::Runtime& runtime);

// The common end of a task with a record: strips texts when history texts are off, starts the
// expired-text clean-up, emits task_state_changed, updates AppStatus and starts the history job.
void finalize_task(RuntimeState& state, TaskRecord record);
// Ends a task with an error notice, an error log entry and its record.
void fail_task(RuntimeState& state, std::string_view code, std::string_view message, TaskRecord record);
// Ends a task without disturbing the user (no speech, microphone unavailable): no notice, no
// history row; only the error log entry and task_state_changed idle.
void end_task_silently(RuntimeState& state, std::string_view code, std::string_view message,
                       std::optional<TaskRecord> record);
// Records the error log entry (stage "runtime", the record's ids when there is one) on the
// blocking pool, without waiting for it.
void start_error_log(RuntimeState& state, std::string_view code, std::string_view message,
                     const std::optional<TaskRecord>& record);
// Restores muted audio once; the slot's lock is released before the audio system is touched.
void stop_audio_ducking(RuntimeState& state);
// Aborts the three task timers and clears the third-key candidate and the key-up flag.
void abort_task_timers(RuntimeState& state);

// Stores the clipboard baseline of a help_me_do recording's trace, replacing an older one.
void store_context_baseline(RuntimeState& state, std::string trace_id);
// Takes the stored baseline out; the slot is empty afterwards.
std::optional<core::ContextBaseline> take_context_baseline(RuntimeState& state);
// The tail last pasted into the target window (by its app_name and window_title), copied out;
// nothing when there is none, it is stale, the window is sensitive or the lock is poisoned.
std::optional<std::string> lookup_inject_context(RuntimeState& state, const FocusSnapshot& target);
// Remembers a text pasted into the target window; a poisoned lock skips it.
void remember_inject_context(RuntimeState& state, const FocusSnapshot& target, std::string_view text);

// Adds a result to the result center and announces it with recent_text_result_added.
void save_recent_text_result(RuntimeState& state, std::optional<std::string> task_id, std::string trace_id,
                             std::string instruction, std::string text, std::optional<std::string> provider,
                             std::optional<std::string> source_label);

}  // namespace voxella::app::runtime
