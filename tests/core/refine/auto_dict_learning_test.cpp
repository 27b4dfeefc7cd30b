/*
 * Runs auto-dictionary learning end to end: a fake HTTPS backend proposes a term, a user
 * dictionary on a temporary database stores it and a recording sink takes the announcement. A
 * candidate passes the text safeguards, the backend call, the checks on the answer, the rate
 * limiter and the writer in that order, and a step that stops it logs a skip line. Tests read the
 * result from the log lines, the stored rows and the broadcasts. The learner lives as long as its
 * test, so slots taken by one run count against the next. The limiter and the safeguards also have
 * tests without the fixture.
 */
#include "core/refine/auto_dict_learning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "core/backend/backend_fixtures.h"
#include "support/app_db_fixture.h"
#include "support/audio_test_fixtures.h"
#include "support/fake_backend.h"
#include "support/https_backend.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::Stall;

// Measured on the real steady clock, so the limit still works in tests that freeze the base clock.
constexpr auto kRunWait = 20s;
constexpr std::string_view kPath = "/api/auto-dictionary/analyze";
// Placed in every text of a run; no stderr line may carry it.
constexpr std::string_view kMarker = "QX7MARKER";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The term is pasted into the JSON unescaped and aliases is raw JSON array text, so neither may
// break the syntax. The default confidence of 0.9 is accepted by the local checks, while tests
// pass 0.5 or 0.4 to be turned down.
std::string answer(std::string_view term, std::string_view aliases = R"(["扣子"])", double confidence = 0.9) {
  return fmt::format(R"({{"learn":true,"term":"{}","aliases":{},"confidence":{},"reason_code":"brand"}})", term,
                     aliases, confidence);
}

struct Broadcast {
  std::string event;
  std::string payload;
};

// Broadcasts can arrive from a runtime thread while the test reads, so the list is guarded and
// sent() hands out a copy.
class RecordingSink final : public storage::EventSink {
 public:
  base::Result<void> broadcast(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::string(event), std::string(payload_json)});
    // The event is recorded before it is refused, so a test can still see that the broadcast was
    // attempted.
    if (refuse) return base::Err("no window is listening");
    return base::Ok();
  }
  std::vector<Broadcast> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool refuse = false;

 private:
  mutable std::mutex mutex_;
  std::vector<Broadcast> sent_;
};

// A writer that answers from a script on the blocking pool: a fixed outcome or a job that throws.
class ScriptedWriter final : public LearnedTermWriter {
 public:
  explicit ScriptedWriter(base::Runtime& runtime) : runtime_(runtime) {}
  base::TaskHandle<LearnOutcome> save(std::string term, std::string alias) override {
    {
      std::lock_guard lock(mutex_);
      writes.push_back(term + "|" + alias);
    }
    // The exception is thrown inside the job, so it reaches the run when the task is joined and
    // not from the call to save.
    if (panic) return runtime_.spawn_blocking([]() -> LearnOutcome { throw std::runtime_error("disk gone"); });
    // The outcome is copied into the job, so a test that changes the field later does not affect a
    // write already queued.
    return runtime_.spawn_blocking([outcome = outcome] { return outcome; });
  }
  // The class in the log is worked out from this text: the default, with its UNIQUE constraint
  // message, is reported as db_constraint.
  LearnOutcome outcome{LearnOutcome::Kind::Failed, std::nullopt, "insert auto dictionary entry failed: UNIQUE constraint failed: user_dictionary.term"};
  bool panic = false;
  std::mutex mutex_;
  std::vector<std::string> writes;

 private:
  base::Runtime& runtime_;
};

// Insertions and runs share this focus, so no test here covers a change of window.
const model::FocusSnapshot kChat{"chat.exe", "C:\\Apps\\chat.exe", "Team"};

// The default text before the cursor is real context, so an edit is not put through the similarity
// test that applies without any.
TrackedInsertion insertion(std::string trace, std::string text, std::optional<std::string> before = "前文") {
  return TrackedInsertion{std::move(trace), kChat, std::move(text), std::move(before), std::nullopt, {}, true};
}

