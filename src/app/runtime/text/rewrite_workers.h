#pragma once
// The rewrite workers: one organizer call each, then exactly one worker event into the runtime
// channel — also when the call throws, so a task never waits in Organizing or Injecting for an
// answer that cannot come. They own their inputs and touch no runtime state. Spawned detached by
// the text paths; a closed channel drops the event silently.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime/loop/runtime_ports.h"
#include "app/runtime/loop/runtime_vocabulary.h"
#include "model/rewrite_records.h"

namespace voxella::app::runtime {

struct RuntimeState;

inline constexpr std::uint64_t kLegacyShortBudgetMs = 2000;
inline constexpr std::string_view kTranslationUnavailableCode = "ERR_LLM_003";

// What every worker is handed by its path.
struct RewriteJob {
  std::shared_ptr<RewriteService> rewrite;
  model::RewriteRequest request;
  std::string base_url;
  // Long and short: the text to deliver without a rewrite; translation: the destination value
  // (for its lines only).
  std::string fallback;
  RuntimeSender sender;
};

boost::asio::awaitable<void> run_long_organize(RewriteJob job);
boost::asio::awaitable<void> run_legacy_short_rewrite(RewriteJob job, std::string trace_id);
boost::asio::awaitable<void> run_model_first_short_rewrite(RewriteJob job, std::string trace_id);
boost::asio::awaitable<void> run_translation(RewriteJob job);

// A short-press text ready for delivery: a zero-byte text ends the task silently ("ERR_ASR_004"),
// any other goes on to the final polish and paste.
boost::asio::awaitable<void> apply_short_organized(RuntimeState& state, std::string text);

}  // namespace voxella::app::runtime
