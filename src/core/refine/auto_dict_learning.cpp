/*
 * Compares text once inserted into a field with what the field holds now, to learn a dictionary
 * term from the correction. run_auto_dict_learning tries the tracked insertions in order, and
 * learn_from takes each through local edit checks, the analysis call, validation, a rate slot and
 * the write. Each stage that stops a candidate decides whether the next one is tried or the run
 * ends, and a successful write ends it, so one run stores at most one term. The cheap checks come
 * before the remote call, and the slot is taken just before the write.
 */
#include "core/refine/auto_dict_learning.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete
// pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/json/writer.h"
#include "base/log.h"
#include "base/utf8.h"

namespace voxella::core {
namespace {

constexpr std::string_view kSafeguardLine =
    "[auto_dict_skip] reason={} stage=safeguard trigger={} app={} candidate={}/{} trace={}";
constexpr std::string_view kProxyFailedLine =
    "[auto_dict_skip] reason=proxy_call_failed stage=presend trigger={} app={} candidate={}/{} err_class={} trace={}";
constexpr std::string_view kModelLine =
    "[auto_dict_model] learn={} term_len={} alias_count={} confidence_bucket={} reason_code={} candidate={}/{} "
    "trace={}";
constexpr std::string_view kRejectedLine =
    "[auto_dict_skip] reason=local_validate_{} stage=presend trigger={} app={} candidate={}/{} trace={}";
constexpr std::string_view kRateLimitedLine =
    "[auto_dict_skip] reason=rate_limited stage=presend trigger={} app={} candidate={}/{} trace={}";
constexpr std::string_view kNoDictionaryLine =
    "[auto_dict_skip] reason=user_dict_service_none stage=presend trigger={} app={} candidate={}/{} trace={}";
constexpr std::string_view kLearnedLine = "[auto_dict] learned: id={}, term_len={} trigger={} app={} candidate={}/{} trace={}";
constexpr std::string_view kEmitFailedLine = "[runtime] emit auto-dict learned failed: {}";
constexpr std::string_view kAliasAppendedLine =
    "[auto_dict] alias_appended: id={}, term_len={} alias_count={} trigger={} app={} candidate={}/{} trace={}";
constexpr std::string_view kAlreadyExistsLine =
    "[auto_dict_skip] reason=term_already_exists_or_alias_duplicate stage=write trigger={} app={} candidate={}/{} "
    "trace={}";
constexpr std::string_view kWriteErrorLine =
    "[auto_dict_skip] reason=write_err stage=write trigger={} app={} candidate={}/{} err_class={} trace={}";
constexpr std::string_view kJoinErrorLine =
    "[auto_dict_skip] reason=spawn_join_err stage=write trigger={} app={} candidate={}/{} panicked={} trace={}";
constexpr std::string_view kExhaustedLine =
    "[auto_dict_skip] reason=all_candidates_exhausted stage=dispatch trigger={} app={} candidate_count={}";

constexpr std::string_view kTermLengthInvalidMark = "term length invalid";
constexpr std::string_view kConstraintMarks[] = {"constraint", "UNIQUE"};

// The length tests' slack, in characters.
constexpr std::size_t kLengthSlack = 200;
constexpr std::size_t kFullContextMaxDiff = 200;
// Without context: an insertion of this many characters or more must keep 60 % of them in order.
constexpr std::size_t kLongInsertionChars = 7;
constexpr std::size_t kKeptPercent = 60;
constexpr std::size_t kTinyInsertionChars = 4;
constexpr std::size_t kTinyMaxLost = 1;
constexpr std::size_t kShortMaxLost = 2;
constexpr std::size_t kShortMaxGrowth = 6;

// Lengths are Unicode scalars, not bytes, so an accented letter or a Chinese character counts as
// one.
std::size_t chars(std::string_view text) { return base::utf8::count_scalars(text); }
bool blank(std::string_view text) { return base::utf8::trim(text).empty(); }

// Longest common subsequence of two scalar sequences over two rows of the table.
std::size_t lcs_length(const std::u32string& a, const std::u32string& b) {
  // previous[j] is the result for the characters of a handled so far against the first j of b.
  // Column 0 is never written and stays 0, the value for an empty prefix.
  std::vector<std::size_t> previous(b.size() + 1, 0);
  std::vector<std::size_t> current(b.size() + 1, 0);
  for (const char32_t x : a) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      current[j] = x == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

// Accepts the current text when enough of the insertion survives in order. With 7 characters 5
// must remain, as 400 < 420 <= 500. With 4 to 6, two may go; below 4, one may, so a single
// character can be replaced outright. Short insertions also limit the current text to 6 characters
// more than their own length; long ones set no such limit.
bool resembles(std::string_view inserted, std::string_view current) {
  const std::u32string u = base::utf8::decode(inserted);
  const std::u32string m = base::utf8::decode(current);
  if (u.empty() || m.empty()) return false;
  const std::size_t n = u.size();
  const std::size_t kept = lcs_length(u, m);
  if (n >= kLongInsertionChars) return kept * 100 >= n * kKeptPercent;
  const std::size_t max_lost = n < kTinyInsertionChars ? kTinyMaxLost : kShortMaxLost;
  return n - kept <= max_lost && m.size() <= n + kShortMaxGrowth;
}

// The debug form of an optional text: None, or Some("…") with quotes, backslashes and control
// characters escaped.
std::string debug_form(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (std::size_t pos = 0; pos < text->size();) {
    const char32_t c = base::utf8::next_scalar(*text, pos);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          base::utf8::append(out, c);
        }
    }
  }
  out += "\")";
  return out;
}

// Matches case-sensitive parts of the message, so rewording it changes the class. The length mark
// is tested first and wins when both kinds occur.
std::string_view write_error_class(std::string_view message) {
  if (message.find(kTermLengthInvalidMark) != std::string_view::npos) return "term_length_invalid";
  const bool constraint = std::any_of(std::begin(kConstraintMarks), std::end(kConstraintMarks), [&](std::string_view m) {
    return message.find(m) != std::string_view::npos;
  });
  return constraint ? "db_constraint" : "other";
}

class DictionaryTermWriter final : public LearnedTermWriter {
 public:
  // The runtime is held by reference and must outlive the writer; the service is kept alive by
  // shared ownership.
  DictionaryTermWriter(base::Runtime& runtime, std::shared_ptr<UserDictionaryService> service)
      : runtime_(runtime), service_(std::move(service)) {}
  base::TaskHandle<LearnOutcome> save(std::string term, std::string alias) override {
    return save_learned_term_blocking(runtime_, service_, std::move(term), std::move(alias));
  }

