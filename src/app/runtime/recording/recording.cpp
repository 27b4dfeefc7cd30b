/*
 * Carries a recording from its trigger to recognition. start_recording asks for the microphone,
 * creates the task, prepares routing and the stream connection, then waits a bounded time for the
 * device and stores a RecordingSession in the runtime state. stop_recording takes that session
 * out, stops the capture after a post-roll and passes the samples to the streaming task or the
 * batch service, whose answers return as commands. Blocks go through a relay that frees the
 * capture's buffers early. reset_to_idle drops a recording at whatever point it has reached.
 */
#include "app/runtime/recording/recording.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <span>
#include <utility>
#include <vector>

#include "app/runtime/loop/app_status.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_text.h"
#include "app/runtime/loop/task_timers.h"
#include "base/log.h"
#include "base/ascii.h"
#include "base/runtime/oneshot.h"
#include "base/utf8.h"
#include "core/recognition/asr_batch.h"
#include "core/recognition/asr_stream_preconnect.h"
#include "core/assistant/sensitive_window.h"
#include "desktop/delivery/focus.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kPendingLabel = "pending";
constexpr std::string_view kRecordingState = "recording";
constexpr std::string_view kTranscribingState = "transcribing";
constexpr std::string_view kIdleState = "idle";
constexpr std::string_view kTranslationPurpose = "translation";
constexpr std::string_view kNoSessionMessage = "stop found no active audio session";

// The switch has no default, so a compiler can warn about a new enumerator; the last return covers
// a value outside the enum.
std::string_view domain_variant_name(Domain domain) {
  switch (domain) {
    case Domain::Code:
      return "Code";
    case Domain::CustomerService:
      return "CustomerService";
    case Domain::Creative:
      return "Creative";
    case Domain::General:
      return "General";
  }
  return "General";
}

// An empty lookup reads as a variable that is not set.
std::optional<std::string> env_value(const EnvLookup& env, std::string_view name) {
  return env ? env(name) : std::nullopt;
}

// The task target, or the unknown context when there is no task or it has no app name.
FocusSnapshot routing_target(const RuntimeState& state) {
  const ActiveTask* task = state.coordinator.task();
  if (!task || task->target.app_name.empty()) return desktop::unknown_app_context();
  return task->target;
}

// Starts the caret-context read for `trace_id`, or none for a sensitive target. A read it
// replaces is let go, not stopped.
void start_uia_prefetch(RuntimeState& state, const std::string& trace_id, const FocusSnapshot& target) {
  if (core::is_sensitive_window(target)) {
    // Clearing the field also keeps an earlier task's read from being taken for this one.
    state.uia_prefetch.reset();
    return;
  }
  // Both the coroutine and the state own the result cell, so a read that was replaced can still
  // write its answer after the state has let go of it.
  auto result = std::make_shared<std::optional<UiaCursorContext>>();
  // The lambda takes its pointers as parameters, not captures: parameters are copied into the
  // coroutine frame, while captures would die with the lambda when this function returns.
  auto read = [](std::shared_ptr<DesktopContext> desktop,
                 std::shared_ptr<std::optional<UiaCursorContext>> out) -> boost::asio::awaitable<void> {
    *out = co_await desktop->read_cursor_context();
  };
  state.uia_prefetch.emplace(UiaPrefetch{trace_id, state.spawn_task(read(state.desktop_context, result)), result});
}

// The state's recognition services, or the answers of a build without them.
RecognitionServices& recognition(RuntimeState& state) {
  // The fallback is stored in the state, not just returned, because start_recording later passes
  // state.recognition itself to the streaming task and needs it non-null.
  if (!state.recognition) state.recognition = unavailable_recognition();
  return *state.recognition;
}

// The batch path's samples; a recording stored without them hands over an empty, ended channel.
base::Receiver<std::vector<float>> take_block_receiver(RecordingSession& recording) {
  if (recording.block_receiver) return std::move(*recording.block_receiver);
  // The sending half dies with the temporary pair, which is what ends the channel.
  return base::make_channel<std::vector<float>>(1).second;
}

