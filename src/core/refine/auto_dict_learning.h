#pragma once
// Automatic dictionary learning: when the user corrected a text the program inserted and then
// sent it, a learning run screens each candidate insertion against the text now in the field,
// asks the backend what the correction means, accepts or rejects the answer locally, respects
// the process-wide rate limit (3 terms per 60 s), writes the term through the user dictionary and
// tells the pages with "auto_dict_learned". The first candidate whose term the dictionary takes
// in, or already holds, ends the run.
//
// A run never fails toward its caller: every decision is one stderr line carrying the trigger
// label, the application name, counts, classes and the candidate's trace id, never the inserted
// text, the field's text or the term. Runs share only the rate limiter (behind its mutex); they
// may overlap.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/storage/history_jobs.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/refine/correction_analysis.h"
#include "core/refine/insertion_tracker.h"
#include "core/refine/user_dictionary_service.h"
#include "model/finished_task.h"

namespace voxella::core {

inline constexpr std::string_view kAutoDictLearnedEvent = "auto_dict_learned";
// The trigger labels of the log lines.
inline constexpr std::string_view kSendActionTriggerLabel = "bellwick_send";
inline constexpr std::string_view kSendIntentTriggerLabel = "kbd_send";

inline constexpr std::size_t kMaxCurrentTextChars = 5000;
inline constexpr std::size_t kRateSlots = 3;
inline constexpr base::Clock::duration kRateWindow = std::chrono::seconds{60};

// {"entry_id":…,"wrong_term":…,"correct_term":…}: the payload of "auto_dict_learned".
std::string auto_dict_learned_payload(std::int64_t entry_id, std::string_view wrong_term,
                                      std::string_view correct_term);

// At most three learned-term writes per 60 s across all runs. Safe to share between threads.
class AutoDictRateLimiter {
 public:
  using ClockFn = std::function<base::Clock::time_point()>;
  explicit AutoDictRateLimiter(ClockFn clock = &base::Clock::now) : clock_(std::move(clock)) {}

  // Forgets instants at least 60 s old; with fewer than three left, keeps now and answers yes.
  bool try_acquire_rate_slot();

 private:
  std::mutex mutex_;
  ClockFn clock_;
  std::deque<base::Clock::time_point> taken_;
};

// Why a candidate does not match the field's text, in the order they are tested.
enum class EditSafeguard {
  CurrentEmpty,
  CurrentTooLong,
  NoChange,
  LenDiffTooLargeBeforeOnly,
  LenDiffTooLargeAfterOnly,
  LenDiffTooShortTruncated,
  LenDiffTooLargeFullContext,
  CurrentNotRelatedToInserted,
};
// current_empty, current_too_long, no_change, len_diff_too_large_before_only, ... as logged.
std::string_view edit_safeguard_name(EditSafeguard reason);

// Whether the field's text can be a correction of the insertion: nothing when it can, else the
// first reason against it. Lengths in characters; a blank text around the insertion counts for
// the length tests but gives no context, and an insertion without context must share a long
// enough common subsequence with the field's text.
std::optional<EditSafeguard> check_auto_dict_edit(std::string_view current, std::string_view inserted,
                                                  const std::optional<std::string>& before,
                                                  const std::optional<std::string>& after);

// Writes a learned term on the blocking pool. The job's join text tells a panic ("task panicked:
// …") from a cancellation.
class LearnedTermWriter {
 public:
  virtual ~LearnedTermWriter() = default;
  virtual base::TaskHandle<LearnOutcome> save(std::string term, std::string alias) = 0;
};

// The writer over the user dictionary (save_learned_term_blocking on `runtime`'s pool). The
// runtime must outlive it.
std::shared_ptr<LearnedTermWriter> dictionary_term_writer(base::Runtime& runtime,
                                                          std::shared_ptr<UserDictionaryService> service);

// The shared handles every run uses; the runtime state holds one set for the process.
struct AutoDictLearner {
  std::shared_ptr<AutoDictRateLimiter> limiter = std::make_shared<AutoDictRateLimiter>();
  std::shared_ptr<LearnedTermWriter> dictionary;  // none: the program runs without a database
  CorrectionBackend backend;
};

// One run's input.
struct AutoDictLearningRun {
  std::string trigger_label;  // kSendActionTriggerLabel or kSendIntentTriggerLabel
  AutoDictTrigger trigger = AutoDictTrigger::KeyboardSendIntent;
  model::FocusSnapshot focus;  // the window the user sent from; its app_name is every line's app=
  std::string current_text;    // the field's text at the send
  std::vector<TrackedInsertion> candidates;  // newest first, at least one
  std::string base_url;                      // the API base
};

// The run over its candidates in order; `app` carries "auto_dict_learned" to the pages (none:
// a new entry is logged but announced nowhere).
boost::asio::awaitable<void> run_auto_dict_learning(std::shared_ptr<storage::EventSink> app, AutoDictLearner learner,
                                                    AutoDictLearningRun run);

}  // namespace voxella::core