// Learning against the fake backend over HTTPS and a real user dictionary on a temp app.db.
class AutoDictLearning : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = test_support::start_app_db(temp_.file("data"));
    ASSERT_TRUE(db.ok()) << db.error();
    service_ = std::make_shared<UserDictionaryService>(std::vector<DictEntry>{}, *db, shared_);
    // The backend holds pointers to the access object and the token store inside https_, which is
    // why learner_ is declared after https_ and destroyed before it.
    learner_.backend = CorrectionBackend{
        [c = https_.client]() -> base::Result<std::shared_ptr<HttpClient>> { return c; }, &https_.access, &https_.users};
    learner_.dictionary = dictionary_term_writer(runtime_, service_);
  }

  // One body is used per backend call, in order, including calls whose answer is later rejected or
  // rate limited. The last body is repeated once the list has run out.
  void answers(std::vector<std::string> bodies) {
    std::vector<FakeResponse> responses;
    for (auto& body : bodies) responses.push_back(FakeResponse::json(std::move(body)));
    https_.backend.route_sequence("POST", std::string(kPath), std::move(responses));
  }

  // The default field text differs from the usual inserted text in one word: 扣子 has been corrected
  // to Coze, which is the edit to be learned.
  AutoDictLearningRun run_of(std::vector<TrackedInsertion> candidates, std::string current = "Coze的文档") {
    return AutoDictLearningRun{std::string(kSendIntentTriggerLabel), AutoDictTrigger::KeyboardSendIntent, kChat,
                               std::move(current), std::move(candidates), https_.backend.base_url() + "/api/"};
  }

  base::TaskHandle<void> start(AutoDictLearningRun run) {
    return runtime_.spawn(run_auto_dict_learning(sink_, learner_, std::move(run)));
  }
  // Polls before joining, so a stuck run ends in an exception after the limit instead of hanging
  // the test program. A failed ASSERT here leaves only this function; the calling test goes on.
  static void finish(base::TaskHandle<void>& task) {
    const auto until = std::chrono::steady_clock::now() + kRunWait;
    while (!task.is_finished()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the run did not end in time");
      std::this_thread::sleep_for(1ms);
    }
    auto joined = task.join();
    ASSERT_TRUE(joined.ok()) << joined.error();
  }
  void learn(AutoDictLearningRun run) {
    auto task = start(std::move(run));
    finish(task);
  }

  std::vector<std::string> stored_terms() {
    auto rows = storage::query_user_dictionary_rows(*service_->storage);
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> terms;
    if (rows) {
      for (const auto& row : *rows) terms.push_back(row.term);
    }
    // Sorting makes the comparisons independent of the order in which the rows come back.
    std::sort(terms.begin(), terms.end());
    return terms;
  }

  // Declared first and so destroyed last, after the service that keeps its database in this
  // folder.
  testing::TempDir temp_;
  SharedDictionary shared_;
  std::shared_ptr<UserDictionaryService> service_;
  // Before the client, so it is destroyed after it: a call the client still holds when it goes
  // ends with a handler bound to the runtime's executor.
  base::Runtime runtime_{2, 2};
  test_support::SignedInHttpsBackend https_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  AutoDictLearner learner_;
};

// The grants fall at 0 s, 10 s and 10 s, so a fourth request is refused until the first is
// forgotten. At 60 s minus 1 ns it still counts; at 60 s it is dropped and one slot opens. The
// grant then made leaves 10 s, 10 s and 60 s stored, so the next request is refused again.
TEST(AutoDictRateLimiter, ThreeSlotsPerSixtySecondsAndAnInstantAtTheEdgeIsForgotten) {
  base::FrozenClock clock;
  AutoDictRateLimiter limiter;
  EXPECT_TRUE(limiter.try_acquire_rate_slot());
  clock.advance(10s);
  EXPECT_TRUE(limiter.try_acquire_rate_slot());
  EXPECT_TRUE(limiter.try_acquire_rate_slot());
  EXPECT_FALSE(limiter.try_acquire_rate_slot());
  clock.advance(50s - 1ns);
  EXPECT_FALSE(limiter.try_acquire_rate_slot()) << "the first instant is not yet 60 s old";
  clock.advance(1ns);
  EXPECT_TRUE(limiter.try_acquire_rate_slot()) << "an instant exactly 60 s old is dropped";
  EXPECT_FALSE(limiter.try_acquire_rate_slot()) << "the refusal stored nothing, the grant did";
}