// Accepts null, as a recording that does not stream has no preconnect. The task is aborted before
// its owner is destroyed, and the caller's pointer is left empty.
void stop_preconnect(std::unique_ptr<core::StreamPreconnect>& preconnect) {
  if (preconnect) preconnect->task.abort();
  preconnect.reset();
}

// Steps shared by a start result that never came and one that failed.
void fail_capture_start(RuntimeState& state, RecordingTrigger trigger, std::string_view code,
                        std::string_view message) {
  // An unconfirmed third-key recording goes back to idle quietly, with no failed record and no
  // microphone guidance.
  if (trigger == RecordingTrigger::ThirdKey && !state.translation_candidate_confirmed) {
    reset_to_idle(state);
    return;
  }
  std::optional<TaskRecord> record = state.coordinator.fail_active_task(code);
  // No record means there was no active task, so there is nothing to report.
  if (!record) return;
  emit_permission_guidance(*state.app, kMicrophonePermission);
  end_task_silently(state, code, message, std::move(record));
}

}  // namespace

// Matches the exact text "1"; "true" or "1 " leaves the mock off.
bool mock_asr_enabled(const EnvLookup& env) { return env_value(env, kMockAsrVar) == std::optional<std::string>("1"); }

// ASCII case is ignored but nothing is trimmed: a trailing space changes the size and the request
// is refused. The size test runs first, so a value of another length is never scanned or copied to
// lower case.
bool own_key_requested(const EnvLookup& env) {
  const auto value = env_value(env, kDevProviderVar);
  if (!value || value->size() != kOwnKeyProvider.size() || !base::utf8::is_valid(*value)) return false;
  return base::ascii_lower(*value) == kOwnKeyProvider;
}

std::vector<std::string> hotwords_for_domain(RuntimeState& state, Domain domain) {
  return core::shared_scope_hotwords(*state.dictionary, domain);
}

// Stops a capture that was requested but is no longer wanted. It waits without a limit, so callers
// spawn it instead of awaiting it on the loop. If the sender went away or the device failed to
// open, there is nothing to stop.
boost::asio::awaitable<void> release_refused_capture(desktop::CaptureStartReceiver start_result) {
  auto started = co_await start_result.recv();
  if (!started || !*started) co_return;
  (*started)->stop_flag->store(true);
  base::log_line("[runtime] early-started capture stopped (task refused)");
}

namespace {

// Room for 2.5 s of 10 ms blocks between the capture and recognition.
constexpr std::size_t kRelayCapacity = 256;
// A batch recording's samples wait until the stop; its blocks must leave the capture's small pool
// while it records, or every block past the pool is dropped. Room for the longest recording in
// blocks as short as 5 ms.
constexpr auto kShortestBlock = std::chrono::microseconds{5000};

// Copies capture blocks into plain vectors and passes them on in order. When the capture closes
// its channel the loop ends and the sender is destroyed, which tells the consumer that the samples
// are complete.
boost::asio::awaitable<void> relay_blocks(desktop::BlockReceiver blocks,
                                          base::Sender<std::vector<float>> samples) {
  while (auto block = co_await blocks.recv()) {
    const std::span<const float> in = block->samples();
    // The span points into the pooled buffer, so the samples must be copied out before the reset
    // gives that buffer back.
    std::vector<float> copy(in.begin(), in.end());
    block->reset();  // the buffer goes back to the capture's pool before the wait
    // A refused send means the consumer is gone, so the relay stops reading as well.
    if (!co_await samples.send(std::move(copy))) co_return;
  }
}

}  // namespace