 private:
  base::Runtime& runtime_;
  std::shared_ptr<UserDictionaryService> service_;
};

// What every per-candidate line ends with, and the words before it.
struct Candidate {
  // These views point into the run held by run_auto_dict_learning, whose coroutine frame stays
  // alive while it awaits learn_from.
  std::string_view trigger;
  std::string_view app;
  std::size_t index = 0;
  std::size_t count = 0;
  std::string_view trace;
};

enum class Next { Candidate, End };

// One candidate through the stages; whether the run goes on.
boost::asio::awaitable<Next> learn_from(storage::EventSink* app, const AutoDictLearner& learner,
                                        const AutoDictLearningRun& run, const TrackedInsertion& insertion,
                                        const Candidate& c) {
  if (auto reason = check_auto_dict_edit(run.current_text, insertion.inserted_text, insertion.cursor_before,
                                         insertion.cursor_after)) {
    base::log_linef(fmt::runtime(kSafeguardLine), edit_safeguard_name(*reason), c.trigger, c.app, c.index, c.count,
                    c.trace);
    // All candidates share the same current text, so an empty or overlong one would fail each of
    // them; the other reasons depend on the single insertion.
    const bool field_unusable = *reason == EditSafeguard::CurrentEmpty || *reason == EditSafeguard::CurrentTooLong;
    co_return field_unusable ? Next::End : Next::Candidate;
  }

  // Filled by position: several neighbouring values are texts, so a change of order could compile
  // and send them under the wrong field.
  AnalyzeRequest request{insertion.trace_id,     run.focus.app_name,      run.focus.window_title,
                         insertion.inserted_text, run.current_text,        insertion.cursor_before,
                         insertion.cursor_after,  run.trigger};
  AnalyzeOutcome outcome = co_await analyze_correction(run.base_url, std::move(request), learner.backend);
  if (const auto* error = std::get_if<AnalyzeError>(&outcome)) {
    base::log_linef(fmt::runtime(kProxyFailedLine), c.trigger, c.app, c.index, c.count, analyze_error_name(*error),
                    c.trace);
    co_return Next::Candidate;
  }
  const model::AnalyzeResponse& answer = std::get<model::AnalyzeResponse>(outcome);
  // Logged before validation, so refused answers show up too; the term and aliases appear only as
  // a length and a count.
  base::log_linef(fmt::runtime(kModelLine), answer.learn, answer.term ? chars(*answer.term) : 0, answer.aliases.size(),
                  confidence_bucket(answer.confidence), debug_form(answer.reason_code), c.index, c.count, c.trace);

  auto accepted = validate_learned_term(answer, kLearnMinConfidence);
  if (const auto* rejection = std::get_if<TermRejection>(&accepted)) {
    base::log_linef(fmt::runtime(kRejectedLine), term_rejection_name(*rejection), c.trigger, c.app, c.index, c.count,
                    c.trace);
    co_return Next::Candidate;
  }
  std::string term = std::get<std::string>(std::move(accepted));

  // Taken only after validation, so refused answers use up no slot, and not given back if the
  // dictionary is missing or the write fails. With none free the run ends instead of paying for
  // another analysis call.
  if (!learner.limiter->try_acquire_rate_slot()) {
    base::log_linef(fmt::runtime(kRateLimitedLine), c.trigger, c.app, c.index, c.count, c.trace);
    co_return Next::End;
  }
  if (!learner.dictionary) {
    base::log_linef(fmt::runtime(kNoDictionaryLine), c.trigger, c.app, c.index, c.count, c.trace);
    co_return Next::End;
  }

  // Only the first alias is saved. Without one, the empty string goes to save and later into the
  // event as the wrong term.
  const std::string alias = answer.aliases.empty() ? std::string() : answer.aliases.front();
  base::TaskHandle<LearnOutcome> job = learner.dictionary->save(term, alias);
  base::Result<LearnOutcome> written = co_await job.wait();
  // An error here means the task itself delivered no outcome, and it ends the run; a write that
  // reports failure arrives as Kind::Failed and lets the next candidate try.
  if (!written) {
    const bool panicked = written.error().starts_with(base::kTaskPanickedPrefix);
    base::log_linef(fmt::runtime(kJoinErrorLine), c.trigger, c.app, c.index, c.count, panicked, c.trace);
    co_return Next::End;
  }
  const LearnOutcome& learned = *written;
  switch (learned.kind) {
    case LearnOutcome::Kind::Inserted: {
      // The entry may be absent: the id then prints as 0 and the length comes from the validated
      // term.
      const std::int64_t id = learned.entry ? learned.entry->id : 0;
      const std::string_view stored_term = learned.entry ? std::string_view(learned.entry->term) : std::string_view(term);
      base::log_linef(fmt::runtime(kLearnedLine), id, chars(stored_term), c.trigger, c.app, c.index, c.count, c.trace);
      // Without an application handle there is no page to tell.
      if (!app) co_return Next::End;
      // The term is already stored, so a failed broadcast is only logged.
      if (auto sent = app->broadcast(kAutoDictLearnedEvent, auto_dict_learned_payload(id, alias, term)); !sent) {
        base::log_linef(fmt::runtime(kEmitFailedLine), sent.error());
      }
      co_return Next::End;
    }
    case LearnOutcome::Kind::AliasAppended: {
      const std::int64_t id = learned.entry ? learned.entry->id : 0;
      const std::size_t term_chars = learned.entry ? chars(learned.entry->term) : chars(term);
      const std::size_t alias_count = learned.entry ? learned.entry->aliases.size() : 0;
      base::log_linef(fmt::runtime(kAliasAppendedLine), id, term_chars, alias_count, c.trigger, c.app, c.index, c.count,
                      c.trace);
      // An added alias ends the run without an event; only an inserted term is broadcast.
      co_return Next::End;
    }
    case LearnOutcome::Kind::AlreadyExists:
      base::log_linef(fmt::runtime(kAlreadyExistsLine), c.trigger, c.app, c.index, c.count, c.trace);
      co_return Next::End;
    case LearnOutcome::Kind::Failed:
      break;
  }
  base::log_linef(fmt::runtime(kWriteErrorLine), c.trigger, c.app, c.index, c.count,
                  write_error_class(learned.message), c.trace);
  co_return Next::Candidate;
}

}  // namespace