// In the row names c and v are the lengths of the text before and after the cursor, u or n that of
// the inserted text, and m or k that of the current field. An empty expected value means the edit
// passes.
TEST(CheckAutoDictEdit, SafeguardTable) {
  using R = EditSafeguard;
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::string current;
    std::string inserted;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::optional<R> expected;
  };
  // Lengths count characters, not bytes: 字 takes three bytes in UTF-8, so the 5000 characters that
  // pass below are 15000 bytes.
  const std::string twenty = repeat("字", 20);
  // Most limits are tested from both sides. With 100 characters on each side and 20 inserted, a
  // field of 20 to 420 characters passes, while 19 and 421 fail. Without context the longest
  // common subsequence decides: 6 of 10 characters kept is enough and 5 is not. Kept characters
  // need not be adjacent, so "axxxxxxxc" keeps a and c of "abc" and passes at 9 characters,
  // whereas 10 characters fail even with all three kept.
  const Case cases[] = {
      {"blank current", " \u3000\n", "abc", "x", none, R::CurrentEmpty},
      {"5000 characters pass", repeat("字", 5000), twenty, none, none, std::nullopt},
      {"5001 characters", repeat("字", 5001), twenty, none, none, R::CurrentTooLong},
      {"byte-equal", "同样的字", "同样的字", "x", none, R::NoChange},
      {"c=50 u=20: any length passes", "a", twenty, repeat("前", 50), none, std::nullopt},
      {"c=150 u=100 m=40", repeat("m", 40), repeat("u", 100), repeat("前", 150), none, R::LenDiffTooLargeBeforeOnly},
      {"c=150 u=100 m=50", repeat("m", 50), repeat("u", 100), repeat("前", 150), none, std::nullopt},
      {"v=150 u=100 m=40", repeat("m", 40), repeat("u", 100), none, repeat("后", 150), R::LenDiffTooLargeAfterOnly},
      {"c=200 v=0 u=100 m=99", repeat("m", 99), repeat("u", 100), repeat("前", 200), "", R::LenDiffTooShortTruncated},
      {"c=200 v=0 u=100 m=100", repeat("m", 100), repeat("u", 100), repeat("前", 200), "", std::nullopt},
      {"c=v=100 u=20 m=19", repeat("m", 19), twenty, repeat("前", 100), repeat("后", 100), R::LenDiffTooLargeFullContext},
      {"c=v=100 u=20 m=20", repeat("m", 20), twenty, repeat("前", 100), repeat("后", 100), std::nullopt},
      {"c=v=100 u=20 m=420", repeat("m", 420), twenty, repeat("前", 100), repeat("后", 100), std::nullopt},
      {"c=v=100 u=20 m=421", repeat("m", 421), twenty, repeat("前", 100), repeat("后", 100), R::LenDiffTooLargeFullContext},
      {"no context: LCS 6 of 10", "abcdefXYZW", "abcdefghij", none, none, std::nullopt},
      {"no context: LCS 5 of 10", "abcdeXYZWV", "abcdefghij", none, none, R::CurrentNotRelatedToInserted},
      {"n=3, k=9 keeping 2", "axxxxxxxc", "abc", none, none, std::nullopt},
      {"n=3, k=10 keeping all 3", "abcxxxxxxx", "abc", none, none, R::CurrentNotRelatedToInserted},
      {"n=3 keeping 1", "axx", "abc", none, none, R::CurrentNotRelatedToInserted},
      {"n=5 losing 2", "abXYZ", "abcde", none, none, R::CurrentNotRelatedToInserted},
      {"n=5 keeping 3", "abcYZ", "abcde", none, none, std::nullopt},
      // A blank text before counts for the length test but gives no context: the LCS decides.
      {"white-space before: length test", repeat("m", 5), repeat("u", 10), repeat(" ", 300), none,
       R::LenDiffTooLargeBeforeOnly},
      {"white-space before: no context", "zzzzzzzzzz", "abcdefghij", "   ", none, R::CurrentNotRelatedToInserted},
      {"real context passes unrelated text", "zzzzzzzzzz", "abcdefghij", "前", none, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<R> got = check_auto_dict_edit(c.current, c.inserted, c.before, c.after);
    // An empty result is compared as the word pass, so a mismatch prints two readable names.
    EXPECT_EQ(got ? edit_safeguard_name(*got) : "pass", c.expected ? edit_safeguard_name(*c.expected) : "pass")
        << c.name;
  }
}