// A capacity of 0 selects the streaming size. A batch caller passes a larger one, because its
// channel is not read until the stop.
base::Receiver<std::vector<float>> relay_capture_blocks(RuntimeState& state, desktop::BlockReceiver blocks,
                                                        std::size_t capacity) {
  if (capacity == 0) capacity = kRelayCapacity;
  auto [tx, rx] = base::make_channel<std::vector<float>>(capacity);
  (void)state.spawn_task(relay_blocks(std::move(blocks), std::move(tx)));
  // The name is a structured binding, which a return statement does not move by itself, so the
  // move has to be written out.
  return std::move(rx);
}

// Runs one streaming session and leaves its result in `output`. await_streaming_transcript reads
// that object after joining this task, so the two never use it at once and it needs no lock.
boost::asio::awaitable<void> run_streaming_session(std::shared_ptr<RecognitionServices> recognition,
                                                   core::StreamingRecognition inputs,
                                                   std::shared_ptr<StreamingSessionOutput> output) {
  // Written before the session starts: if the session throws, the failure report still finds its
  // trace id here. This line and the next must also come before `inputs` is moved away.
  output->trace_id = inputs.trace_id;
  auto slot = inputs.partial_slot;
  output->outcome = co_await recognition->transcribe_streaming(std::move(inputs));
  // Read after the session has ended, so it sees the last partial text. The slot is null unless
  // the stream options are provider-scoped.
  if (slot) {
    output->stable_partial = co_await slot->read();
  }
}

// Drops the current recording without leaving a finished record. Each part may be missing, which
// lets fail_capture_start call it before a session has been stored.
void reset_to_idle(RuntimeState& state) {
  for (auto* timer : {&state.third_key_hold_timer, &state.recording_timeout_timer}) {
    if (*timer) (*timer)->abort();
    timer->reset();
  }
  if (state.uia_prefetch) state.uia_prefetch->task.abort();
  state.uia_prefetch.reset();
  if (auto recording = std::exchange(state.recording, std::nullopt)) {
    // The flag stops the capture; aborting the streaming task alone would end the reader and leave
    // the microphone open.
    if (recording->stop_flag) recording->stop_flag->store(true);
    if (recording->streaming_task) recording->streaming_task->abort();
  }
  stop_audio_ducking(state);
  // From here the capture flag is 0 and create_task accepts a new task. The fields cleared below
  // belong to the old trace and must not carry over to the next one.
  state.coordinator.remove_task();
  state.context_baseline.reset();
  state.translation_candidate_trace.reset();
  state.translation_candidate_confirmed = false;
  emit_task_state_changed(*state.app, kIdleState, "", std::nullopt, std::nullopt);
  set_status_idle(state.app_status);
}