std::string auto_dict_learned_payload(std::int64_t entry_id, std::string_view wrong_term,
                                      std::string_view correct_term) {
  std::string out;
  base::json::ObjectWriter w(out);
  w.field("entry_id", entry_id).field("wrong_term", wrong_term).field("correct_term", correct_term);
  w.end();
  return out;
}

bool AutoDictRateLimiter::try_acquire_rate_slot() {
  // Pruning, counting and adding happen under one lock; otherwise two callers could both take the
  // last slot.
  std::lock_guard lock(mutex_);
  const base::Clock::time_point now = clock_();
  // A sliding window: a slot taken exactly kRateWindow ago is already free again. Refused calls
  // add nothing, so repeated tries do not lengthen the wait.
  std::erase_if(taken_, [&](base::Clock::time_point at) { return at <= now - kRateWindow; });
  if (taken_.size() >= kRateSlots) return false;
  taken_.push_back(now);
  return true;
}

std::string_view edit_safeguard_name(EditSafeguard reason) {
  switch (reason) {
    case EditSafeguard::CurrentEmpty:
      return "current_empty";
    case EditSafeguard::CurrentTooLong:
      return "current_too_long";
    case EditSafeguard::NoChange:
      return "no_change";
    case EditSafeguard::LenDiffTooLargeBeforeOnly:
      return "len_diff_too_large_before_only";
    case EditSafeguard::LenDiffTooLargeAfterOnly:
      return "len_diff_too_large_after_only";
    case EditSafeguard::LenDiffTooShortTruncated:
      return "len_diff_too_short_truncated";
    case EditSafeguard::LenDiffTooLargeFullContext:
      return "len_diff_too_large_full_context";
    case EditSafeguard::CurrentNotRelatedToInserted:
      break;
  }
  return "current_not_related_to_inserted";
}

