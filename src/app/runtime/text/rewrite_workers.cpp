#include "app/runtime/text/rewrite_workers.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/loop/runtime_text.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/runtime/clock.h"
#include "base/utf8.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kFallbackName = "fallback";
constexpr std::string_view kTextOutputKind = "text";
constexpr std::string_view kModelFirstLabel = "model_first";
constexpr std::string_view kCleanedEmptyMessage = "cleaned text is empty";

constexpr std::string_view kLongFailedLine = "[organizer] rewrite failed; use fallback: {}";
constexpr std::string_view kLongEmptyLine = "[organizer] rewrite returned empty; use fallback";
constexpr std::string_view kLongDoneLine =
    "[organizer] LLM 整理完成: provider={}, version={}, output_kind={}, has_card={}";
constexpr std::string_view kLegacyFailedLine =
    "[runtime] Slice 5: short rewrite failed or timed out: {}; fallback RuleEngine-lite";
constexpr std::string_view kLegacyEmptyLine =
    "[runtime] Slice 5: legacy short rewrite returned empty; fallback RuleEngine-lite";
constexpr std::string_view kLegacyDoneLine = "[runtime] Slice 5: 短按 LLM 成功: provider={}, version={}, text_len={}";
constexpr std::string_view kModelFirstFailedLine =
    "[runtime] PR8-S3 model-first short rewrite failed: {}; fallback clean_short_press, organize_ms={}";
constexpr std::string_view kModelFirstEmptyLine =
    "[runtime] PR8-S3 model-first short rewrite returned empty; fallback clean_short_press, organize_ms={}";
constexpr std::string_view kModelFirstDoneLine =
    "[runtime] PR8-S3 model-first 短按成功: provider={}, version={}, output_kind={}, text_len={}, organize_ms={}";
constexpr std::string_view kTranslationFailedLine = "[translation] LLM translation failed: {}; show result card";
constexpr std::string_view kTranslationDoneLine = "[translation] LLM 翻译完成: target={}, provider={}, version={}";
constexpr std::string_view kTranslationFallbackLine =
    "[translation] LLM returned fallback: target={}, kind={}, provider={}; show result card";
constexpr std::string_view kTranslationMessage = "translation unavailable; original text kept for manual handling: {}";
constexpr std::string_view kCleanedEmptyLine = "[runtime] cleaned text is empty";

using Outcome = base::Result<core::RewriteOutcome>;
using Call = std::function<boost::asio::awaitable<Outcome>()>;

// The call's outcome; a call that throws ends as its error text, so the worker still answers. The
// abort of the worker itself is let through. `call` is a named local of the awaiting worker: g++ 12
// destroys a temporary inside a co_await expression twice.
boost::asio::awaitable<Outcome> guarded(const Call& call) {
  std::string failure;
  try {
    co_return co_await call();
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return base::Err("rewrite call failed: " + failure);
}

bool is_blank(std::string_view text) { return base::utf8::trim(text).empty(); }

// Waits for room; a closed channel drops the event.
boost::asio::awaitable<void> send_event(RuntimeSender& sender, RuntimeCommand event) {
  (void)co_await sender.send(std::move(event));
}

std::uint64_t ms_since(base::Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count());
}

