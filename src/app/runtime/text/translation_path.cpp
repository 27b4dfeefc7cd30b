/*
 * Checks the language pair recorded with a translation recording, resolves it into request fields
 * and spawns the translation worker. Either failure goes to the translation-failed handler
 * together with the transcript, and nothing is spawned. Unlike the short-press path, this one
 * applies no aliases or rule engine and does not wait for the caret read. It borrows the request
 * composition, job and spawn helpers from the short-press code.
 */
#include "app/runtime/text/translation_path.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/text/rewrite_workers.h"
#include "app/runtime/text/text_path.h"
#include "base/log.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kSameDestination = "same";
constexpr std::string_view kLanguagePrefix = "language:";
constexpr model::TranslationTarget kStyleTargets[] = {
    model::TranslationTarget::ZhToBeijing, model::TranslationTarget::ZhToSichuan,
    model::TranslationTarget::ZhToCantoneseLight, model::TranslationTarget::ZhToWuhan};
constexpr std::string_view kTranslationCandidateTermsLine =
    "[runtime] rewrite candidate_terms count=0 domain=General scene=PlainInput via=translation (skipped: not a "
    "rewrite path)";

}  // namespace

// Both values must parse and the pair must be allowed before any branch runs. Source "zh" with
// "language:en" gives source "zh" and target "en"; "same" with "en" gives "en" for both.
std::optional<ResolvedTranslation> resolve_translation_request(std::string_view source, std::string_view destination) {
  // The pair check takes the destination first, the reverse of this function's own order. Both are
  // string views, so the compiler would not catch a swap.
  if (!model::parse_translation_source_language(source) || !model::parse_translation_destination(destination) ||
      !model::is_translation_pair_allowed(destination, source)) {
    return std::nullopt;
  }
  if (destination == kSameDestination)
    return ResolvedTranslation{std::string(source), std::nullopt, std::string(source)};
  if (destination.starts_with(kLanguagePrefix)) {
    return ResolvedTranslation{std::string(source), std::nullopt,
                               std::string(destination.substr(kLanguagePrefix.size()))};
  }
  // A style destination: the older pair table names the target it stands for.
  for (model::TranslationTarget target : kStyleTargets) {
    // The second half of the pair is the destination. A match sets only the style target and
    // leaves both languages empty.
    if (model::translation_target_to_pair(target).second == destination) {
      return ResolvedTranslation{std::nullopt, target, std::nullopt};
    }
  }
  // A destination that passed the checks but has no entry among the style targets ends here, and
  // the caller reports it as an invalid pair.
  return std::nullopt;
}

boost::asio::awaitable<void> run_translation_path(RuntimeState& state, std::string text,
                                                  std::optional<std::string> source_language,
                                                  std::optional<std::string> destination) {
  if (ActiveTask* task = state.coordinator.task()) {
    task->asr_end_at = now_rfc3339_millis();
    // The same instant as the transcript's end, since no wait or local decision comes between
    // them.
    task->organize_start_at = task->asr_end_at;
    // Matches the fixed domain and scene that the translation column writes into the request, so
    // task and request agree.
    task->route = AppRoute{Domain::General, Scene::PlainInput, 1.0f};
  }
  // Both failures share one code and differ only in the message.
  if (!source_language || !destination) {
    co_await state.handlers.handle_translation_failed(state, std::move(text), std::string(kTranslationContextCode),
                                                      std::string(kTranslationContextMissing));
    co_return;
  }
  std::optional<ResolvedTranslation> resolved = resolve_translation_request(*source_language, *destination);
  if (!resolved) {
    co_await state.handlers.handle_translation_failed(state, std::move(text), std::string(kTranslationContextCode),
                                                      std::string(kTranslationPairInvalid));
    co_return;
  }
  const ActiveTask* task = state.coordinator.task();
  RewriteRequestInputs inputs;
  inputs.trace_id = task ? task->trace_id : std::string();
  // Supplies the app name and window title only; the route is not derived from it.
  inputs.focus = routed_focus_of(state);
  base::log_line(kTranslationCandidateTermsLine);
  // Copied first because the next line moves the text away. Both fields hold the same untouched
  // transcript.
  inputs.raw_asr = text;
  inputs.base_result = std::move(text);
  inputs.translation_source_language = std::move(resolved->source_language);
  inputs.translation_target = resolved->target;
  inputs.translation_target_language = std::move(resolved->target_language);
  inputs.rollout_model_first = read_rollout(state);
  model::RewriteRequest request = compose_rewrite_request(RewriteColumn::Translation, std::move(inputs));
  // The fallback slot carries the destination here, not text to deliver; the transcript travels in
  // the request. Moving the destination is fine by now, as the resolved pair owns its own strings.
  spawn_worker(state, run_translation(job_for(state, std::move(request), std::move(*destination))));
}

}  // namespace voxella::app::runtime
