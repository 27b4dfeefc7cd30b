#pragma once
// What the runtime needs of its neighbours, as small interfaces the shell wires to the real
// services (preferences, telemetry and history storage, the framework's emit, audio capture and
// ducking, the delivery layer's focus rules) through the adapters of runtime_adapters.h. Tests
// plug in fakes. Each interface carries only what the runtime calls.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/loop/runtime_vocabulary.h"
#include "base/result.h"
#include "base/runtime/runtime.h"
#include "core/recognition/asr_orchestrator.h"
#include "base/runtime/async_mutex.h"
#include "core/assistant/help_me_do_context.h"
#include "core/refine/rewrite_client.h"
#include "core/recognition/asr_stream_options.h"
#include "core/recognition/asr_stream_stats.h"
#include "model/finished_task.h"
#include "model/preferences.h"
#include "model/rewrite_records.h"
#include "model/trace_records.h"
#include "desktop/audio/audio_capture.h"
#include "desktop/context/uia_context.h"

namespace voxella::core {
struct StreamPreconnect;
struct BatchTranscriptionRequest;
}

namespace voxella::app::runtime {

using model::ErrorLogRecord;
using model::TaskRecord;

using model::HistoryTextRetention;
using model::Preferences;
using model::SendActionMode;

// The cached preferences; a snapshot never fails (defaults without a database).
class PreferencesSource {
 public:
  virtual ~PreferencesSource() = default;
  virtual Preferences preferences_snapshot() const = 0;
};

class EventEmitter;

// The database's history (absent in degraded mode).
class HistoryService {
 public:
  virtual ~HistoryService() = default;
  // Clears the stored texts of rows at least `retention_s` seconds old. Runs on the blocking pool.
  virtual void lazy_clean_expired_history(std::int64_t retention_s) = 0;
  // A shown result's row: its text, or (texts not kept) only its character count; `record` is
  // saved as a new row when the trace has none. Both announce history_record_added through `app`.
  virtual void update_history_text(const TaskRecord& record, std::string_view trace_id,
                                   const std::optional<std::string>& final_text,
                                   const std::optional<std::string>& raw_asr,
                                   const std::optional<std::string>& llm_provider, EventEmitter& app) = 0;
  virtual void update_history_output(const TaskRecord& record, std::string_view trace_id, std::uint64_t output_chars,
                                     const std::optional<std::string>& llm_provider, EventEmitter& app) = 0;
};

// The framework's application handle: broadcast and single-window emits of a JSON payload.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual base::Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
  virtual base::Result<void> emit_to(std::string_view window_label, std::string_view event,
                                     std::string_view payload_json) = 0;
  // Whether a window of that label exists (single-window emits to a missing one go nowhere).
  virtual bool has_window(std::string_view window_label) const = 0;
};

// Telemetry files and, with a database, the tables. Every method is a blocking job: the runtime
// calls it on the blocking pool and never awaits it; failures stay inside.
class TelemetryService {
 public:
  virtual ~TelemetryService() = default;
  virtual void record_error_log(const ErrorLogRecord& entry) = 0;
  // Writes the task's timing trace, inserts the history row when `history` is given and emits
  // "history_record_added" and "debug_trace_updated" through `app`.
  virtual void save_from_archive(const TaskRecord& record, HistoryService* history, EventEmitter& app) = 0;
};

// Muted audio of other applications; restore() gives back exactly what was muted.
class AudioDuckingHandle {
 public:
  virtual ~AudioDuckingHandle() = default;
  virtual void restore() = 0;
};

// What a started capture yields, and the one-shot that brings it (or the error text).
using desktop::CaptureStarted;
using desktop::CaptureStartReceiver;
using desktop::CaptureStartResult;

// The audio capture and ducking services. Until the audio subsystem is wired the shell hands the
// runtime unavailable_audio(), which says so in one line per call and mutes nothing.
class AudioServices {
 public:
  virtual ~AudioServices() = default;
  // Keeps the chosen microphone (none: the system default) opened but not started, so the next
  // recording starts without the device's open latency.
  virtual void rearm_mic_prewarm(std::size_t block_capacity, std::optional<std::string> mic_device_id) = 0;
  // Starts a recording on the chosen microphone and returns at once; the runtime awaits the
  // one-shot for CaptureStarted or the error text. A one-shot closed without a value means the
  // audio thread broke.
  virtual CaptureStartReceiver start_audio_capture(std::uint64_t block_capacity,
                                                   std::optional<std::string> mic_device_id) = 0;
  // Mutes other applications' audio; none when the ducking worker cannot be started.
  virtual std::unique_ptr<AudioDuckingHandle> start_audio_ducking() = 0;
};

// Audio services that capture and mute nothing, each call writing one line that names it.
std::shared_ptr<AudioServices> unavailable_audio();

