/*
 * Turns a final short-press transcript into delivered text or a spawned rewrite. The focused
 * window is routed first, since the route's domain steers the alias search; the alias text's
 * length, the route and the rollout flag then pick one of three decisions. The local decision and
 * the two bypasses await the delivery handler directly, while both rewrites leave through a
 * detached worker that answers over the runtime channel. The model-first branch also waits for the
 * caret read started with the recording, and fetches the active task again afterwards. The request
 * composition, focus and job helpers are shared with the translation path.
 */
#include "app/runtime/text/text_path.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/text/rewrite_workers.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/assistant/sensitive_window.h"
#include "core/backend/backend_access.h"
#include "core/refine/rule_engine.h"
#include "desktop/delivery/focus.h"

namespace voxella::app::runtime {
namespace {

// Both ends are inclusive and count Unicode scalar values of the text after alias replacement, not
// bytes.
constexpr std::size_t kLegacyMinChars = 13;
constexpr std::size_t kLegacyMaxChars = 79;
constexpr std::size_t kUltraShortMaxChars = 3;
constexpr std::string_view kShortPressStage = "short_press";

constexpr std::string_view kTextAliasAppliedLine =
    "[dictionary] alias_applied stage=short_press domain={} replacements={}";
constexpr std::string_view kAliasCandidatesLine =
    "[dictionary] alias_prompt_candidates stage={} domain={} direct={} risky_count={}";
constexpr std::string_view kLocalLine = "[runtime] Slice 5: 短按本地直出: chars={}, domain={}, scene={}, decision={}";
constexpr std::string_view kLegacyStartLine =
    "[runtime] Slice 5: legacy short rewrite start: chars={}, domain={}, scene={}, timeout=2s";
constexpr std::string_view kUiaContextLine =
    "[runtime] {}: probe={}, mode={}, before_len={}, after_len={}, selected_len={}";
constexpr std::string_view kSourceNoneLine =
    "[runtime] context source=None (uia_probe={}; cache used only for local dedup)";
constexpr std::string_view kSourceUiaLine = "[runtime] context source=UiaText mode={}";
constexpr std::string_view kCursorBeforeLine = "[runtime] cursor_before_text len={}cp app={} via=model_first";
constexpr std::string_view kBypassHitLine =
    "[runtime] ultra_short_bypass hit: chars={}, domain={}, scene={}, provider={}, text_len={}";
constexpr std::string_view kBypassEmptyLine =
    "[runtime] ultra_short_bypass eligible but base_result empty; fallback to model-first";
constexpr std::string_view kModelFirstLine = "[runtime] PR8-S3 model-first 短按: chars={}, domain={}, scene={}";

constexpr std::string_view kUltraShortProvider = "local_ultra_short_bypass";
constexpr std::string_view kEnglishProvider = "local_english_confirmation_bypass";

// Accepts the basic ideograph block, Extension A, CJK brackets and a fixed set of punctuation.
// Latin letters, digits, spaces and kana fail, and one failing character disqualifies the whole
// text.
bool is_ultra_short_char(char32_t c) {
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) return true;
  if (c >= 0x3008 && c <= 0x300F) return true;
  switch (c) {
    case 0x3001:
    case 0x3002:
    case 0x2014:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
    case 0x2026:
    case 0xFF01:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// `text` without one trailing `suffix`.
std::string_view drop_suffix(std::string_view text, std::string_view suffix) {
  // The ends_with test also guards the unsigned subtraction when the text is shorter than the
  // suffix. The result is a view into the caller's text and must not outlive it.
  return text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

// An absent text and an empty one both count as 0, so the log line cannot tell them apart.
std::size_t chars_of(const std::optional<std::string>& text) { return text ? base::utf8::count_scalars(*text) : 0; }

}  // namespace

// The caller's trace_id view is read only before the wait; the wait itself depends on nothing but
// the prefetch moved into this coroutine.
boost::asio::awaitable<UiaCursorContext> take_prefetched_context(RuntimeState& state, std::string_view trace_id) {
  // Emptied before anything can suspend, so a second call finds nothing and the same read is not
  // awaited twice.
  std::optional<UiaPrefetch> prefetch = std::exchange(state.uia_prefetch, std::nullopt);
  if (!prefetch || prefetch->trace_id != trace_id) co_return UiaCursorContext{};  // dropping detaches it
  base::Result<void> read = co_await prefetch->task.wait();
  // Three ways to have no context: the read failed, there is no shared slot, or the slot was never
  // filled.
  if (!read.ok() || !prefetch->result || !*prefetch->result) co_return UiaCursorContext{};
  co_return std::move(**prefetch->result);
}

void log_uia_context(std::string_view label, const UiaCursorContext& context) {
  base::log_linef(kUiaContextLine, label, uia_read_mode_name(context.probe), uia_insert_mode_name(context.mode),
                  chars_of(context.before), chars_of(context.after), chars_of(context.selected));
}

// The result is empty only when the alias text is. It can still be blank, which is why the bypass
// trims it before testing.
std::string base_result_of(std::string_view alias_text) {
  std::string base = core::apply_rule_engine(alias_text);
  return base.empty() ? std::string(alias_text) : base;
}

// The workers take their job and trace id by value, so the coroutine frame owns its inputs after
// the spawning path has returned.
void spawn_worker(RuntimeState& state, boost::asio::awaitable<void> worker) {
  (void)state.spawn_task(std::move(worker));  // detached: it reports back through the channel
}

// The base URL is resolved here, on the loop's side, so the worker needs no access to the state.
// The copied shared pointer keeps the rewrite service alive for as long as the worker runs.
RewriteJob job_for(RuntimeState& state, model::RewriteRequest request, std::string fallback) {
  return RewriteJob{state.rewrite, std::move(request), api_base_url(state), std::move(fallback), state.command_sender};
}

// The table is indexed by the enum's numeric value, so it must follow the declaration order and
// grow with it. The returned view points at a string literal and stays valid across waits,
// although the array is local.
std::string_view domain_log_name(Domain domain) {
  constexpr std::string_view kNames[] = {"Code", "CustomerService", "Creative", "General"};
  return kNames[static_cast<std::size_t>(domain)];
}

std::string_view scene_log_name(Scene scene) {
  constexpr std::string_view kNames[] = {"ChatReply", "Document", "Command", "PlainInput"};
  return kNames[static_cast<std::size_t>(scene)];
}

std::string_view short_press_decision_name(ShortPressDecision decision) {
  constexpr std::string_view kNames[] = {"LocalRuleEngine", "LlmShort", "ModelFirstLlm"};
  return kNames[static_cast<std::size_t>(decision)];
}

// With the rollout on, neither length nor route matters. With it off, 13 characters in a document
// give LlmShort, 12 or 80 give the local engine, and 40 in a General chat reply stay local too.
// The Code domain qualifies in any scene.
ShortPressDecision decide_short_press(bool rollout_model_first, std::size_t chars, const AppRoute& route) {
  if (rollout_model_first) return ShortPressDecision::ModelFirstLlm;
  const bool rewrite_scene =
      route.scene == Scene::Document || route.scene == Scene::Command || route.domain == Domain::Code;
  if (chars >= kLegacyMinChars && chars <= kLegacyMaxChars && rewrite_scene) return ShortPressDecision::LlmShort;
  return ShortPressDecision::LocalRuleEngine;
}

bool bypass_gate_open(bool bypass_switch, ShortPressDecision decision, const AppRoute& route) {
  return bypass_switch && decision == ShortPressDecision::ModelFirstLlm && route.domain != Domain::Code &&
         route.scene != Scene::Command;
}

// "好的。" loses its mark and passes with two characters; "。" alone becomes empty and fails; four
// ideographs fail on length.
bool is_ultra_short_bypass_eligible(bool gate_open, std::string_view alias_text) {
  if (!gate_open) return false;
  std::string_view t = base::utf8::trim(alias_text);
  // The break limits this to one mark: "好！？" becomes "好！", where carrying on would strip the
  // second mark as well.
  for (std::string_view mark : {"。", "？", "！"}) {
    if (t.ends_with(mark)) {
      t = drop_suffix(t, mark);
      break;
    }
  }
  // Decoded so that the limit counts characters; three common ideographs already take nine bytes
  // in UTF-8.
  const std::u32string chars = base::utf8::decode(t);
  if (chars.empty() || chars.size() > kUltraShortMaxChars) return false;
  for (char32_t c : chars) {
    if (!is_ultra_short_char(c)) return false;
  }
  return true;
}

// Unlike the eligibility check, this drops only "。": "好的。" becomes "好的", while "好的？" keeps its
// mark.
std::string ultra_short_bypass_text(std::string_view base_result) {
  const std::string_view t = base::utf8::trim(base_result);
  return std::string(t == "。" ? t : drop_suffix(t, "。"));
}

// Works on the alias text, not the rule-engine output: " OK. " yields "OK", while "ok!" and
// "yes.." yield none.
std::optional<std::string> english_confirmation_bypass(bool gate_open, std::string_view alias_text) {
  if (!gate_open) return std::nullopt;
  const std::string_view t = drop_suffix(base::utf8::trim(alias_text), ".");
  for (std::string_view word : {"yes", "ok", "no"}) {
    if (base::ascii_iequals(t, word)) return std::string(t);
  }
  return std::nullopt;
}

// A blank text before the caret stays present, whereas a blank after or selected text becomes
// none. The short-press path relies on that difference when it decides whether there is context to
// send.
CursorSignals context_signals_from_cursor(const UiaCursorContext& context) {
  if (context.probe != UiaReadMode::TextPattern) return {};
  auto unless_blank = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text || base::utf8::trim(*text).empty()) return std::nullopt;
    return text;
  };
  return CursorSignals{context.before, unless_blank(context.after), unless_blank(context.selected)};
}

// Without a finder the text comes back unchanged with a count of 0. Replacements with no risky
// candidates are not logged here; the short-press path logs its replacement count itself.
core::AliasPromptResult collect_alias_candidates(RuntimeState& state, std::string_view text, std::string_view stage,
                                                 Domain domain) {
  const AliasFinder& find = state.text_path.find_alias_candidates;
  if (!find) return core::AliasPromptResult{std::string(text), {}, 0};
  core::AliasPromptResult found = find(domain, text);
  if (!found.candidates.empty()) {
    base::log_linef(kAliasCandidatesLine, stage, domain_log_name(domain), found.replacement_count,
                    found.candidates.size());
  }
  return found;
}

// Takes the inputs by value and moves out of them, so a caller must copy what it still needs, such
// as the fallback, beforehand. The translation column ignores the route and preferences in the
// inputs and uses fixed values.
model::RewriteRequest compose_rewrite_request(RewriteColumn column, RewriteRequestInputs in) {
  const bool translation = column == RewriteColumn::Translation;
  model::RewriteRequest r;
  r.trace_id = std::move(in.trace_id);
  r.raw_asr = std::move(in.raw_asr);
  r.base_result = std::move(in.base_result);
  // An empty voice language leaves the field at its default. A translation names its source in
  // translation_source_language instead.
  if (!translation && !in.preferences.voice_language.empty()) r.input_language = in.preferences.voice_language;
  if (translation) {
    r.task_type = "translation";
    r.translation_target = in.translation_target;
    r.translation_source_language = std::move(in.translation_source_language);
    r.translation_target_language = std::move(in.translation_target_language);
    r.domain = Domain::General;
    r.scene = Scene::PlainInput;
    r.length_hint = LengthHint::Normal;
  } else {
    r.domain = in.route.domain;
    r.scene = in.route.scene;
    r.style = in.preferences.style_preference;
    r.length_hint = in.preferences.length_hint;
    r.route_confidence = in.route.confidence;
    r.dictionary_alias_candidates = std::move(in.alias_candidates);
  }
  if (in.focus) {
    r.app_name = in.focus->app_name;
    r.window_title = core::backend_window_title(*in.focus);
  }
  // The short columns set the flag themselves because the column already implies it, and the
  // short-press path leaves rollout_model_first unfilled. Only the model-first column passes on
  // context signals.
  switch (column) {
    case RewriteColumn::LegacyShort:
      r.rollout_short_press_model_first = false;
      break;
    case RewriteColumn::ModelFirstShort:
      r.rollout_short_press_model_first = true;
      r.context_signals = std::move(in.context_signals);
      break;
    case RewriteColumn::Long:
    case RewriteColumn::Translation:
      r.rollout_short_press_model_first = in.rollout_model_first;
      break;
  }
  return r;
}

AppRoute route_focus(const RuntimeState& state, const model::FocusSnapshot& focus) {
  if (!state.text_path.router) return core::kUnlistedAppRoute;
  return core::route_app_context(*state.text_path.router, focus);
}

// Returns a copy, so a caller can keep the focus across a wait without holding on to the task.
model::FocusSnapshot routed_focus_of(const RuntimeState& state) {
  const ActiveTask* task = state.coordinator.task();
  if (task && !task->target.app_name.empty()) return task->target;
  return desktop::unknown_app_context();
}

bool read_rollout(const RuntimeState& state) {
  return state.text_path.rollout && core::read_rollout_short_press_model_first(*state.text_path.rollout);
}

// A provider set in the state wins over the process-wide backend access.
std::string api_base_url(const RuntimeState& state) {
  return state.api_base_url ? state.api_base_url() : core::backend_access().api_base_url();
}

// Works without an active task too: the trace id is then empty and the per-task records are
// skipped.
boost::asio::awaitable<void> run_short_press_path(RuntimeState& state, std::string text) {
  ActiveTask* task = state.coordinator.task();
  if (task) task->asr_end_at = now_rfc3339_millis();
  const model::FocusSnapshot focus = routed_focus_of(state);
  const AppRoute route = route_focus(state, focus);
  if (task) task->route = route;
  const std::string_view domain = domain_log_name(route.domain);
  const std::string_view scene = scene_log_name(route.scene);

  core::AliasPromptResult aliases = collect_alias_candidates(state, text, kShortPressStage, route.domain);
  if (aliases.replacement_count != 0) base::log_linef(kTextAliasAppliedLine, domain, aliases.replacement_count);
  // Refers into aliases, so later code may move the candidates out but must leave aliases.text in
  // place.
  const std::string& alias_text = aliases.text;
  // Counted after replacement, so an alias that lengthens a 12-character text to 13 can turn a
  // local result into a rewrite.
  const std::size_t chars = base::utf8::count_scalars(alias_text);
  const ShortPressDecision decision = decide_short_press(read_rollout(state), chars, route);
  // A copy, because the model-first branch needs it after a wait, when the task pointer is no
  // longer relied on.
  const std::string trace_id = task ? task->trace_id : std::string();

  RewriteRequestInputs inputs;
  inputs.trace_id = trace_id;
  // The transcript before alias replacement; base_result is built from the text after it.
  inputs.raw_asr = text;
  inputs.route = route;
  inputs.focus = focus;

  if (decision == ShortPressDecision::LocalRuleEngine) {
    base::log_linef(kLocalLine, chars, domain, scene, short_press_decision_name(decision));
    // Skips base_result_of on purpose of its contract: an empty rule-engine output reaches the
    // handler as empty rather than being replaced by the alias text.
    co_await state.handlers.apply_short_organized(state, core::apply_rule_engine(alias_text));
    co_return;
  }

  if (decision == ShortPressDecision::LlmShort) {
    inputs.base_result = base_result_of(alias_text);
    inputs.preferences = state.preferences->preferences_snapshot();
    inputs.alias_candidates = std::move(aliases.candidates);
    base::log_linef(kCandidateTermsLine, domain, scene, "legacy_skip");
    // Copied before the inputs are moved into the request; this is the text to deliver without a
    // rewrite.
    std::string fallback = inputs.base_result;
    model::RewriteRequest request = compose_rewrite_request(RewriteColumn::LegacyShort, std::move(inputs));
    base::log_linef(kLegacyStartLine, chars, domain, scene);
    spawn_worker(state, run_legacy_short_rewrite(job_for(state, std::move(request), std::move(fallback)), trace_id));
    co_return;
  }

  // Model-first: the base result is ready before the wait for the caret read.
  inputs.base_result = base_result_of(alias_text);
  const UiaCursorContext context = co_await take_prefetched_context(state, trace_id);
  // The coroutine may have been suspended, so the earlier pointer is replaced before the task is
  // touched again. It may now be null.
  task = state.coordinator.task();
  log_uia_context("uia_context", context);
  const bool text_pattern = context.probe == UiaReadMode::TextPattern;
  if (text_pattern) {
    base::log_linef(kSourceUiaLine, uia_insert_mode_name(context.mode));
  } else {
    base::log_linef(kSourceNoneLine, uia_read_mode_name(context.probe));
  }
  CursorSignals signals = context_signals_from_cursor(context);
  std::optional<model::ContextSignals> context_signals;
  // Text before the caret does not count as context on its own. With only that present nothing is
  // sent and the bypasses stay open.
  if (signals.after || signals.selected) {
    context_signals = model::ContextSignals{signals.before, signals.after, signals.selected};
    if (signals.before) base::log_linef(kCursorBeforeLine, base::utf8::count_scalars(*signals.before), focus.app_name);
  }
  if (task) {
    // A text-pattern read overwrites cursor_before even with none, while any other read leaves it
    // alone. cursor_after is written only when there is a value.
    if (text_pattern) task->cursor_before = signals.before;
    if (signals.after) task->cursor_after = signals.after;
  }

  // With text after the caret or a selection, even a one-character dictation goes to the model.
  if (!context_signals) {
    const bool gate = bypass_gate_open(state.bypass_ultra_short, decision, route);
    if (is_ultra_short_bypass_eligible(gate, alias_text)) {
      // Eligibility was judged on the alias text, but the base result is what gets delivered, so
      // it needs its own blank check. If blank, control falls through to the rewrite, since a text
      // of CJK characters cannot match the English words.
      if (!base::utf8::trim(inputs.base_result).empty()) {
        std::string out = ultra_short_bypass_text(inputs.base_result);
        base::log_linef(kBypassHitLine, chars, domain, scene, kUltraShortProvider, base::utf8::count_scalars(out));
        co_await state.handlers.apply_short_organized(state, std::move(out));
        co_return;
      }
      base::log_line(kBypassEmptyLine);
    }
    if (std::optional<std::string> confirmed = english_confirmation_bypass(gate, alias_text)) {
      base::log_linef(kBypassHitLine, chars, domain, scene, kEnglishProvider, base::utf8::count_scalars(*confirmed));
      co_await state.handlers.apply_short_organized(state, std::move(*confirmed));
      co_return;
    }
  }

  // Read after the bypasses, and the same snapshot fills both the task and the request, so the two
  // agree on style and length.
  inputs.preferences = state.preferences->preferences_snapshot();
  if (task) {
    task->length_hint = inputs.preferences.length_hint;
    task->style = inputs.preferences.style_preference;
  }
  base::log_linef(kCandidateTermsLine, domain, scene, "short_model_first");
  inputs.alias_candidates = std::move(aliases.candidates);
  inputs.context_signals = std::move(context_signals);
  std::string fallback = inputs.base_result;
  model::RewriteRequest request = compose_rewrite_request(RewriteColumn::ModelFirstShort, std::move(inputs));
  base::log_linef(kModelFirstLine, chars, domain, scene);
  // Stamped just before the spawn, so the caret wait falls between asr_end_at and this time.
  if (task) task->organize_start_at = now_rfc3339_millis();
  spawn_worker(state, run_model_first_short_rewrite(job_for(state, std::move(request), std::move(fallback)), trace_id));
}

}  // namespace voxella::app::runtime