// Leaves a session in state.recording only when the capture really started. Each failure on the
// way undoes what came before it: a refused task releases the capture, and a failed capture stops
// the preconnect and ends the task. The sign-in test applies once the voice gate is ready; until
// then a recording may go ahead.
boost::asio::awaitable<void> start_recording(RuntimeState& state, PressType press_type, RecordingTrigger trigger) {
  // 1. The gate is a hint for the user; the voice proxy checks the token itself.
  if (state.voice_gate.ready->load() && !state.voice_gate.authed->load()) {
    base::log_line("[runtime] recording blocked: not signed in → ERR_LOGIN_001 lite toast");
    emit_error_notice(*state.app, kLoginRequiredCode, kLoginRequiredMessage);
    co_return;
  }
  // 2-3. The microphone opens before anything else, so the first syllable is captured.
  std::optional<std::string> mic_device_id = state.preferences->preferences_snapshot().mic_device_id;
  // The answer comes through a receiver that is awaited at step 20, so the work in between
  // overlaps with the opening of the device.
  desktop::CaptureStartReceiver start_result =
      state.audio->start_audio_capture(desktop::kBlockChannelCapacity, std::move(mic_device_id));
  // 4.
  FocusSnapshot target = state.desktop_context->capture_focus_snapshot();
  base::log_linef("[focus] 捕获焦点: app={}, title {}", target.app_name, hash_text(target.window_title));
  // 5.
  ActiveTask* task = state.coordinator.create_task(press_type, target);
  // Another task is active, but the microphone has already been requested. Its answer is collected
  // in the background, or the capture would run on with no owner.
  if (!task) {
    base::log_line("[runtime] start recording ignored: coordinator refused new task");
    (void)state.spawn_task(release_refused_capture(std::move(start_result)));
    co_return;
  }
  const std::string trace_id = task->trace_id;
  // 6-8.
  base::log_linef("[coordinator] new task task_id={}, trace_id={}", task->task_id, trace_id);
  // A role capture announces its press type at once; a recording started by a key is shown as
  // pending.
  const std::string_view label =
      trigger == RecordingTrigger::RoleCapture ? press_type_name(press_type) : kPendingLabel;
  emit_event(*state.app, kTaskStateChangedEvent,
             task_state_changed_payload(kRecordingState, trace_id, std::nullopt, label));
  set_status_recording(state.app_status, trace_id);
  // 9.
  switch (trigger) {
    case RecordingTrigger::RoleCapture:
      store_context_baseline(state, trace_id);
      start_uia_prefetch(state, trace_id, target);
      break;
    // A third-key press is just a translation candidate at this point, so it takes no context
    // baseline and starts no caret read. The cleared confirmation is what lets fail_capture_start
    // end it quietly.
    case RecordingTrigger::ThirdKey:
      state.translation_candidate_trace = trace_id;
      state.translation_candidate_confirmed = false;
      arm_third_key_hold_timer(state, trace_id);
      break;
    case RecordingTrigger::MainKey:
      store_context_baseline(state, trace_id);
      start_uia_prefetch(state, trace_id, target);
      arm_start_hold_timer(state, trace_id);
      break;
  }
  // 10-12.
  task->record_start_at = now_rfc3339_millis();
  // Read once for the whole start, so that the prewarm, the preconnect and the choice of streaming
  // agree.
  const bool mock = mock_asr_enabled(state.env);
  // 13-14.
  const Preferences prefs = state.preferences->preferences_snapshot();
  RecordingSession session;
  session.trigger = trigger;
  session.trace_id = trace_id;
  core::StreamOptions options;
  // The source language shapes the stream options. The target language is kept in the session and
  // travels back to the loop with the final transcript.
  if (task->press_type == PressType::Translation) {
    session.translation_source_language = prefs.translation_source_language;
    session.translation_target_language = prefs.translation_destination;
    options = core::translation_stream_options(prefs.translation_source_language);
  } else {
    options.language = prefs.voice_language;
  }
  // 15. A translation that needs the streaming provider streams even with streaming off.
  const bool streaming = !mock && (read_streaming_enabled(state.env) || options.pcm_only);
  // 16-17.
  session.language = options.language;
  const std::string base_url = state.api_base_url();
  // A mock run skips the prewarm here and, since `streaming` is then false, the preconnect below.
  if (!mock) recognition(state).trigger_rewrite_prewarm(base_url, trace_id);
  // 18.
  const AppRoute route = core::route_app_context(*state.context_router, routing_target(state));
  std::vector<std::string> hotwords = hotwords_for_domain(state, route.domain);
  // 19.
  std::unique_ptr<core::StreamPreconnect> preconnect;
  if (streaming) {
    // Hotwords and options are passed as copies, because the session inputs below need the same
    // values again.
    preconnect = recognition(state).start_stream_preconnect(base_url, trace_id, hotwords, options);
  }
  // 20. Bounded: a device open that hangs must not freeze the loop.
  auto started = co_await start_result.recv_within(kCaptureStartWait);
  // 21. No answer in time, or the sender went away without one.
  if (!started || !*started) {
    // An empty outer value is a timeout; an empty inner one means that the sender went away.
    base::log_line("[runtime] audio capture start channel failed");
    stop_preconnect(preconnect);
    // After a timeout the device may still open, so the receiver is handed on to stop it. A sender
    // that went away leaves nothing to release.
    if (!started) (void)state.spawn_task(release_refused_capture(std::move(start_result)));
    fail_capture_start(state, trigger, kCaptureChannelCode, kCaptureChannelMessage);
    co_return;
  }
  // 22.
  desktop::CaptureStartResult& result = **started;
  if (!result) {
    const std::string error = result.error();
    base::log_linef("[runtime] audio capture start failed: {}", error);
    stop_preconnect(preconnect);
    // The capture's own error text becomes the message, while the code stays fixed.
    fail_capture_start(state, trigger, kCaptureFailedCode, error);
    co_return;
  }
  // 23.
  desktop::CaptureStarted capture = std::move(*result);
  session.stop_flag = capture.stop_flag;
  session.dropped_blocks = capture.dropped_blocks;
  session.metrics = capture.metrics;
  session.sample_rate_hz = capture.sample_rate_hz;
  session.capture_lost = capture.capture_lost;
  if (streaming) {
    base::log_linef("[runtime] streaming ASR started trace={}, hotwords={}", trace_id, hotwords.size());
    // Streaming recognition runs alongside the recording, so its start is stamped here and not at
    // the stop. The task is looked up again because the wait lies between.
    if (ActiveTask* active = state.coordinator.task()) active->asr_start_at = now_rfc3339_millis();
    std::shared_ptr<core::StablePartialSlot> stable_partial;
    // Without a slot the output never has a stable partial, and a failed session is then reported
    // as worker::Failed instead of TranslationFailed.
    if (options.provider_scoped) stable_partial = std::make_shared<core::StablePartialSlot>();
    core::StreamingRecognition inputs(relay_capture_blocks(state, std::move(capture.block_receiver)));
    inputs.hotwords = std::move(hotwords);
    inputs.options = std::move(options);
    inputs.preconnect = std::move(preconnect);
    inputs.base_url = base_url;
    inputs.trace_id = trace_id;
    inputs.partial_slot = std::move(stable_partial);
    inputs.dropped_frames = capture.dropped_blocks;
    inputs.metrics = capture.metrics;
    inputs.capture_rate = capture.sample_rate_hz;
    // Created before the task is spawned, since the task writes to it and the session keeps it for
    // the reader that runs after the stop.
    session.streaming_output = std::make_shared<StreamingSessionOutput>();
    session.streaming_task =
        state.spawn_task(run_streaming_session(state.recognition, std::move(inputs), session.streaming_output));
  } else {
    // Nobody reads this channel until the stop, so it must hold the whole recording: 600 s in 5 ms
    // blocks is 120,000 blocks. If it filled up, the relay would wait and the capture's pool would
    // run dry.
    session.block_receiver.emplace(relay_capture_blocks(
        state, std::move(capture.block_receiver),
        desktop::block_channel_capacity(desktop::kBlockChannelCapacity, kShortestBlock)));
  }
  // Overwriting a stored session would lose its stop flag and leave that capture running, so the
  // old one is told to stop first.
  if (state.recording && state.recording->stop_flag) state.recording->stop_flag->store(true);
  state.recording = std::move(session);
  base::log_line("[runtime] audio capture started");
  // 24-25.
  arm_recording_timeout_timer(state, trace_id);
  // The preference is read afresh because the wait for the device may have outlasted a change.
  if (state.preferences->preferences_snapshot().mute_during_recording_enabled) arm_ducking_delay_timer(state, trace_id);
}