// With the clock frozen, the first three runs take their slots at the same instant. The fourth
// gets its answer, Qwen, before the limiter refuses it, so that answer is used up and the run
// after the minute receives Yuan.
TEST_F(AutoDictLearning, FourAcceptedAnswersWithinAMinuteWriteThreeAndTheSlotComesBackAt60s) {
  base::FrozenClock clock;
  answers({answer("Coze"), answer("Dify"), answer("Kimi"), answer("Qwen"), answer("Yuan")});
  base::CapturedLines lines;
  for (int i = 0; i < 4; ++i) learn(run_of({insertion("t" + std::to_string(i), "扣子的文档")}));
  EXPECT_EQ(stored_terms(), (std::vector<std::string>{"Coze", "Dify", "Kimi"}));
  EXPECT_TRUE(lines.contains(
      "[auto_dict_skip] reason=rate_limited stage=presend trigger=kbd_send app=chat.exe candidate=0/1 trace=t3"));
  EXPECT_EQ(sink_->sent().size(), 3U);

  // The three stored instants are equal, so they reach 60 s together and are dropped together.
  clock.advance(60s);
  learn(run_of({insertion("t4", "扣子的文档")}));
  EXPECT_EQ(stored_terms(), (std::vector<std::string>{"Coze", "Dify", "Kimi", "Yuan"}));
}

// The limiter is asked after the answer has been checked but before the dictionary is looked up.
// Confidence 0.5 therefore costs nothing, while the run without a dictionary takes the first of
// the three slots.
TEST_F(AutoDictLearning, ARejectedAnswerTakesNoSlotButAMissingDictionaryDoes) {
  base::FrozenClock clock;
  answers({answer("Low", R"([])", 0.5), answer("Coze"), answer("Dify"), answer("Kimi"), answer("Qwen")});
  base::CapturedLines lines;
  learn(run_of({insertion("t0", "扣子的文档")}));
  EXPECT_TRUE(lines.contains("[auto_dict_skip] reason=local_validate_confidence_too_low stage=presend trigger=kbd_send "
                             "app=chat.exe candidate=0/1 trace=t0"));
  EXPECT_TRUE(lines.contains("[auto_dict_skip] reason=all_candidates_exhausted stage=dispatch trigger=kbd_send "
                             "app=chat.exe candidate_count=1"));

  auto dictionary = learner_.dictionary;
  // The run without a dictionary still uses up the answer Coze, which is why that term never
  // appears among the stored ones.
  learner_.dictionary = nullptr;
  learn(run_of({insertion("t1", "扣子的文档")}));
  EXPECT_TRUE(lines.contains("[auto_dict_skip] reason=user_dict_service_none stage=presend trigger=kbd_send "
                             "app=chat.exe candidate=0/1 trace=t1"));
  learner_.dictionary = dictionary;
  learn(run_of({insertion("t2", "扣子的文档")}));
  learn(run_of({insertion("t3", "扣子的文档")}));
  EXPECT_EQ(stored_terms(), (std::vector<std::string>{"Dify", "Kimi"})) << "the rejected answer used no slot";
  // The slots went to t1, t2 and t3, so this fourth accepted answer is refused although only two
  // terms were written.
  learn(run_of({insertion("t4", "扣子的文档")}));
  EXPECT_EQ(stored_terms(), (std::vector<std::string>{"Dify", "Kimi"}));
  EXPECT_TRUE(lines.contains(
      "[auto_dict_skip] reason=rate_limited stage=presend trigger=kbd_send app=chat.exe candidate=0/1 trace=t4"))
      << "the run without a dictionary used a slot";
}

