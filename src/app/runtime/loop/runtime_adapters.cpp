#include "app/runtime/loop/runtime_adapters.h"

#include "core/recognition/asr_batch.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/runtime/loop/runtime_handlers.h"
#include "app/runtime/loop/runtime_text.h"
#include "core/recognition/asr_stream_preconnect.h"
#include "desktop/delivery/focus.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/time.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kAudioUnavailableText = "audio capture is not available";

// Audio services until the audio subsystem is wired: every call says what it could not do.
class UnavailableAudio final : public AudioServices {
 public:
  void rearm_mic_prewarm(std::size_t, std::optional<std::string>) override {
    base::log_line("[runtime] rearm_mic_prewarm is not available yet");
  }
  CaptureStartReceiver start_audio_capture(std::uint64_t, std::optional<std::string>) override {
    base::log_line("[runtime] start_audio_capture is not available yet");
    auto [sender, receiver] = base::make_oneshot<CaptureStartResult>();
    // The answer is sent before the receiver is handed back, so a caller that waits on it gets the
    // error at once instead of hanging.
    static_cast<void>(std::move(sender).send(base::Err(std::string(kAudioUnavailableText))));
    // The explicit move is needed: a structured binding is not moved implicitly on return.
    return std::move(receiver);
  }
  std::unique_ptr<AudioDuckingHandle> start_audio_ducking() override {
    base::log_line("[runtime] start_audio_ducking is not available yet");
    // Null stands for no ducking in effect, so callers must check the handle before using it.
    return nullptr;
  }
};

// The desktop context where no OS ports were given.
class UnavailableDesktopContext final : public DesktopContext {
 public:
  core::ContextBaseline snapshot_clipboard_baseline(std::string trace_id) override {
    return core::ContextBaseline{std::move(trace_id), 0, base::unix_millis(base::wall_now())};
  }
  // A constant, so comparing two readings never suggests that the clipboard changed.
  std::uint32_t clipboard_sequence() override { return 0; }
  std::optional<core::ClipboardContext> capture_clipboard_context() override {
    base::log_line("[runtime] capture_clipboard_context is not available");
    return std::nullopt;
  }
  std::optional<std::string> capture_selection_via_copy(const FocusSnapshot&) override {
    base::log_line("[runtime] capture_selection_via_copy is not available");
    return std::nullopt;
  }
};

// The rewrite calls as the core client makes them, with the process-wide backend access.
class BackendRewrite final : public RewriteService {
 public:
  // A plain function, not a coroutine: it returns the client's awaitable directly, with the
  // arguments moved into that call. The caller gives no time budget or retry rule here, whereas
  // call_rewrite takes both.
  boost::asio::awaitable<base::Result<core::RewriteOutcome>> organize_with_budget(
      std::string base_url, model::RewriteRequest request) override {
    return core::organize_with_budget(std::move(base_url), std::move(request));
  }
  boost::asio::awaitable<base::Result<core::RewriteOutcome>> call_rewrite(std::string base_url,
                                                                          model::RewriteRequest request,
                                                                          std::uint64_t budget_ms,
                                                                          core::RewriteRetry retry) override {
    return core::call_rewrite(std::move(base_url), std::move(request), budget_ms, retry);
  }
};

// Recognition where the start-up gave none: prewarm and preconnect do nothing, the sessions
// answer kRecognitionUnavailableText.
class UnavailableRecognition final : public RecognitionServices {
 public:
  void trigger_rewrite_prewarm(std::string, std::string) override { log_unavailable("trigger_rewrite_prewarm"); }
  std::unique_ptr<core::StreamPreconnect> start_stream_preconnect(std::string, std::string, std::vector<std::string>,
                                                                  core::StreamOptions) override {
    log_unavailable("start_stream_preconnect");
    return nullptr;
  }
  // Returns a writer that discards its trace rather than an empty one, so it can be called without
  // a check.
  core::PipelineTraceWriter pipeline_trace_writer() override {
    return [](const model::AudioPipelineTrace&) {};
  }
  // As a coroutine it does nothing until awaited, so the log line appears at the await and not at
  // the call.
  boost::asio::awaitable<base::Result<AsrTranscript>> transcribe_streaming(core::StreamingRecognition) override {
    log_unavailable("transcribe_streaming");
    co_return base::Err(std::string(kRecognitionUnavailableText));
  }
  boost::asio::awaitable<std::optional<std::string>> load_byok_key() override {
    log_unavailable("load_byok_key");
    co_return std::nullopt;
  }
  // There is no return value to carry the failure, so it travels as a worker event on the
  // request's own channel, under the request's trace id. Code and message both come from the same
  // text and therefore agree.
  void run_batch_transcription(core::BatchTranscriptionRequest request) override {
    log_unavailable("run_batch_transcription");
    worker::Failed failed{request.trace_id, classify_error_text(kRecognitionUnavailableText),
                          std::string(kRecognitionUnavailableText)};
    (void)request.events.try_send(RuntimeCommand(WorkerEvent(std::move(failed))));
  }
};

constexpr std::string_view kRewriteUnreachableText = "ERR_LLM_003: 代理服务不可达";

// Fails both rewrite calls with the same error text, without sending anything; the unnamed
// parameters are simply discarded.
class UnavailableRewrite final : public RewriteService {
 public:
  boost::asio::awaitable<base::Result<core::RewriteOutcome>> organize_with_budget(std::string,
                                                                                  model::RewriteRequest) override {
    co_return unavailable("organize_with_budget");
  }
  boost::asio::awaitable<base::Result<core::RewriteOutcome>> call_rewrite(std::string, model::RewriteRequest,
                                                                          std::uint64_t, core::RewriteRetry) override {
    co_return unavailable("call_rewrite");
  }