// Turns the end of the streaming task into one command for the loop: a transcript, a plain
// failure, or a translation failure that carries the partial text. It runs as a task of its own,
// so the loop stays free while the final result is pending.
boost::asio::awaitable<void> await_streaming_transcript(std::optional<std::string> translation_source_language,
                                                        std::optional<std::string> translation_target_language,
                                                        base::TaskHandle<void> streaming_task,
                                                        std::shared_ptr<StreamingSessionOutput> output,
                                                        RuntimeSender sender) {
  auto joined = co_await streaming_task.wait();
  std::optional<RuntimeCommand> event;
  if (!joined || !output->outcome) {
    // A task that joined but wrote no outcome is reported as cancelled; otherwise the join error
    // gives the reason.
    const std::string why = joined ? std::string(base::kTaskCancelledText) : joined.error();
    base::log_linef("[asr-stream] streaming task panic: {}", why);
    event.emplace(WorkerEvent(worker::Failed{output->trace_id, std::string(kStreamingPanicCode),
                                             fmt::format("streaming task panic: {}", why)}));
  } else if (*output->outcome) {
    AsrTranscript transcript = std::move(**output->outcome);
    // Counts characters, not bytes: 你好 gives 2, although it takes 6 bytes in UTF-8. It must run
    // before the transcript is moved into the event.
    base::log_linef("[asr-stream] transcription completed: text_len={}", base::utf8::count_scalars(transcript.text));
    event.emplace(WorkerEvent(worker::AsrFinal{output->trace_id, std::move(transcript),
                                               std::move(translation_source_language),
                                               std::move(translation_target_language)}));
  } else {
    const std::string error = output->outcome->error();
    // With a stable partial, the recognised text goes along with the failure and a fixed message
    // replaces the raw error. The error text still determines the code, and the log gets its
    // length alone.
    if (!output->stable_partial) {
      base::log_linef("[runtime] streaming ASR failed: {}", error);
      event.emplace(WorkerEvent(worker::Failed{output->trace_id, classify_error_text(error), error}));
    } else {
      base::log_linef("[runtime] multilingual streaming ASR failed after stable partial: error_len={}", error.size());
      event.emplace(WorkerEvent(worker::TranslationFailed{output->trace_id, std::move(*output->stable_partial),
                                                          classify_error_text(error),
                                                          std::string(kStablePartialMessage)}));
    }
  }
  (void)co_await sender.send(std::move(*event));
}