TEST_F(AutoDictLearning, ATimedOutCallGoesOnToTheNextCandidate) {
  base::FrozenClock clock;
  FakeResponse stalled = FakeResponse::json(answer("Late"));
  // The server holds back the whole response. On a frozen clock the call can then end only when
  // the test moves the time.
  stalled.stall = Stall::BeforeHead;
  https_.backend.route_sequence("POST", std::string(kPath), {stalled, FakeResponse::json(answer("Coze", R"(["扣子","口子"])"))});
  base::CapturedLines lines;
  auto task = start(run_of({insertion("new", "扣子的文档"), insertion("old", "扣子的文档")}));
  // The call must be under way before the clock moves; a call begun after the jump would measure
  // its timeout from the new time and would not expire.
  ASSERT_TRUE(https_.backend.wait_for_stalls(1));
  clock.advance(3800ms);
  finish(task);

  // Candidates are numbered from 0, so the first of two is 0/2 and the next 1/2. A failed call
  // uses up its candidate, not the run.
  EXPECT_TRUE(lines.contains("[auto_dict_skip] reason=proxy_call_failed stage=presend trigger=kbd_send app=chat.exe "
                             "candidate=0/2 err_class=http_timeout trace=new"));
  EXPECT_TRUE(lines.contains("[auto_dict_model] learn=true term_len=4 alias_count=2 confidence_bucket=very_high "
                             "reason_code=Some(\"brand\") candidate=1/2 trace=old"));
  const auto stored = storage::query_user_dictionary_rows(*service_->storage);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1U);
  EXPECT_TRUE(lines.contains(fmt::format(
      "[auto_dict] learned: id={}, term_len=4 trigger=kbd_send app=chat.exe candidate=1/2 trace=old", (*stored)[0].id)));
  EXPECT_EQ((*stored)[0].aliases, (std::vector<std::string>{"扣子"})) << "the first alias is learned";
  ASSERT_EQ(sink_->sent().size(), 1U);
  EXPECT_EQ(sink_->sent()[0].event, "auto_dict_learned");
  EXPECT_EQ(sink_->sent()[0].payload,
            fmt::format(R"({{"entry_id":{},"wrong_term":"扣子","correct_term":"Coze"}})", (*stored)[0].id));
  // The second request belongs to the older candidate. The body is compared whole, which also
  // shows that the insertion's unset optional adds no key.
  EXPECT_EQ(https_.backend.requests()[1].body,
            R"({"trace_id":"old","app_name":"chat.exe","window_title":"Team","original_inserted_text":"扣子的文档",)"
            R"("current_input_text":"Coze的文档","cursor_before":"前文","trigger_reason":"keyboard_send_intent"})");
}

TEST_F(AutoDictLearning, WriteOutcomesOfTheRealDictionary) {
  base::FrozenClock clock;
  // The same term comes back three times: first it is new, then it exists but brings a new alias,
  // and last it has nothing to add. These lead to an insert, an append and a skip.
  answers({answer("Coze", R"([])"), answer("Coze", R"(["扣子"])"), answer("Coze", R"([])")});
  // The refused broadcast is only logged: the row checked below is stored all the same, and the
  // later runs build on it.
  sink_->refuse = true;
  base::CapturedLines lines;
  learn(run_of({insertion("t0", "扣子的文档")}));
  ASSERT_EQ(sink_->sent().size(), 1U);
  const auto stored = storage::query_user_dictionary_rows(*service_->storage);
  ASSERT_TRUE(stored.ok() && stored->size() == 1U);
  // Kept so that the next run can be shown to extend this same row and not to create another.
  const std::int64_t id = (*stored)[0].id;
  EXPECT_EQ(sink_->sent()[0].payload, fmt::format(R"({{"entry_id":{},"wrong_term":"","correct_term":"Coze"}})", id))
      << "no aliases: wrong_term is empty";
  EXPECT_TRUE(lines.contains("[runtime] emit auto-dict learned failed: no window is listening"));
  EXPECT_TRUE(lines.contains("[auto_dict_model] learn=true term_len=4 alias_count=0 confidence_bucket=very_high "
                             "reason_code=Some(\"brand\") candidate=0/1 trace=t0"));

  learn(run_of({insertion("t1", "扣子的文档")}));
  EXPECT_TRUE(lines.contains(fmt::format("[auto_dict] alias_appended: id={}, term_len=4 alias_count=1 trigger=kbd_send "
                                         "app=chat.exe candidate=0/1 trace=t1",
                                         id)));
  learn(run_of({insertion("t2", "扣子的文档")}));
  EXPECT_TRUE(lines.contains("[auto_dict_skip] reason=term_already_exists_or_alias_duplicate stage=write "
                             "trigger=kbd_send app=chat.exe candidate=0/1 trace=t2"));
  EXPECT_EQ(sink_->sent().size(), 1U) << "only a new entry is announced";
}

