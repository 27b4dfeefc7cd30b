#include "app/runtime/text/long_organize.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "app/runtime/delivery/result_card.h"
#include "app/runtime/loop/app_status.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/text/rewrite_workers.h"
#include "app/runtime/text/text_path.h"
#include "base/log.h"
#include "base/utf8.h"
#include "desktop/delivery/focus.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kLongPressStage = "long_press";
constexpr std::string_view kIdleState = "idle";

constexpr std::string_view kRouteLine = "[runtime] 长按路由: domain={}, scene={}, confidence={}";
constexpr std::string_view kAliasAppliedLine = "[dictionary] alias_applied stage=long_press domain={} replacements={}";
constexpr std::string_view kEmptyBodyLine = "[runtime] long organize result-card skipped: empty body";
constexpr std::string_view kNoTaskLine = "[runtime] long organize result-card skipped: no active task";
constexpr std::string_view kShownLine = "[runtime] long_organize result card shown: body_chars={}, outline_n={}";

}  // namespace

FocusSnapshot long_press_focus(const RuntimeState& state) {
  const ActiveTask* task = state.coordinator.task();
  return task ? task->target : desktop::unknown_app_context();
}

boost::asio::awaitable<void> run_long_press_path(RuntimeState& state, std::string text, AppRoute route) {
  ActiveTask* task = state.coordinator.task();
  if (task) {
    task->asr_end_at = now_rfc3339_millis();
    task->organize_start_at = task->asr_end_at;
  }
  const std::string_view domain = domain_log_name(route.domain);
  const std::string_view scene = scene_log_name(route.scene);
  base::log_linef(kRouteLine, domain, scene, route.confidence);
  if (task) task->route = route;
  const std::string trace_id = task ? task->trace_id : std::string();

  const UiaCursorContext context = co_await take_prefetched_context(state, trace_id);
  task = state.coordinator.task();
  log_uia_context("long_press_uia_context", context);
  // Kept only for the de-duplication at the paste; the organize call gets no caret texts.
  CursorSignals signals = context_signals_from_cursor(context);
  if (task) {
    task->cursor_before = std::move(signals.before);
    task->cursor_after = std::move(signals.after);
  }

  core::AliasPromptResult aliases = collect_alias_candidates(state, text, kLongPressStage, route.domain);
  if (aliases.replacement_count != 0) base::log_linef(kAliasAppliedLine, domain, aliases.replacement_count);

  RewriteRequestInputs inputs;
  inputs.trace_id = trace_id;
  inputs.raw_asr = std::move(text);
  inputs.base_result = base_result_of(aliases.text);
  inputs.route = route;
  if (task) inputs.focus = task->target;
  inputs.preferences = state.preferences->preferences_snapshot();
  if (task) {
    task->length_hint = inputs.preferences.length_hint;
    task->style = inputs.preferences.style_preference;
  }
  base::log_linef(kCandidateTermsLine, domain, scene, "long_press_skip");
  inputs.rollout_model_first = read_rollout(state);
  inputs.alias_candidates = std::move(aliases.candidates);
  std::string fallback = inputs.base_result;
  model::RewriteRequest request = compose_rewrite_request(RewriteColumn::Long, std::move(inputs));
  spawn_worker(state, run_long_organize(job_for(state, std::move(request), std::move(fallback))));
}

boost::asio::awaitable<void> show_long_organize_card(RuntimeState& state, action::ShowResultCard card) {
  std::string body(base::utf8::trim(card.text));
  if (body.empty()) {
    base::log_line(kEmptyBodyLine);
    // Nothing to show; the dictation itself is delivered (or ends silently without one).
    const ActiveTask* task = state.coordinator.task();
    std::string raw = task && task->raw_text ? *task->raw_text : std::string();
    if (base::utf8::trim(raw).empty()) raw.clear();
    co_await apply_short_organized(state, std::move(raw));
    co_return;
  }
  ActiveTask* task = state.coordinator.task();
  if (!task) {
    base::log_line(kNoTaskLine);
    co_return;
  }
  std::string trace_id = task->trace_id;
  std::string task_id = task->task_id;
  FocusSnapshot target = task->target;
  const PressType press_type = task->press_type;
  task->final_text = body;
  task->stamp_duration();
  std::optional<TaskRecord> record = state.coordinator.snapshot_task(kLongOrganizeOutcome, TaskOutcome::Success);
  state.coordinator.remove_task();
  if (record) finalize_task(state, std::move(*record));
  emit_task_state_changed(*state.app, kIdleState, trace_id, std::nullopt, std::nullopt);
  set_status_idle(state.app_status);

  state.waiting_insert.save_pending_insert(
      PendingInsert{trace_id, body, std::move(target), base::Clock::now(), press_type});
  const std::uint64_t chars = base::utf8::count_scalars(body);
  ResultCardPayload payload{
      .kind = std::string(kResultCardKindLongOrganize),
      .trace_id = std::move(trace_id),
      .text = std::move(body),
      // The action carries the answer's provider as a text; an empty one names none.
      .provider = card.llm_provider.empty() ? std::nullopt : std::optional<std::string>(std::move(card.llm_provider)),
      .press_type = press_type,
      .task_id = std::move(task_id),
      .context_source = std::nullopt,
      .can_replace_selection = false,
      .result_card = std::move(card.result_card),
      .layout = ResultCardLayout::Full,
  };
  state.pending_result_card = payload;
  show_result_card(state, payload);

  emit_waiting_insert_changed(*state.app, true, chars, DisplaySurface::ResultCard);
  set_status_pending_insert(state.app_status, chars);
  abort_task_timers(state);
  const std::size_t outline_n =
      state.pending_result_card->result_card ? state.pending_result_card->result_card->outline.size() : 0;
  base::log_linef(kShownLine, chars, outline_n);
}

}  // namespace voxella::app::runtime