// Ends the recording and starts or awaits its recognition. The transcript does not come back from
// this call; it reaches the loop later as a command, matched by trace id.
boost::asio::awaitable<void> stop_recording(RuntimeState& state) {
  // 1-4. Ducked audio comes back before the post-roll.
  if (state.recording_timeout_timer) state.recording_timeout_timer->abort();
  state.recording_timeout_timer.reset();
  // Stamped before the post-roll, so the recorded end is the moment of the stop request.
  if (ActiveTask* task = state.coordinator.task()) task->record_end_at = now_rfc3339_millis();
  // Emptied before the ducking is undone: a deferred ducking command handled later then finds no
  // recording and does nothing.
  std::optional<RecordingSession> recording = std::exchange(state.recording, std::nullopt);
  stop_audio_ducking(state);
  // 5. Left in Transcribing without recognition, the task would refuse every later trigger.
  if (!recording) {
    base::log_line("[runtime] stop recording found no active audio session");
    (void)state.coordinator.transition_to(TaskState::Transcribing);
    // Failed is set directly, so it does not matter whether the transition above was accepted.
    // Without a task there is no record, and nothing is reported.
    if (auto record = state.coordinator.fail_active_task(kCaptureChannelCode)) {
      end_task_silently(state, kCaptureChannelCode, kNoSessionMessage, std::move(record));
    }
    co_return;
  }
  // 6. The task stays Recording during the post-roll.
  const auto post_roll = read_post_roll(state.env);
  base::log_linef("[runtime] post-roll {}ms before stop", post_roll.count());
  // The capture keeps running during this wait, so the last syllable still reaches the samples. A
  // post-roll of zero goes straight to the stop.
  if (post_roll.count() > 0) co_await base::sleep_for(post_roll);
  // 7.
  if (recording->stop_flag) recording->stop_flag->store(true);
  base::log_line("[runtime] recording stop signal sent");
  // A lost capture ends the task only if no audio ever came; otherwise recognition goes on with
  // what was recorded before the loss.
  if (recording->capture_lost && recording->capture_lost->raised()) {
    base::log_linef("[runtime] capture lost during recording: {}", recording->capture_lost->text());
    emit_permission_guidance(*state.app, kMicrophonePermission);
    // Zero is read as no callback having arrived, and missing metrics count the same.
    const bool no_audio = !recording->metrics || recording->metrics->capture_to_first_cb_ms.load() == 0;
    if (no_audio) {
      // The streaming task has nothing to recognise. Its waiter has not been spawned yet, so the
      // abort does not send a second failure.
      if (recording->streaming_task) recording->streaming_task->abort();
      auto record = state.coordinator.fail_active_task(kCaptureFailedCode);
      end_task_silently(state, kCaptureFailedCode, recording->capture_lost->text(), std::move(record));
      co_return;
    }
  }
  // 8-9.
  if (recording->streaming_task) base::log_line("[runtime] streaming ASR stopping; waiting for final result");
  // The transition is also refused when there is no task, so the pointer read next is never null.
  if (!state.coordinator.transition_to(TaskState::Transcribing)) co_return;
  ActiveTask* task = state.coordinator.task();
  // 10.
  emit_task_state_changed(*state.app, kTranscribingState, task->trace_id, std::nullopt, task->press_type);
  set_status_transcribing(state.app_status);
  // 11.
  if (recording->streaming_task) {
    // Usually set by start_recording already; that earlier stamp is kept.
    if (!task->asr_start_at) task->asr_start_at = now_rfc3339_millis();
    (void)state.spawn_task(await_streaming_transcript(
        std::move(recording->translation_source_language), std::move(recording->translation_target_language),
        std::move(*recording->streaming_task), recording->streaming_output, state.command_sender));
    co_return;
  }
  // Batch 1-4.
  task->asr_start_at = now_rfc3339_millis();
  // The ids are copied so that nothing after the wait for the key has to read through the task
  // pointer.
  const std::string trace_id = task->trace_id;
  const std::string task_id = task->task_id;
  // Worked out again, because start_recording keeps its route and hotwords for streaming alone.
  const AppRoute route = core::route_app_context(*state.context_router, routing_target(state));
  std::vector<std::string> hotwords = hotwords_for_domain(state, route.domain);
  if (!hotwords.empty()) {
    base::log_linef("[runtime] ASR hotwords: {} (domain={})", hotwords.size(), domain_variant_name(route.domain));
  }
  // 5-7.
  const bool own_key = own_key_requested(state.env);
  std::optional<std::string> own_key_value;
  // The credential store is read only when the own key was asked for; otherwise the request
  // carries no key.
  if (own_key) {
    own_key_value = co_await recognition(state).load_byok_key();
  }
  // A missing key does not fail the task: an error entry is recorded and the request goes out
  // without one. A mock run skips the entry.
  if (own_key && !own_key_value && !mock_asr_enabled(state.env)) {
    base::log_line("[runtime] ASR_DEV_PROVIDER=deepgram_byok set but DPAPI key missing; use proxy");
    ErrorLogRecord entry{trace_id, task_id, "ERR_SEC_002", "asr_submit", "BYOK opt-in but key missing"};
    // The write may block, so it leaves the loop's thread; the job owns both the entry and its
    // reference to the telemetry.
    state.spawn_blocking([telemetry = state.telemetry, entry = std::move(entry)] { telemetry->record_error_log(entry); });
  }
  // 8-9.
  core::BatchTranscriptionRequest inputs{
      .trace_id = trace_id,
      .audio = take_block_receiver(*recording),
      .capture_rate = recording->sample_rate_hz,
      .hotwords = std::move(hotwords),
      .language = std::move(recording->language),
      .base_url = state.api_base_url(),
      .own_key = std::move(own_key_value),
      .dropped_frames = recording->dropped_blocks,
      .events = state.command_sender,
      .translation_source_language = std::move(recording->translation_source_language),
      .translation_target_language = std::move(recording->translation_target_language)};
  // The request now owns the samples and a copy of the command sender, so the session can be
  // destroyed when this function returns.
  recognition(state).run_batch_transcription(std::move(inputs));
}

}  // namespace voxella::app::runtime