// A Failed outcome moves the run on to its next candidate, whereas a job that throws ends it. The
// scripted writer stands in for the dictionary to produce both on demand.
TEST_F(AutoDictLearning, WriteErrorsGoOnAndAPanickedJobEndsTheRun) {
  base::FrozenClock clock;
  auto writer = std::make_shared<ScriptedWriter>(runtime_);
  learner_.dictionary = writer;
  // This single answer serves each request of the test, so the runs differ only in what the writer
  // does.
  answers({answer("Coze")});
  base::CapturedLines lines;
  learn(run_of({insertion("a", "扣子的文档"), insertion("b", "扣子的文档")}));
  for (const char* trace : {"a", "b"}) {
    // trace is a C string, so it is turned into a std::string to compare the characters and not
    // the pointers.
    EXPECT_TRUE(lines.contains(fmt::format("[auto_dict_skip] reason=write_err stage=write trigger=kbd_send app=chat.exe "
                                           "candidate={}/2 err_class=db_constraint trace={}",
                                           trace == std::string("a") ? 0 : 1, trace)));
  }
  EXPECT_TRUE(lines.contains("[auto_dict_skip] reason=all_candidates_exhausted stage=dispatch trigger=kbd_send "
                             "app=chat.exe candidate_count=2"));
  EXPECT_EQ(writer->writes, (std::vector<std::string>{"Coze|扣子", "Coze|扣子"}));

  // Candidates a and b each took a slot although their writes failed. On the frozen clock only one
  // would be left, too few for c, d and e, so a new limiter is put in.
  learner_.limiter = std::make_shared<AutoDictRateLimiter>();
  writer->outcome = LearnOutcome{LearnOutcome::Kind::Failed, std::nullopt, "term length invalid"};
  learn(run_of({insertion("c", "扣子的文档")}));
  EXPECT_TRUE(lines.contains_fragment("err_class=term_length_invalid trace=c"));
  // A message that matches no known class is reported as other.
  writer->outcome = LearnOutcome{LearnOutcome::Kind::Failed, std::nullopt, "database is locked"};
  learn(run_of({insertion("d", "扣子的文档")}));
  EXPECT_TRUE(lines.contains_fragment("err_class=other trace=d"));

  writer->panic = true;
  learn(run_of({insertion("e", "扣子的文档"), insertion("f", "扣子的文档")}));
  EXPECT_TRUE(lines.contains("[auto_dict_skip] reason=spawn_join_err stage=write trigger=kbd_send app=chat.exe "
                             "candidate=0/2 panicked=true trace=e"));
  EXPECT_FALSE(lines.contains_fragment("trace=f")) << "the panic ended the run";
}

// The current text is shared by the whole run, so when it is blank the run stops at the first
// candidate, without the line for exhausted candidates. A fault in one insertion skips only that
// one.
TEST_F(AutoDictLearning, SafeguardsEndTheRunOnlyForAnUnusableField) {
  answers({answer("Coze")});
  base::CapturedLines lines;
  learn(run_of({insertion("a", "扣子的文档"), insertion("b", "扣子的文档")}, " \n"));
  EXPECT_TRUE(lines.contains("[auto_dict_skip] reason=current_empty stage=safeguard trigger=kbd_send app=chat.exe "
                             "candidate=0/2 trace=a"));
  EXPECT_FALSE(lines.contains_fragment("trace=b"));
  EXPECT_FALSE(lines.contains_fragment("all_candidates_exhausted"));

  // The text of c equals the default field text, so nothing was corrected and it is skipped; d
  // differs and goes on to the backend.
  learn(run_of({insertion("c", "Coze的文档"), insertion("d", "扣子的文档")}));
  EXPECT_TRUE(lines.contains("[auto_dict_skip] reason=no_change stage=safeguard trigger=kbd_send app=chat.exe "
                             "candidate=0/2 trace=c"));
  EXPECT_TRUE(lines.contains_fragment("[auto_dict] learned: id="));
  // The blank run and candidate c stopped before the backend call, so only d accounts for a
  // request.
  EXPECT_EQ(https_.backend.requests().size(), 1U) << "only the second candidate was analysed";
}

// The marker sits in the inserted text, the field, the term and the alias. The first answer is
// rejected for its confidence of 0.4 and the second is learned, so the log lines of both paths are
// searched for it.
TEST_F(AutoDictLearning, NoLineCarriesTheInsertedTextTheFieldOrTheTerm) {
  const std::string marked = std::string(kMarker);
  answers({fmt::format(R"({{"learn":true,"term":"{}","confidence":0.4}})", marked),
           fmt::format(R"({{"learn":true,"term":"{}x","aliases":["{}"],"confidence":0.95}})", marked, marked)});
  base::CapturedLines lines;
  learn(run_of({insertion("a", "扣子" + marked), insertion("b", "扣子" + marked)}, "Coze" + marked));
  // Makes sure the second candidate got as far as being learned; otherwise the missing marker
  // would say nothing about the lines written on success.
  ASSERT_TRUE(lines.contains_fragment("[auto_dict] learned: id="));
  EXPECT_FALSE(lines.contains_fragment(kMarker));
  EXPECT_TRUE(https_.backend.requests()[0].body.find(kMarker) != std::string::npos) << "the texts did go to the backend";
}

}  // namespace
}  // namespace voxella::core