std::optional<EditSafeguard> check_auto_dict_edit(std::string_view current, std::string_view inserted,
                                                  const std::optional<std::string>& before,
                                                  const std::optional<std::string>& after) {
  if (blank(current)) return EditSafeguard::CurrentEmpty;
  const std::size_t m = chars(current);
  if (m > kMaxCurrentTextChars) return EditSafeguard::CurrentTooLong;
  if (current == inserted) return EditSafeguard::NoChange;

  // Blank context counts as none for the final resemblance test, yet its length still enters the
  // sums below.
  const bool has_context = (before && !blank(*before)) || (after && !blank(*after));
  const std::size_t u = chars(inserted);
  const std::size_t c = before ? chars(*before) : 0;
  const std::size_t v = after ? chars(*after) : 0;
  if (before && !after) {
    // The slack is added on the left because an unsigned subtraction could wrap. With 50 inserted
    // and 300 before, 149 characters are refused (349 < 350) and 150 pass. Extra length is
    // accepted, as the text after the cursor is unknown.
    if (m + kLengthSlack < u + c) return EditSafeguard::LenDiffTooLargeBeforeOnly;
  } else if (after && !before) {
    if (m + kLengthSlack < u + v) return EditSafeguard::LenDiffTooLargeAfterOnly;
  } else if (before && after) {
    // A side of 200 characters or more is treated as possibly cut short, so the field can rightly
    // hold more than the known parts; only missing text is refused.
    if (c >= kLengthSlack || v >= kLengthSlack) {
      if (m + kLengthSlack < u + c + v) return EditSafeguard::LenDiffTooShortTruncated;
    } else {
      const std::size_t whole = u + c + v;
      // Both sides are short enough to count as complete, so growth is limited as well: 20
      // inserted, 30 before and 10 after make 60, and anything above 260 is refused.
      const std::size_t diff = m > whole ? m - whole : whole - m;
      if (diff > kFullContextMaxDiff) return EditSafeguard::LenDiffTooLargeFullContext;
    }
  }
  // With real text around the insertion the length tests are enough; without it the texts
  // themselves must resemble each other.
  if (has_context) return std::nullopt;
  if (!resembles(inserted, current)) return EditSafeguard::CurrentNotRelatedToInserted;
  return std::nullopt;
}

std::shared_ptr<LearnedTermWriter> dictionary_term_writer(base::Runtime& runtime,
                                                          std::shared_ptr<UserDictionaryService> service) {
  // A null writer is how learn_from recognises that there is no dictionary.
  if (!service) return nullptr;
  return std::make_shared<DictionaryTermWriter>(runtime, std::move(service));
}

boost::asio::awaitable<void> run_auto_dict_learning(std::shared_ptr<storage::EventSink> app, AutoDictLearner learner,
                                                    AutoDictLearningRun run) {
  // The parameters are taken by value, so the coroutine frame owns them and the references and
  // views given to learn_from stay valid across suspensions.
  const std::size_t count = run.candidates.size();
  for (std::size_t index = 0; index < count; ++index) {
    const TrackedInsertion& insertion = run.candidates[index];
    const Candidate c{run.trigger_label, run.focus.app_name, index, count, insertion.trace_id};
    if (co_await learn_from(app.get(), learner, run, insertion, c) == Next::End) co_return;
  }
  // Reached when each candidate asked to go on, and also for an empty list, with a count of 0.
  base::log_linef(fmt::runtime(kExhaustedLine), run.trigger_label, run.focus.app_name, count);
}

}  // namespace voxella::core