 private:
  static base::Result<core::RewriteOutcome> unavailable(std::string_view operation) {
    log_unavailable(operation);
    return base::Err(std::string(kRewriteUnreachableText));
  }
};

}  // namespace

// This and the two reads below are the defaults for a desktop context that does not override them.
// UnavailableDesktopContext relies on them, while PlatformDesktopContext replaces all three.
FocusSnapshot DesktopContext::capture_focus_snapshot() { return desktop::unknown_app_context(); }

boost::asio::awaitable<desktop::UiaCursorContext> DesktopContext::read_cursor_context() {
  log_unavailable("read_cursor_context");
  // An empty context rather than an error: the return type has no room for a failure, so callers
  // see a cursor with nothing known about it.
  co_return desktop::UiaCursorContext{};
}

boost::asio::awaitable<std::optional<std::string>> DesktopContext::read_focused_text() {
  log_unavailable("read_focused_text");
  co_return std::nullopt;
}

FocusSnapshot PlatformDesktopContext::capture_focus_snapshot() {
  // The namespace is required, since the bare name would find this member function instead of the
  // free one.
  return desktop::capture_focus_snapshot(windows_);
}

// The factories return the port type, which keeps the concrete classes private to this file; each
// call builds a new object.
std::shared_ptr<DesktopContext> unavailable_desktop_context() { return std::make_shared<UnavailableDesktopContext>(); }

std::shared_ptr<RecognitionServices> unavailable_recognition() { return std::make_shared<UnavailableRecognition>(); }
std::shared_ptr<AudioServices> unavailable_audio() { return std::make_shared<UnavailableAudio>(); }
std::shared_ptr<RewriteService> backend_rewrite() { return std::make_shared<BackendRewrite>(); }
std::shared_ptr<RewriteService> unavailable_rewrite() { return std::make_shared<UnavailableRewrite>(); }

// Members are initialised in the order the class declares them, so router_ is already set when the
// lambda for capture_ reads it. The lambda must take the pointer from router_, because the
// parameter has been moved from. It holds a raw pointer, which stays valid because router_ is
// declared before capture_ and so is destroyed after it; keep that order.
PlatformDesktopContext::PlatformDesktopContext(platform::os::OsPorts ports,
                                               std::shared_ptr<const core::ContextRouter> router,
                                               base::Runtime& runtime)
    : router_(std::move(router)),
      windows_(ports.windows),
      uia_({ports.com, ports.uia, ports.windows}, runtime),
      capture_(ports.input, ports.windows, ports.clipboard, [router = router_.get()](const FocusSnapshot& window) {
        return desktop::copy_shortcut_refused(*router, window);
      }) {}

// The store is dereferenced without a check here and in the two update jobs, so the adapter must
// be built over a non-null history.
void StorageHistory::lazy_clean_expired_history(std::int64_t retention_s) {
  storage::lazy_clean_expired_history(*history_, retention_s);
}

void StorageHistory::update_history_text(const TaskRecord& record, std::string_view trace_id,
                                         const std::optional<std::string>& final_text,
                                         const std::optional<std::string>& raw_asr,
                                         const std::optional<std::string>& llm_provider, EventEmitter& app) {
  // The sink only borrows the emitter and lives on this stack frame, so it serves for the length
  // of this call and must not be kept by the job.
  EmitterSink sink(app);
  storage::update_history_text_job(record, trace_id, final_text, raw_asr, llm_provider, *history_, sink);
}

// Takes the length of the output instead of its text, so this update can be made without handing
// any text to storage.
void StorageHistory::update_history_output(const TaskRecord& record, std::string_view trace_id,
                                           std::uint64_t output_chars, const std::optional<std::string>& llm_provider,
                                           EventEmitter& app) {
  EmitterSink sink(app);
  storage::update_history_output_job(record, trace_id, output_chars, llm_provider, *history_, sink);
}

void StorageTelemetry::record_error_log(const ErrorLogRecord& entry) { telemetry_->record_error_log(entry); }

void StorageTelemetry::save_from_archive(const TaskRecord& record, HistoryService* history, EventEmitter& app) {
  EmitterSink sink(app);
  // The cast gives null both when there is no history and when the port is some other
  // implementation, such as a test double; in either case rows stays null and the archive job
  // still runs with the telemetry store.
  const auto* storage_history = dynamic_cast<const StorageHistory*>(history);
  // The raw pointer is borrowed for the call below; the StorageHistory keeps owning the store.
  const storage::HistoryService* rows = storage_history != nullptr ? storage_history->store().get() : nullptr;
  storage::save_from_archive(record, *telemetry_, rows, sink);
}

// The framework takes a parsed value, while the runtime passes JSON text. Text that does not parse
// returns the parser's error and nothing is emitted.
base::Result<void> AppEmitter::emit(std::string_view event, std::string_view payload_json) {
  auto payload = base::json::parse(payload_json);
  if (!payload) return base::Err(payload.error());
  return app_.emit(event, std::move(*payload));
}

// Follows the same parse-first rule as emit, but for one window; a missing window is left to the
// framework's own result, as has_window is not consulted here.
base::Result<void> AppEmitter::emit_to(std::string_view window_label, std::string_view event,
                                       std::string_view payload_json) {
  auto payload = base::json::parse(payload_json);
  if (!payload) return base::Err(payload.error());
  return app_.emit_to(window_label, event, std::move(*payload));
}

}  // namespace voxella::app::runtime
