#pragma once
// The text path after the final transcript: the short-press path with its decision and local
// bypasses, the dictionary alias step, and the composition of the rewrite request every path
// hands to its worker. Everything here runs on the command loop's task with exclusive use of the
// runtime state; rewrites are spawned and report back only through the runtime channel.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/loop/task_types.h"
#include "app/runtime/text/rewrite_workers.h"
#include "app/runtime/text/text_path_ports.h"
#include "core/refine/dictionary_service.h"
#include "model/finished_task.h"
#include "model/preferences.h"
#include "model/rewrite_records.h"

namespace voxella::app::runtime {

struct RuntimeState;

// Log names of the routing enums ("CustomerService", "ChatReply").
std::string_view domain_log_name(Domain domain);
std::string_view scene_log_name(Scene scene);

enum class ShortPressDecision : std::uint8_t { LocalRuleEngine, LlmShort, ModelFirstLlm };
std::string_view short_press_decision_name(ShortPressDecision decision);

// Rollout on: model-first; else the older rewrite for 13–79 characters in a document, a command
// or code; else local.
ShortPressDecision decide_short_press(bool rollout_model_first, std::size_t chars, const AppRoute& route);

// Both bypasses need the switch, the model-first decision, and neither code nor a command.
bool bypass_gate_open(bool bypass_switch, ShortPressDecision decision, const AppRoute& route);
// Gate, then one to three ideographs or CJK punctuation marks after one final 。？！ is dropped.
bool is_ultra_short_bypass_eligible(bool gate_open, std::string_view alias_text);
// The trimmed text without a final "。" unless that is all of it.
std::string ultra_short_bypass_text(std::string_view base_result);
// Gate, then "yes", "ok" or "no" in any ASCII case after one final "." is dropped, as written.
std::optional<std::string> english_confirmation_bypass(bool gate_open, std::string_view alias_text);

// The caret texts the model-first rewrite may send: none unless the field was read through its
// text pattern; the text before kept as read, the others only when not blank.
struct CursorSignals {
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> selected;
};
CursorSignals context_signals_from_cursor(const UiaCursorContext& context);

// The dictionary alias step of the short and long paths, with its line when risky aliases were
// found.
core::AliasPromptResult collect_alias_candidates(RuntimeState& state, std::string_view text, std::string_view stage,
                                                 Domain domain);

// The columns of the request composition.
enum class RewriteColumn : std::uint8_t { LegacyShort, ModelFirstShort, Long, Translation };

// What the composition reads besides the column; the path fills what it has.
struct RewriteRequestInputs {
  std::string trace_id;  // "" without a task
  std::string raw_asr;
  std::string base_result;
  AppRoute route;
  std::optional<model::FocusSnapshot> focus;  // the routed focus (long: the task's target, none without a task)
  model::Preferences preferences;
  bool rollout_model_first = false;
  std::vector<model::DictionaryAliasCandidate> alias_candidates;
  std::optional<model::ContextSignals> context_signals;  // model-first only
  std::optional<model::TranslationTarget> translation_target;
  std::optional<std::string> translation_source_language;
  std::optional<std::string> translation_target_language;
};
model::RewriteRequest compose_rewrite_request(RewriteColumn column, RewriteRequestInputs inputs);

// The route of a focus through the runtime's router (unlisted without one).
AppRoute route_focus(const RuntimeState& state, const model::FocusSnapshot& focus);
// The task's target when it has an app_name, else the unknown application.
model::FocusSnapshot routed_focus_of(const RuntimeState& state);
bool read_rollout(const RuntimeState& state);
std::string api_base_url(const RuntimeState& state);

// The rule-engine output of the alias text, or the alias text when that output is empty.
std::string base_result_of(std::string_view alias_text);

// Takes the recording's caret read out of the state: awaited when it belongs to `trace_id`, let
// go without waiting otherwise; a missing, stale or failed read is the empty context.
boost::asio::awaitable<UiaCursorContext> take_prefetched_context(RuntimeState& state, std::string_view trace_id);
// "[runtime] {label}: probe=…, mode=…, before_len=…, after_len=…, selected_len=…"
void log_uia_context(std::string_view label, const UiaCursorContext& context);

// "[runtime] rewrite candidate_terms count=0 domain={} scene={} via={}"
inline constexpr std::string_view kCandidateTermsLine =
    "[runtime] rewrite candidate_terms count=0 domain={} scene={} via={}";

// The worker's inputs with the runtime's service, base URL and a sender clone.
RewriteJob job_for(RuntimeState& state, model::RewriteRequest request, std::string fallback);
// Spawns a worker detached: it reports back only through the runtime channel.
void spawn_worker(RuntimeState& state, boost::asio::awaitable<void> worker);

// The short-press path of a final transcript (the task is Injecting).
boost::asio::awaitable<void> run_short_press_path(RuntimeState& state, std::string text);

}  // namespace voxella::app::runtime
