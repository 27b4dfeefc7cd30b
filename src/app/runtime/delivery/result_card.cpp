/*
 * Keeps three pieces of RuntimeState in step: the pending insert, its replace guard and the kept
 * card payload, linked by trace id. show_text_result_card stores all three before it sends the
 * card. The ready and closed handlers compare the payload's trace id with the live pending insert
 * before they resend or abandon anything. The history row takes another route: it is filled in
 * here, then handed to a blocking job that works on its own data.
 */
#include "app/runtime/delivery/result_card.h"

#include <utility>

#include "app/runtime/loop/app_status.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/loop/runtime_text.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/utf8.h"

namespace voxella::app::runtime {
namespace {

// An age of exactly kPendingInsertLifetime still counts as live. This only reads: an expired
// insert stays in the store, and the callers here treat it like an absent one.
bool pending_live(const WaitingInsertManager& store) {
  return store.pending && base::Clock::now() - store.pending->created_at <= kPendingInsertLifetime;
}

// Clears the registry entry only, not the guard already moved into waiting_insert. An absent task
// id, or one that is not registered, is a no-op.
void drop_task_guard(RuntimeState& state, const std::optional<std::string>& task_id) {
  if (task_id) state.replace_guards.erase(*task_id);
}

}  // namespace

void write_json(std::string& out, const ResultCardPayload& p) {
  base::json::ObjectWriter w(out);
  w.field_if_present("kind", p.kind)
      .field("trace_id", p.trace_id)
      .field("text", p.text)
      .field("provider", p.provider)
      .field("press_type", p.press_type)
      .field("task_id", p.task_id)
      .field("context_source", p.context_source)
      .field("can_replace_selection", p.can_replace_selection);
  // The nested object is appended to `out` directly, past `w`, so its key has to be written just
  // before it and w.end() has to come after it.
  if (p.result_card) {
    w.key("result_card");
    write_json(out, *p.result_card);
  }
  if (p.layout == ResultCardLayout::Compact) w.field("layout", p.layout);
  w.end();
}

std::string result_card_payload_json(const ResultCardPayload& payload) {
  std::string out;
  write_json(out, payload);
  return out;
}

void show_text_result_card(RuntimeState& state, TextResultCard card) {
  const KeepOriginal keep = card.keep_raw ? KeepOriginal::Yes : KeepOriginal::No;
  std::optional<std::string> text = clean_optional_text(card.text, keep);
  if (!text) {
    base::log_linef("[runtime] text result-card skipped: empty text trace={}", card.trace_id);
    return;
  }
  // The trace id and text are copied because the payload below needs them again; the target is
  // moved, having no later use. The time taken here is the one pending_live measures from.
  PendingInsert pending{card.trace_id, *text, std::move(card.target), base::Clock::now(), card.press_type};

  // The task's registered guard goes in every case; one passed by the caller wins over it.
  std::optional<ReplaceGuard> guard = std::move(card.guard);
  if (card.task_id) {
    if (auto it = state.replace_guards.find(*card.task_id); it != state.replace_guards.end()) {
      // Moved out and then erased, so a registered guard serves one card only, even when the
      // caller's own guard was preferred and this one is discarded.
      if (!guard) guard = std::move(it->second);
      state.replace_guards.erase(it);
    }
  }
  const bool can_replace = guard.has_value();
  if (guard) {
    state.waiting_insert.save_pending_insert_guarded(std::move(pending), std::move(*guard));
  } else {
    state.waiting_insert.save_pending_insert(std::move(pending));
  }

  // After this initializer card.trace_id and card.task_id are moved from, so the steps below use
  // `text` and `payload` instead. The provider is copied because the layout choice still reads it.
  ResultCardPayload payload{
      .kind = std::string(kResultCardKindText),
      .trace_id = std::move(card.trace_id),
      .text = *text,
      .provider = card.provider,
      .press_type = card.press_type,
      .task_id = std::move(card.task_id),
      .context_source = std::move(card.context_source),
      .can_replace_selection = can_replace,
      .result_card = std::nullopt,
      .layout = card.provider == kInjectFallbackProvider ? ResultCardLayout::Compact : ResultCardLayout::Full,
  };
  // Kept before the send: show_result_card reports no failure to its caller, and a card page that
  // missed the event can then still get the payload through handle_result_card_ready.
  state.pending_result_card = payload;
  show_result_card(state, payload);

  const std::uint64_t chars = base::utf8::count_scalars(*text);
  emit_waiting_insert_changed(*state.app, true, chars, DisplaySurface::ResultCard);
  set_status_pending_insert(state.app_status, chars);
}

void show_result_card(RuntimeState& state, const ResultCardPayload& payload) {
  if (!state.app->has_window(kResultCardWindow)) {
    base::log_line("[runtime] result-card webview not found; result text was not broadcast");
    return;
  }
  auto sent = state.app->emit_to(kResultCardWindow, kResultCardShowEvent, result_card_payload_json(payload));
  if (!sent) base::log_linef("[runtime] emit '{}' to result-card failed: {}", kResultCardShowEvent, sent.error());
}

// A resend leaves the payload in place, so a page that reloads several times gets it each time
// while the insert is live.
void handle_result_card_ready(RuntimeState& state) {
  if (!state.pending_result_card) {
    base::log_line("[runtime] result-card ready but no pending result-card payload is available");
    return;
  }
  // Only the payload of the text that is pending now: after a newer pending text the card would
  // show one text while its Insert button pastes another.
  if (pending_live(state.waiting_insert) && state.waiting_insert.pending->trace_id == state.pending_result_card->trace_id) {
    show_result_card(state, *state.pending_result_card);
    return;
  }
  // The guard goes first because its task id is read from the payload that the next line destroys.
  // waiting_insert is left alone, since it may hold a newer text.
  drop_task_guard(state, state.pending_result_card->task_id);
  state.pending_result_card.reset();
  base::log_line("[runtime] result-card ready but pending insert is no longer available");
}

void handle_result_card_closed(RuntimeState& state) {
  // Taken out before any check, so the payload is gone on every path and a second close returns at
  // once.
  std::optional<ResultCardPayload> payload = std::exchange(state.pending_result_card, std::nullopt);
  if (!payload) return;
  const bool live = pending_live(state.waiting_insert);
  // Example: the card shows trace A and B has since become the pending insert. Closing A discards
  // A's payload, fails this test and leaves B and its guard untouched.
  if (live && state.waiting_insert.pending->trace_id == payload->trace_id) {
    // Guard and text are cleared together, as the guard belongs to this text alone; the event and
    // the status update follow once the store is empty.
    state.waiting_insert.replace_guard.reset();
    state.waiting_insert.pending.reset();
    drop_task_guard(state, payload->task_id);
    base::log_linef("[runtime] handle_result_card_closed: abandon pending result card trace={}", payload->trace_id);
    emit_waiting_insert_changed(*state.app, false, std::nullopt, DisplaySurface::FeedbackCard);
    clear_status_pending_insert(state.app_status);
    return;
  }
  // An expired insert is logged as None, just like a missing one.
  const std::string current = live ? "Some(\"" + state.waiting_insert.pending->trace_id + "\")" : "None";
  base::log_linef("[runtime] handle_result_card_closed: cache trace_id={} does not match manager current={}; keep manager",
                  payload->trace_id, current);
}

void record_result_history(RuntimeState& state, ResultHistory entry) {
  const std::string_view trimmed = base::utf8::trim(entry.text);
  if (trimmed.empty()) return;
  std::string text(trimmed);
  const std::uint64_t chars = base::utf8::count_scalars(text);
  // Without an id of its own the result gets one from the trace: "t1" becomes "t1-result". The
  // same value serves as the task id of both the record and its perf trace.
  std::string result_id = entry.result_id ? *entry.result_id : entry.trace_id + "-result";

  TaskRecord record;
  record.output_chars = chars;
  record.trace_id = entry.trace_id;
  record.task_id = result_id;
  record.app_name = entry.target.app_name;
  record.app_executable = entry.target.app_executable;
  record.window_title = entry.target.window_title;
  record.perf_trace.trace_id = entry.trace_id;
  record.perf_trace.task_id = result_id;
  record.perf_trace.result = entry.result_label;
  record.perf_trace.organize_end_at = now_rfc3339_millis();
  record.perf_trace.press_type = entry.press_type;
  record.raw_asr = entry.raw_text;
  record.final_text = text;
  record.llm_provider = entry.provider;
  record.route = model::AppRoute{
      entry.press_type == PressType::HelpMeDo ? model::Domain::Creative : model::Domain::General,
      model::Scene::PlainInput, 1.0f};
  record.status = TaskOutcome::Success;
  record.press_type = entry.press_type;
  record.length_hint = model::LengthHint::Normal;

  // The setting is read here, not in the job, so a change made after this call does not affect a
  // row already on its way.
  const bool keep_text = state.preferences->preferences_snapshot().save_history_text_enabled;
  if (!state.history) return;
  if (keep_text) {
    // The job captures its own handles and values and nothing of `state`, so it can outlast this
    // call.
    state.spawn_blocking([history = state.history, app = state.app, record = std::move(record),
                          trace_id = std::move(entry.trace_id), text = std::move(text),
                          raw = std::move(entry.raw_text), provider = std::move(entry.provider)] {
      history->update_history_text(record, trace_id, text, raw, provider, *app);
    });
  } else {
    // Both texts are removed before the record moves into the job, so neither reaches the history
    // service; output_chars stays in the record.
    record.raw_asr.reset();
    record.final_text.reset();
    state.spawn_blocking([history = state.history, app = state.app, record = std::move(record),
                          trace_id = std::move(entry.trace_id), chars, provider = std::move(entry.provider)] {
      history->update_history_output(record, trace_id, chars, provider, *app);
    });
  }
}

void emit_result_card_insert_failed(RuntimeState& state, std::uint64_t text_chars) {
  auto sent = state.app->emit_to(kResultCardWindow, kResultCardInsertFailedEvent,
                                 result_card_insert_failed_payload(text_chars));
  if (!sent) {
    base::log_linef("[runtime] emit '{}' to result-card failed: {}", kResultCardInsertFailedEvent, sent.error());
  }
}

void show_busy_hint(RuntimeState& state) {
  const base::Clock::time_point now = base::Clock::now();
  // With a hint shown at 0 ms, a press at 1999 ms is dropped and one at 2000 ms shows again. A
  // dropped press does not move last_busy_hint_at, so steady pressing cannot postpone the next
  // hint.
  if (state.last_busy_hint_at &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.last_busy_hint_at) < kBusyHintInterval) {
    return;
  }
  state.last_busy_hint_at = now;
  base::log_line("[runtime] busy-window key press → ERR_BUSY_001 lite toast");
  emit_error_notice(*state.app, kBusyNoticeCode, kBusyNoticeMessage);
}

}  // namespace voxella::app::runtime