worker::ShortOrganized short_fallback(std::string trace_id, std::string fallback) {
  return worker::ShortOrganized{std::move(trace_id), std::move(fallback), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

boost::asio::awaitable<void> run_long_organize(RewriteJob job) {
  std::string trace_id = job.request.trace_id;
  const Call organize = [&job] { return job.rewrite->organize_with_budget(job.base_url, std::move(job.request)); };
  Outcome result = co_await guarded(organize);
  worker::Organized event{std::move(trace_id), std::move(job.fallback), std::string(kFallbackName),
                          std::string(kFallbackName), std::string(kTextOutputKind), std::nullopt};
  if (!result.ok()) {
    base::log_linef(kLongFailedLine, result.error());
  } else if (is_blank(result->text)) {
    // Forwarding a blank organize answer would paste nothing and lose the dictation.
    base::log_line(kLongEmptyLine);
  } else {
    core::RewriteOutcome& r = *result;
    base::log_linef(kLongDoneLine, base::log_safe(r.provider), base::log_safe(r.prompt_version),
                    base::log_safe(r.output_kind.value_or("none")),
                    r.result_card ? "true" : "false");
    event.text = std::move(r.text);
    event.llm_provider = std::move(r.provider);
    event.prompt_version = std::move(r.prompt_version);
    event.output_kind = std::move(r.output_kind);
    event.result_card = std::move(r.result_card);
  }
  co_await send_event(job.sender, std::move(event));
}

boost::asio::awaitable<void> run_legacy_short_rewrite(RewriteJob job, std::string trace_id) {
  const Call rewrite = [&job] {
    return job.rewrite->call_rewrite(job.base_url, std::move(job.request), kLegacyShortBudgetMs,
                                     core::RewriteRetry::None);
  };
  Outcome result = co_await guarded(rewrite);
  worker::ShortOrganized event = short_fallback(trace_id, std::move(job.fallback));
  if (!result.ok()) {
    base::log_linef(kLegacyFailedLine, result.error());
  } else if (is_blank(result->text)) {
    base::log_line(kLegacyEmptyLine);
  } else {
    core::RewriteOutcome& r = *result;
    base::log_linef(kLegacyDoneLine, base::log_safe(r.provider), base::log_safe(r.prompt_version),
                    base::utf8::count_scalars(r.text));
    event = worker::ShortOrganized{std::move(trace_id), std::move(r.text), std::move(r.provider),
                                   std::move(r.prompt_version), std::nullopt};
  }
  co_await send_event(job.sender, std::move(event));
}

boost::asio::awaitable<void> run_model_first_short_rewrite(RewriteJob job, std::string trace_id) {
  const base::Clock::time_point start = base::Clock::now();
  const Call organize = [&job] { return job.rewrite->organize_with_budget(job.base_url, std::move(job.request)); };
  Outcome result = co_await guarded(organize);
  worker::ShortOrganized event = short_fallback(trace_id, std::move(job.fallback));
  if (!result.ok()) {
    base::log_linef(kModelFirstFailedLine, result.error(), ms_since(start));
  } else if (is_blank(result->text)) {
    base::log_linef(kModelFirstEmptyLine, ms_since(start));
  } else {
    core::RewriteOutcome& r = *result;
    base::log_linef(kModelFirstDoneLine, base::log_safe(r.provider), base::log_safe(r.prompt_version),
                    base::log_safe(r.output_kind.value_or(std::string(kTextOutputKind))),
                    base::utf8::count_scalars(r.text), ms_since(start));
    event = worker::ShortOrganized{std::move(trace_id), std::move(r.text), std::move(r.provider),
                                   std::move(r.prompt_version), std::string(kModelFirstLabel)};
  }
  co_await send_event(job.sender, std::move(event));
}

boost::asio::awaitable<void> run_translation(RewriteJob job) {
  std::string trace_id = job.request.trace_id;
  std::string original = job.request.base_result;
  const Call organize = [&job] { return job.rewrite->organize_with_budget(job.base_url, std::move(job.request)); };
  Outcome result = co_await guarded(organize);
  const std::string& target = job.fallback;
  RuntimeCommand event = worker::TranslationFailed{};
  if (!result.ok()) {
    base::log_linef(kTranslationFailedLine, result.error());
    event = worker::TranslationFailed{std::move(trace_id), std::move(original),
                                      std::string(kTranslationUnavailableCode),
                                      fmt::format(kTranslationMessage, result.error())};
  } else if (core::RewriteOutcome& r = *result; is_model_translation_answer(r.provider, r.fallback_kind)) {
    base::log_linef(kTranslationDoneLine, target, base::log_safe(r.provider), base::log_safe(r.prompt_version));
    event = worker::Organized{std::move(trace_id),   std::move(r.text),        std::move(r.prompt_version),
                              std::move(r.provider), std::move(r.output_kind), std::move(r.result_card)};
  } else {
    const std::string kind = r.fallback_kind.value_or(r.provider);
    std::string code = r.error_code.value_or(std::string(kTranslationUnavailableCode));
    base::log_linef(kTranslationFallbackLine, target, kind, base::log_safe(r.provider));
    event = worker::TranslationFailed{std::move(trace_id), std::move(r.text), std::move(code),
                                      fmt::format(kTranslationMessage, kind)};
  }
  co_await send_event(job.sender, std::move(event));
}

boost::asio::awaitable<void> apply_short_organized(RuntimeState& state, std::string text) {
  if (text.empty()) {
    base::log_line(kCleanedEmptyLine);
    if (std::optional<TaskRecord> record = state.coordinator.fail_active_task(kEmptyAsrCode)) {
      end_task_silently(state, kEmptyAsrCode, kCleanedEmptyMessage, std::move(record));
    }
    co_return;
  }
  co_await state.handlers.polish_and_inject(state, std::move(text));
}

}  // namespace voxella::app::runtime