// The desktop context of an ask: the clipboard baseline at recording start, the clipboard text and
// the selection copied by Ctrl+C. Blocking calls for the command loop; a capture that cannot be
// made, or that a sensitive window, a private clipboard or a console refuses, gives nothing.
class DesktopContext {
 public:
  virtual ~DesktopContext() = default;
  virtual core::ContextBaseline snapshot_clipboard_baseline(std::string trace_id) = 0;
  virtual std::uint32_t clipboard_sequence() = 0;
  virtual std::optional<core::ClipboardContext> capture_clipboard_context() = 0;
  // The selection in the window in front, which must be the task's `target`.
  virtual std::optional<std::string> capture_selection_via_copy(const FocusSnapshot& target) = 0;
  // The window in front (app name, executable, title); unknown_app_context's values when none
  // can be read.
  virtual FocusSnapshot capture_focus_snapshot();
  // The caret context of the focused control; the empty context when it cannot be read.
  virtual boost::asio::awaitable<desktop::UiaCursorContext> read_cursor_context();
  // The focused control's whole text; none when it cannot be read.
  virtual boost::asio::awaitable<std::optional<std::string>> read_focused_text();
};

// A desktop context that captures nothing, each capture writing one line that says so; its
// baselines carry sequence number 0. For runtimes built without the OS ports (tests, tools).
std::shared_ptr<DesktopContext> unavailable_desktop_context();

// The rewrite call of the text paths: organize_with_budget for the long, model-first short and
// translation tasks; call_rewrite with a budget of the caller's for the older short path. Calls
// may overlap; each ends with an outcome or an error text beginning with its ERR_LLM_ code.
class RewriteService {
 public:
  virtual ~RewriteService() = default;
  virtual boost::asio::awaitable<base::Result<core::RewriteOutcome>> organize_with_budget(
      std::string base_url, model::RewriteRequest request) = 0;
  virtual boost::asio::awaitable<base::Result<core::RewriteOutcome>> call_rewrite(std::string base_url,
                                                                                  model::RewriteRequest request,
                                                                                  std::uint64_t budget_ms,
                                                                                  core::RewriteRetry retry) = 0;
};

// The backend's rewrite service over the shared HTTP client and the process-wide tokens.
std::shared_ptr<RewriteService> backend_rewrite();
// The runtime's rewrite until the shell hands it backend_rewrite(): every call writes one line
// naming it and fails as unreachable, so nothing leaves the machine from a test's runtime.
std::shared_ptr<RewriteService> unavailable_rewrite();

// The text of a recognition path this build does not have yet.
inline constexpr std::string_view kRecognitionUnavailableText = "recognition is not available in this build";

// The recognition client's operations: the rewrite prewarm and the stream preconnect at the start
// of a recording, the streaming session and the batch upload, the own listen-API key, and where a
// session's pipeline trace is written. A path the build lacks answers kRecognitionUnavailableText.
class RecognitionServices {
 public:
  virtual ~RecognitionServices() = default;
  // Fires POST {base}/rewrite/prewarm as a detached task; nothing waits for it.
  virtual void trigger_rewrite_prewarm(std::string base_url, std::string trace_id) = 0;
  // Opens the stream connection ahead of the audio; nothing where the build has no stream client.
  virtual std::unique_ptr<core::StreamPreconnect> start_stream_preconnect(std::string base_url, std::string trace_id,
                                                                          std::vector<std::string> hotwords,
                                                                          core::StreamOptions options) = 0;
  // Appends a session's pipeline record to audio_pipeline.jsonl.
  virtual core::PipelineTraceWriter pipeline_trace_writer() = 0;
  // The whole streaming session of one recording: the final transcript or an error text.
  virtual boost::asio::awaitable<base::Result<AsrTranscript>> transcribe_streaming(
      core::StreamingRecognition recognition) = 0;
  // The user's stored own listen-API key, read on the blocking pool; none when it is missing or
  // unreadable.
  virtual boost::asio::awaitable<std::optional<std::string>> load_byok_key() = 0;
  // Starts the recognition of a recording that was not streamed as a detached task; it reports
  // through the request's runtime sender with exactly one worker event.
  virtual void run_batch_transcription(core::BatchTranscriptionRequest request) = 0;
};

// Recognition services for runtimes built without them (tests, tools).
std::shared_ptr<RecognitionServices> unavailable_recognition();

// Runs a job on the blocking pool without waiting for it.
using BlockingSpawner = std::function<void(std::function<void()> job)>;

// The delivery layer's title normalisation used to compare window titles.
using TitleNormalizer = std::function<std::string(std::string_view title)>;

// The delivery layer's fail-closed check that the current window is the target.
using FocusMatcher = std::function<bool(const FocusSnapshot& current, const FocusSnapshot& target)>;

}  // namespace voxella::app::runtime
