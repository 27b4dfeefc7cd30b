/*
 * Runs the runtime's command loop: it receives one command at a time, sorts it by family and
 * awaits its handler to the end before taking the next. Key, role and timer commands are decided
 * here from the active task, the key flags and the trace ids; most other work goes to the handler
 * table or, through the coordinator, to dispatch_worker_outcome. Because commands never overlap,
 * the handlers change the shared state without locks. Timers and workers report back as commands,
 * so their news can be late and is matched against the current trace first where this code decides
 * on it.
 */
#include "app/runtime/loop/runtime_loop.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/loop/runtime_text.h"
#include "app/runtime/loop/task_timers.h"
#include "base/log.h"

namespace voxella::app::runtime {
namespace {

constexpr std::array<std::string_view, 5> kSilentErrorCodes{"ERR_ASR_002", "ERR_ASR_004", "ERR_ASR_006", "ERR_AUD_001",
                                                            "ERR_AUD_002"};
constexpr std::string_view kRecordingState = "recording";
constexpr std::string_view kUnknownPromptVersion = "unknown";

constexpr std::string_view kReceivedLine = "[runtime] received command: {}";
constexpr std::string_view kHandlerFailedLine = "[runtime] command handler failed: {}: {}";
constexpr std::string_view kSecondKeyDownLine = "[runtime] P4-LongPress: second KeyDown, stop recording";
constexpr std::string_view kMainKeyDownIgnoredLine = "[runtime] main key down ignored: active non-recording task";
constexpr std::string_view kKeyUpConsumedLine = "[runtime] main key up consumed after pending insert resume";
constexpr std::string_view kHelpMeDoKeyUpLine = "[runtime] HelpMeDo key up: stop recording";
constexpr std::string_view kThirdKeyDownIgnoredLine = "[runtime] third key down ignored: active task exists";
constexpr std::string_view kThirdKeyStopLine = "[runtime] third key release: stop translation recording";
constexpr std::string_view kThirdKeyUndoLine = "[runtime] third key release: cancel translation candidate and undo";
constexpr std::string_view kRoleStartIgnoredLine = "[runtime] role capture start ignored: active task exists";
constexpr std::string_view kRoleStopIgnoredLine = "[runtime] role capture stop ignored: no active recording";
constexpr std::string_view kRoleCancelIgnoredLine =
    "[runtime] role capture cancel ignored: recording owned by another source";
constexpr std::string_view kStaleShortOrganizedLine =
    "[runtime] short organize result dropped: stale trace (task cancelled or replaced)";
constexpr std::string_view kStaleTranslationFailedLine =
    "[runtime] stale TranslationFailed dropped (no matching active task)";
constexpr std::string_view kHoldIgnoredLine = "[runtime] hold threshold elapsed ignored: state or trace mismatch";
constexpr std::string_view kUpgradeLine = "[runtime] P4-LongPress: 500ms hold elapsed, upgrade to HelpMeDo";
constexpr std::string_view kThirdHoldIgnoredLine = "[runtime] third-key hold ignored: state or trace mismatch";
constexpr std::string_view kTranslationConfirmedLine =
    "[runtime] third-key hold elapsed: translation candidate confirmed";
constexpr std::string_view kTimeoutLine = "[runtime] recording timeout after {}s";
constexpr std::string_view kTimeoutIgnoredLine = "[runtime] recording timeout ignored: state or trace mismatch";
constexpr std::string_view kControlsRemovedLine = "[runtime] control characters removed before delivery: count={} from={}";

// Speak leaves the switch and shares the final return, so a value outside the enum also records as
// Short. There is no default label, which lets the compiler warn when a new role is added without
// a case.
PressType press_type_of(CaptureRole role) {
  switch (role) {
    case CaptureRole::Ask:
      return PressType::HelpMeDo;
    case CaptureRole::Translate:
      return PressType::Translation;
    case CaptureRole::Speak:
      break;
  }
  return PressType::Short;
}

// The active task when it is Recording, else null.
ActiveTask* recording_task(RuntimeState& state) {
  ActiveTask* task = state.coordinator.task();
  return task && task->state() == TaskState::Recording ? task : nullptr;
}

// The active task when its trace is `trace_id` and it is Recording, else null.
ActiveTask* recording_task_of(RuntimeState& state, std::string_view trace_id) {
  ActiveTask* task = recording_task(state);
  return task && task->trace_id == trace_id ? task : nullptr;
}

// Does nothing when the timer is empty, and empties it after the abort so it is not aborted twice.
// An elapsed command that is already queued is not taken back by this, which is why the hold
// handlers check the key and the trace again.
void abort_timer(std::optional<base::TaskHandle<void>>& timer) {
  if (timer) timer->abort();
  timer.reset();
}

// The state stays "recording"; only the press type changes, so listeners can update their label
// while the capture goes on.
void emit_recording_press_type(RuntimeState& state, const ActiveTask& task, PressType press_type) {
  emit_task_state_changed(*state.app, kRecordingState, task.trace_id, std::nullopt, press_type);
}

// What a press means depends on the task: with none it resumes a pending insert or starts a
// recording, during a recording it stops it, and in any later state it is only logged.
boost::asio::awaitable<void> on_main_key_down(RuntimeState& state) {
  if (state.main_key_down) co_return;  // key repeat
  // Set before the branches, even for a press that ends up ignored, so that the repeats of a held
  // key are filtered until the release clears it.
  state.main_key_down = true;
  const ActiveTask* task = state.coordinator.task();
  if (!task) {
    // A pending insert goes first: when one is resumed, no recording starts from the same press.
    if (co_await state.handlers.resume_pending_insert_for_foreground(state)) co_return;
    state.post_insert_window->clear_post_insert_window();
    // Each recording from this key begins as Short. Only the hold timer can turn it into HelpMeDo,
    // in on_start_hold_elapsed.
    co_await state.handlers.start_recording(state, PressType::Short, RecordingTrigger::MainKey);
  } else if (task->state() == TaskState::Recording) {
    base::log_line(kSecondKeyDownLine);
    co_await state.handlers.stop_recording(state);
  } else {
    base::log_line(kMainKeyDownIgnoredLine);
  }
}

// The release completes what the press began. A HelpMeDo recording lasts as long as the key is
// held and stops here, while a Short one goes on and needs a second press. So a release before the
// hold timer fires leaves the recording running, and one after the upgrade ends it.
boost::asio::awaitable<void> on_main_key_up(RuntimeState& state) {
  // Cleared before the early returns: if it stayed set, the next press would be taken for a key
  // repeat and lost.
  state.main_key_down = false;
  if (state.main_key_up_consumed) {
    base::log_line(kKeyUpConsumedLine);
    // Valid for one release only; left set, it would swallow the release that ends a later
    // HelpMeDo recording.
    state.main_key_up_consumed = false;
    co_return;
  }
  // Stops the upgrade of a key that is no longer held. This comes before the task check, so the
  // timer goes even when the recording has already ended.
  abort_timer(state.start_hold_timer);
  const ActiveTask* task = recording_task(state);
  if (!task) co_return;
  if (task->press_type == PressType::HelpMeDo) {
    base::log_line(kHelpMeDoKeyUpLine);
    co_await state.handlers.stop_recording(state);
  } else if (task->press_type == PressType::Short) {
    // The capsule showed "pending" until now; the recording goes on until the next press.
    emit_recording_press_type(state, *task, PressType::Short);
  }
}

boost::asio::awaitable<void> on_third_key_down(RuntimeState& state) {
  if (state.third_key_down) co_return;
  state.third_key_down = true;
  // The old candidate is forgotten even if this press is then ignored, so its release cannot match
  // a recording from an earlier press.
  state.translation_candidate_confirmed = false;
  state.translation_candidate_trace.reset();
  if (state.coordinator.task()) {
    base::log_line(kThirdKeyDownIgnoredLine);
    co_return;
  }
  // Unlike the main key, this start leaves the post-insert window alone, because the press may
  // still prove to be a tap that means undo. on_third_key_hold_elapsed clears the window once the
  // hold is confirmed.
  co_await state.handlers.start_recording(state, PressType::Translation, RecordingTrigger::ThirdKey);
}

// A release has three endings: a confirmed candidate is stopped and translated, an unconfirmed one
// is thrown away and followed by an undo, and a release without a candidate of its own just asks
// for an undo.
boost::asio::awaitable<void> on_third_key_up(RuntimeState& state) {
  state.third_key_down = false;
  abort_timer(state.third_key_hold_timer);
  const ActiveTask* task = recording_task(state);
  // An empty candidate trace never equals a string, so a translation recording that is not this
  // key's candidate is not stopped or discarded by its release.
  const bool own_candidate =
      task && task->press_type == PressType::Translation && state.translation_candidate_trace == task->trace_id;
  if (own_candidate && state.translation_candidate_confirmed) {
    base::log_line(kThirdKeyStopLine);
    state.translation_candidate_trace.reset();
    state.translation_candidate_confirmed = false;
    co_await state.handlers.stop_recording(state);
    co_return;
  }
  if (own_candidate) {
    // A tap, not a hold: the recording is thrown away and the tap means undo.
    base::log_line(kThirdKeyUndoLine);
    // The recording goes first, so the undo does not run with the discarded capture still active.
    co_await state.handlers.reset_to_idle(state);
    co_await state.handlers.undo_last_insert(state);
    co_return;
  }
  // Reached for example when the press was ignored because a task was active, or when the
  // recording ended before the release. Both fields are cleared so nothing carries over to the
  // next press.
  state.translation_candidate_trace.reset();
  state.translation_candidate_confirmed = false;
  co_await state.handlers.undo_last_insert(state);
}

boost::asio::awaitable<void> on_role_capture_start(RuntimeState& state, CaptureRole role) {
  // Any active task blocks the start, whatever its state, so a role capture never replaces work in
  // progress.
  if (state.coordinator.task()) {
    base::log_line(kRoleStartIgnoredLine);
    co_return;
  }
  state.post_insert_window->clear_post_insert_window();
  co_await state.handlers.start_recording(state, press_type_of(role), RecordingTrigger::RoleCapture);
}

boost::asio::awaitable<void> on_role_capture_stop(RuntimeState& state) {
  // Only the Recording state counts here, not what started the recording; the cancel below is
  // stricter and asks for the RoleCapture trigger.
  if (!recording_task(state)) {
    base::log_line(kRoleStopIgnoredLine);
    co_return;
  }
  co_await state.handlers.stop_recording(state);
}

boost::asio::awaitable<void> on_role_capture_cancel(RuntimeState& state) {
  // Cancelling discards audio, so it is limited to recordings that a role capture started. A
  // recording begun with a key keeps running and the request is only logged.
  const bool own =
      state.coordinator.task() && state.recording && state.recording->trigger == RecordingTrigger::RoleCapture;
  if (!own) {
    base::log_line(kRoleCancelIgnoredLine);
    co_return;
  }
  co_await state.handlers.reset_to_idle(state);
}

boost::asio::awaitable<void> on_short_organized(RuntimeState& state, worker::ShortOrganized organized) {
  ActiveTask* task = state.coordinator.task();
  // Checked before anything is written, as the fields below would otherwise land on a newer task.
  // A result for trace "a" arriving while "b" is active is dropped whole.
  if (!task || task->trace_id != organized.trace_id) {
    base::log_line(kStaleShortOrganizedLine);
    co_return;
  }
  task->organize_end_at = now_rfc3339_millis();
  // A provider missing from the result leaves the task's earlier value in place.
  if (organized.llm_provider) task->llm_provider = *organized.llm_provider;
  // The organize info is stored only when there is a label. A missing prompt version becomes
  // "unknown" and a missing route a default AppRoute, so the record is complete either way.
  if (organized.label) {
    const AppRoute route = task->route.value_or(AppRoute{});
    task->organize_info = OrganizeInfo{organized.prompt_version.value_or(std::string(kUnknownPromptVersion)),
                                       std::move(*organized.label), route.domain, route.scene, task->style};
  }
  co_await state.handlers.apply_short_organized(state, std::move(organized.text));
}

boost::asio::awaitable<void> on_translation_failed(RuntimeState& state, worker::TranslationFailed failed) {
  const ActiveTask* task = state.coordinator.task();
  // The task must still be the one the translation was for; without this check the text of a
  // cancelled task would be delivered under its successor.
  if (!task || task->trace_id != failed.trace_id) {
    base::log_line(kStaleTranslationFailedLine);
    co_return;
  }
  co_await state.handlers.handle_translation_failed(state, std::move(failed.text), std::move(failed.code),
                                                    std::move(failed.message));
}

void on_start_hold_elapsed(RuntimeState& state, const internal::StartHoldThresholdElapsed& elapsed) {
  // Both conditions matter: the key must still be down, and the recording must be the one the
  // timer was armed for. If "t1" was released and a new press started "t2", a late elapsed command
  // for "t1" changes nothing.
  ActiveTask* task = state.main_key_down ? recording_task_of(state, elapsed.trace_id) : nullptr;
  if (!task) {
    base::log_line(kHoldIgnoredLine);
    return;
  }
  // The running recording is relabelled, not restarted, so the speech captured so far is kept.
  // From now on on_main_key_up sees HelpMeDo and stops it on release.
  task->press_type = PressType::HelpMeDo;
  emit_recording_press_type(state, *task, PressType::HelpMeDo);
  base::log_line(kUpgradeLine);
}

void on_third_key_hold_elapsed(RuntimeState& state, const internal::ThirdKeyHoldThresholdElapsed& elapsed) {
  // The trace is compared twice, with the candidate here and with the active task on the next
  // line, because the candidate's recording may have ended while the key stayed down.
  const bool candidate = state.third_key_down && state.translation_candidate_trace == elapsed.trace_id;
  const ActiveTask* task = candidate ? recording_task_of(state, elapsed.trace_id) : nullptr;
  if (!task || task->press_type != PressType::Translation) {
    base::log_line(kThirdHoldIgnoredLine);
    return;
  }
  // This flag is what on_third_key_up reads to choose between stopping for a translation and
  // discarding for an undo.
  state.translation_candidate_confirmed = true;
  // From here on the release stops a translation: it can no longer mean undo.
  state.post_insert_window->clear_post_insert_window();
  emit_recording_press_type(state, *task, PressType::Translation);
  base::log_line(kTranslationConfirmedLine);
}

boost::asio::awaitable<void> on_recording_timeout(RuntimeState& state, const internal::RecordingTimeout& timeout) {
  // A timeout that belongs to an earlier recording, or that arrives after the stop, must not cut
  // off the current one.
  if (!recording_task_of(state, timeout.trace_id)) {
    base::log_line(kTimeoutIgnoredLine);
    co_return;
  }
  base::log_linef(fmt::runtime(kTimeoutLine),
                  std::chrono::duration_cast<std::chrono::seconds>(kRecordingTimeout).count());
  // Takes the same way out as a normal stop, so the audio recorded up to the limit still goes to
  // recognition.
  co_await state.handlers.stop_recording(state);
}

// The coordinator decides and the handler table acts: handle_command consumes the command and
// returns an action, which is moved on for the handler to own while it is suspended.
boost::asio::awaitable<void> coordinator_path(RuntimeState& state, RuntimeCommand command) {
  CoordinatorAction outcome = state.coordinator.handle_command(std::move(command));
  co_await state.handlers.dispatch_worker_outcome(state, std::move(outcome));
}

boost::asio::awaitable<void> on_user(RuntimeState& state, RuntimeCommand command) {
  // This reference points into command, so it is used only for reading. Payloads that are to be
  // moved are fetched through command.get_if, and the command itself is moved away last, when the
  // reference is no longer needed.
  const auto& c = std::get<UserCommand>(command.family());
  if (std::holds_alternative<user::MainKeyDown>(c)) co_return co_await on_main_key_down(state);
  if (std::holds_alternative<user::MainKeyUp>(c)) co_return co_await on_main_key_up(state);
  if (std::holds_alternative<user::ThirdKeyDown>(c)) co_return co_await on_third_key_down(state);
  if (std::holds_alternative<user::ThirdKeyUp>(c)) co_return co_await on_third_key_up(state);
  if (std::holds_alternative<user::SendActionPressed>(c)) co_return co_await state.handlers.send_action(state);
  if (const auto* start = std::get_if<user::RoleCaptureStart>(&c)) {
    co_return co_await on_role_capture_start(state, start->role);
  }
  if (std::holds_alternative<user::RoleCaptureStop>(c)) co_return co_await on_role_capture_stop(state);
  if (std::holds_alternative<user::RoleCaptureCancel>(c)) co_return co_await on_role_capture_cancel(state);
  if (std::holds_alternative<user::RoleCaptureBusyHint>(c)) co_return co_await state.handlers.show_busy_hint(state);
  if (std::holds_alternative<user::ResumeInsert>(c)) co_return co_await state.handlers.resume_insert(state);
  if (std::holds_alternative<user::DismissPendingInsert>(c)) {
    co_return co_await state.handlers.dismiss_pending_insert(state);
  }
  if (auto* prepare = command.get_if<user::PrepareAgentInsert>()) {
    co_return co_await state.handlers.prepare_agent_insert(state, std::move(*prepare));
  }
  if (auto* replace = command.get_if<user::ReplaceSelection>()) {
    co_return co_await state.handlers.replace_selection(state, std::move(*replace));
  }
  if (auto* edit = command.get_if<user::AutoDictEditMutation>()) {
    co_return co_await state.handlers.auto_dict_edit_mutation(state, std::move(*edit));
  }
  if (auto* intent = command.get_if<user::AutoDictSendIntent>()) {
    co_return co_await state.handlers.auto_dict_send_intent(state, std::move(*intent));
  }
  // UndoKeyPressed and CancelCurrentTask.
  co_await coordinator_path(state, std::move(command));
}

std::size_t strip_each(std::vector<std::string>& texts) {
  std::size_t removed = 0;
  for (std::string& text : texts) removed += strip_control_characters(text);
  return removed;
}

// Cleans every text list the card carries and returns the total removed; no card counts as 0.
std::size_t strip_card(std::optional<model::ResultCardLongOrganize>& card) {
  if (!card) return 0;
  std::size_t removed = strip_control_characters(card->body) + strip_each(card->outline);
  // These lists are optional, hence the two dereferences below: the first reaches the optional,
  // the second its vector. The body and the outline above are always present.
  for (auto* list : {&card->action_items, &card->risks, &card->next_steps}) {
    if (*list) removed += strip_each(**list);
  }
  return removed;
}

// The texts a worker hands in for delivery, cleaned once here, before any path pastes, records
// or shows them; one line says how many characters went.
void strip_delivered_controls(RuntimeCommand& command) {
  std::size_t removed = 0;
  // The command holds one alternative, so at most one branch applies. Injected and Failed match
  // none and pass through unchanged.
  if (auto* heard = command.get_if<worker::AsrFinal>()) {
    removed = strip_control_characters(heard->transcript.text);
  } else if (auto* organized = command.get_if<worker::Organized>()) {
    removed = strip_control_characters(organized->text) + strip_card(organized->result_card);
  } else if (auto* short_organized = command.get_if<worker::ShortOrganized>()) {
    removed = strip_control_characters(short_organized->text);
  } else if (auto* untranslated = command.get_if<worker::TranslationFailed>()) {
    removed = strip_control_characters(untranslated->text);
  } else if (auto* answered = command.get_if<worker::HelpMeDoCompleted>()) {
    removed = strip_control_characters(answered->text);
  } else if (auto* failed = command.get_if<worker::HelpMeDoFailed>()) {
    removed = strip_control_characters(failed->fallback_text);
  }
  // The counts of one command are added up: two characters from the text and one from the card are
  // logged as count=3. Clean input writes no line.
  if (removed > 0) base::log_linef(fmt::runtime(kControlsRemovedLine), removed, kind_label(command));
}

boost::asio::awaitable<void> on_worker(RuntimeState& state, RuntimeCommand command) {
  // Must come first, since the branches below move the texts out of the command. It also runs for
  // results that are then dropped as stale.
  strip_delivered_controls(command);
  if (auto* organized = command.get_if<worker::ShortOrganized>()) {
    co_return co_await on_short_organized(state, std::move(*organized));
  }
  if (auto* failed = command.get_if<worker::TranslationFailed>()) {
    co_return co_await on_translation_failed(state, std::move(*failed));
  }
  // The two HelpMeDo results are passed on without a comparison with the active task's trace;
  // whatever matching they need is up to their handlers.
  if (auto* done = command.get_if<worker::HelpMeDoCompleted>()) {
    co_return co_await state.handlers.handle_help_me_do_completed(state, std::move(*done));
  }
  if (auto* failed = command.get_if<worker::HelpMeDoFailed>()) {
    co_return co_await state.handlers.handle_help_me_do_failed(state, std::move(*failed));
  }
  // AsrFinal, Organized, Injected and Failed: staleness is the coordinator's to decide.
  co_await coordinator_path(state, std::move(command));
}

// The hold and ducking steps finish without suspending and are called directly; the rest is
// awaited. An internal command without a branch here ends without effect, so a new kind has to be
// added to the chain.
boost::asio::awaitable<void> on_internal(RuntimeState& state, RuntimeCommand command) {
  if (const auto* hold = command.get_if<internal::StartHoldThresholdElapsed>()) {
    on_start_hold_elapsed(state, *hold);
  } else if (const auto* third = command.get_if<internal::ThirdKeyHoldThresholdElapsed>()) {
    on_third_key_hold_elapsed(state, *third);
  } else if (const auto* timeout = command.get_if<internal::RecordingTimeout>()) {
    co_await on_recording_timeout(state, *timeout);
  } else if (auto* ducking = command.get_if<internal::EnableAudioDuckingDeferred>()) {
    start_deferred_audio_ducking(state, std::move(ducking->trace_id));
  } else if (command.is<internal::ResultCardReady>()) {
    co_await state.handlers.handle_result_card_ready(state);
  } else if (command.is<internal::ResultCardClosed>()) {
    co_await state.handlers.handle_result_card_closed(state);
  } else if (auto* snapshot = command.get_if<internal::AutoDictCacheSnapshot>()) {
    co_await state.handlers.store_context_snapshot(state, std::move(*snapshot));
  }
}

// The loop's task was aborted: that must end the loop, not just the command.
bool is_abort(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

}  // namespace

// The comparison is exact and case-sensitive. The error path in the handlers uses the answer to
// end a task without a notice.
bool is_silent_error_code(std::string_view code) {
  for (std::string_view silent : kSilentErrorCodes) {
    if (code == silent) return true;
  }
  return false;
}

boost::asio::awaitable<void> dispatch_command(RuntimeState& state, RuntimeCommand command) {
  // The indexes follow the order of the families in the command's variant: user, worker, then
  // internal. Reordering them without changing this switch would misroute commands, and on_user's
  // std::get would throw for a family that is not its own.
  switch (command.family().index()) {
    case 0:
      co_return co_await on_user(state, std::move(command));
    case 1:
      co_return co_await on_worker(state, std::move(command));
    default:
      co_return co_await on_internal(state, std::move(command));
  }
}

// Owns the state through its by-value pointer, which lives in the coroutine frame: the state lasts
// as long as the loop and goes with it, whether the channel closes or the task is aborted.
boost::asio::awaitable<void> run_loop(std::unique_ptr<RuntimeState> state) {
  base::log_line(kLoopStartedLine);
  state->audio->rearm_mic_prewarm(kPrewarmBlockCapacity, state->preferences->preferences_snapshot().mic_device_id);
  for (;;) {
    std::optional<RuntimeCommand> command = co_await state->command_receiver.recv();
    // The hooks only count what they drop; their lines are written here, off their threads.
    write_dropped_command_lines(state->command_receiver);
    // An empty result means the channel has closed. It is tested after the dropped-command lines
    // are written, so the last drops are still logged.
    if (!command) break;
    adopt_late_storage(*state);
    // Noted before the dispatch, because the command may end the task; afterwards the two sides
    // can be compared to tell whether it did.
    const bool had_task = state->coordinator.task() != nullptr;
    state->handling_command.store(true);
    // An owned copy, since the command is moved into the dispatch and the failure line still needs
    // its name.
    const std::string label(kind_label(*command));
    base::log_linef(fmt::runtime(kReceivedLine), label);
    std::string failure;
    bool failed = false;
    // A failing command is logged and the loop goes on with the next one. Only an abort leaves the
    // loop.
    try {
      co_await dispatch_command(*state, std::move(*command));
    } catch (const boost::system::system_error& e) {
      // The abort is recognised by its error code alone, so a handler has to catch
      // operation_aborted from its own timers or sockets; one that escapes would end the whole
      // loop.
      if (is_abort(e)) throw;
      failed = true;
      failure = e.what();
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "unknown exception";
    }
    if (failed) base::log_linef(fmt::runtime(kHandlerFailedLine), label, failure);
    // Runs after failed commands too, as the catch blocks above fall through to here.
    release_memory_when_idle(*state, had_task);
    // Counted before the busy flag is cleared: a reader that sees the flag go false then also
    // finds this command in the count.
    state->commands_handled.fetch_add(1);
    state->handling_command.store(false);
  }
  base::log_line(kChannelClosedLine);
  // Returning drops the state and everything it holds.
}

}  // namespace voxella::app::runtime
