/*
 * Checks how a translation request is resolved and sent, and what is left behind when a
 * translation fails. The first fixture runs the translation path by itself, with a replaced
 * failure handler and a fake rewrite client, so a refused pair shows up as a recorded string and
 * an accepted one as a captured request. The second drives a started runtime loop and looks at the
 * error notice, result card, archived record and pending insert. Both bring a task to Organizing
 * through Transcribing first. Tests that loop over cases share one state, so they clear tasks,
 * events and pending inserts between rows.
 */
#include "app/runtime/text/translation_path.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/runtime/loop/cancellation.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_text.h"
#include "app/runtime/recording/recording.h"
#include "support/runtime_bench.h"
#include "support/text_path_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using testing::kBenchTarget;
using testing::RuntimeBench;
using testing::TextPathTest;

// A language destination fills the two language codes and leaves the style target empty, while a
// style destination does the reverse. "same" repeats the source, so en / same gives en and en.
// Matching is exact: "EN" and "ZH" are refused, and so is a bare "en" without its prefix.
TEST(ResolveTranslationRequest, PairTable) {
  using model::TranslationTarget;
  struct Case {
    std::string source;
    std::string destination;
    // Empty means the pair must be refused.
    std::optional<ResolvedTranslation> resolved;
  };
  const std::vector<Case> cases = {
      {"en", "same", ResolvedTranslation{"en", std::nullopt, "en"}},
      {"zh", "language:en", ResolvedTranslation{"zh", std::nullopt, "en"}},
      {"zh", "language:mn-Mong", ResolvedTranslation{"zh", std::nullopt, "mn-Mong"}},
      {"bo", "language:mn-Cyrl", ResolvedTranslation{"bo", std::nullopt, "mn-Cyrl"}},
      {"zh", "style:beijing", ResolvedTranslation{std::nullopt, TranslationTarget::ZhToBeijing, std::nullopt}},
      {"zh", "style:sichuan", ResolvedTranslation{std::nullopt, TranslationTarget::ZhToSichuan, std::nullopt}},
      {"zh", "style:cantonese_light",
       ResolvedTranslation{std::nullopt, TranslationTarget::ZhToCantoneseLight, std::nullopt}},
      {"zh", "style:wuhan", ResolvedTranslation{std::nullopt, TranslationTarget::ZhToWuhan, std::nullopt}},
      {"ja", "style:wuhan", std::nullopt},       // styles are Chinese only
      {"mn-Mong", "language:en", std::nullopt},  // a destination code, not a source
      {"zh", "language:xx", std::nullopt},
      {"zh", "language:", std::nullopt},
      {"zh", "language:EN", std::nullopt},
      {"zh", "style:shanghai", std::nullopt},
      {"zh", "en", std::nullopt},
      {"ZH", "same", std::nullopt},
      {"", "same", std::nullopt},
      {"zh", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both inputs are printed on failure because the loop carries on through the table and the
    // compared values alone may not identify the row.
    EXPECT_EQ(resolve_translation_request(c.source, c.destination), c.resolved) << c.source << " / " << c.destination;
  }
}

class TranslationPathTest : public TextPathTest {
 protected:
  // Replaces the state's failure handler, so a refusal ends as one text|code|message string here
  // and tests can compare text, code and message in one go.
  TranslationPathTest() {
    state().handlers.handle_translation_failed = [this](RuntimeState&, std::string text, std::string code,
                                                        std::string message) {
      failures.push_back(text + "|" + code + "|" + message);
      return done();
    };
  }
  // Walks a new task through the two states in order and checks each step, so a refused transition
  // is reported here and not as a puzzling failure later. The reference is to the coordinator's
  // current task; don't use it after remove_task().
  ActiveTask& translation_task(FocusSnapshot target = kBenchTarget) {
    ActiveTask* task = state().coordinator.create_task(PressType::Translation, std::move(target));
    EXPECT_TRUE(task);
    EXPECT_TRUE(state().coordinator.transition_to(TaskState::Transcribing));
    EXPECT_TRUE(state().coordinator.transition_to(TaskState::Organizing));
    return *task;
  }
  std::vector<std::string> failures;
};

// A refusal has two causes with separate messages: either half of the pair is absent, or both are
// present but don't resolve. The error code is the same for both.
TEST_F(TranslationPathTest, AMissingOrUnusablePairHandsTheTextBackAndStillRoutesTheTask) {
  struct Case {
    std::optional<std::string> source;
    std::optional<std::string> destination;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "language:en", "translation recording context is missing"},
      {"zh", std::nullopt, "translation recording context is missing"},
      {"ja", "style:wuhan", "translation language preferences are invalid"},
      {"zh", "language:xx", "translation language preferences are invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.source.value_or("-") + " " + c.destination.value_or("-"));
    // The check below compares the whole vector, so an entry left from the previous row would fail
    // it.
    failures.clear();
    ActiveTask& task = translation_task();
    run(run_translation_path(state(), " 你好", c.source, c.destination));
    // The leading space must survive, since the user gets back the text exactly as it was passed
    // in.
    EXPECT_EQ(failures, std::vector<std::string>{" 你好|ERR_ASR_011|" + c.message});
    // Route and both timestamps are set even though nothing is sent, so a refused task still
    // carries them.
    EXPECT_EQ(task.route, (AppRoute{Domain::General, Scene::PlainInput, 1.0f}));
    EXPECT_TRUE(task.asr_end_at);
    EXPECT_TRUE(task.organize_start_at);
    EXPECT_TRUE(rewrite->calls().empty());
    // Each row creates its own task, so this one has to go first.
    state().coordinator.remove_task();
  }
}

TEST_F(TranslationPathTest, AValidPairSendsTheTranslationRequest) {
  set_rollout(true);
  bench.prefs->prefs.voice_language = "zh";  // never sent with a translation
  bench.prefs->prefs.style_preference = StylePreference::Standard;
  route_bench_window(Domain::Code, Scene::Command);  // a translation is never routed
  // Copied out before the run, because the expected body below is built from it.
  const std::string trace = translation_task().trace_id;
  run(run_translation_path(state(), "你好 ", "zh", "style:sichuan"));
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(
      logged("[runtime] rewrite candidate_terms count=0 domain=General scene=PlainInput via=translation "
             "(skipped: not a rewrite path)"));
  // Asserted, since the next check indexes the first request.
  ASSERT_EQ(rewrite->calls(), std::vector<std::string>{"organize_with_budget https://api.test"});
  // The inputs set above show up here as contrasts: the Standard style preference still gives a
  // null style, the Code/Command window still gives general and plain_input, and the trailing
  // space stays in both text fields. Only the rollout flag carries through, as true.
  EXPECT_EQ(model::serialize_rewrite_request(rewrite->requests()[0]),
            R"({"trace_id":")" + trace +
                R"(","raw_asr":"你好 ","base_result":"你好 ","task_type":"translation",)"
                R"("translation_target":"zh_to_sichuan","domain":"general","scene":"plain_input","style":null,)"
                R"("length_hint":"normal","app_name":"notes.exe","window_title":"Draft",)"
                R"("rollout_short_press_model_first":true,"candidate_terms":[]})");
  // The outcome comes back to the loop as an event, not as a return value of the path.
  const RuntimeCommand answer = next_event();
  ASSERT_TRUE(answer.get_if<worker::Organized>());
  // The worker names the destination it was handed.
  EXPECT_TRUE(logged("[translation] LLM 翻译完成: target=style:sichuan, provider=doubao, version=v1"));
}

// The second pass has a task whose app name is empty but whose title is not. The title is dropped
// along with the name, so both passes send "unknown" and an empty title; only the trace id tells
// them apart.
TEST_F(TranslationPathTest, WithoutATaskOrItsAppNameTheRequestNamesTheUnknownApplication) {
  for (bool with_task : {false, true}) {
    SCOPED_TRACE(with_task);
    // A fresh fake for each pass keeps the count of one request true, and the state must point at
    // the same object the test reads.
    rewrite = std::make_shared<testing::FakeRewrite>();
    state().rewrite = rewrite;
    if (with_task) translation_task(FocusSnapshot{"", "C:\\x.exe", "标题"});
    run(run_translation_path(state(), "hello", "en", "language:zh"));
    ASSERT_EQ(rewrite->requests().size(), 1u);
    const model::RewriteRequest request = rewrite->requests()[0];
    EXPECT_EQ(request.trace_id.empty(), !with_task);
    EXPECT_EQ(request.app_name, "unknown");
    EXPECT_EQ(request.window_title, "");
    EXPECT_EQ(request.translation_source_language, "en");
    EXPECT_EQ(request.translation_target_language, "zh");
    // A language pair travels in the two code fields, with the prefix removed from "language:zh",
    // and leaves the style target unset.
    EXPECT_FALSE(request.translation_target);
    (void)next_event();
    state().coordinator.remove_task();
  }
}

// ---- a translation that failed, on the running loop ----

class TranslationFailedTest : public ::testing::Test {
 protected:
  void SetUp() override { bench.start(); }

  // A translation task waiting for its worker, created while the loop is idle.
  std::string organizing_translation() {
    ActiveTask* task = bench.state().coordinator.create_task(PressType::Translation, kBenchTarget);
    EXPECT_TRUE(task);
    EXPECT_TRUE(bench.state().coordinator.transition_to(TaskState::Transcribing));
    EXPECT_TRUE(bench.state().coordinator.transition_to(TaskState::Organizing));
    return task->trace_id;
  }
  // Needs a live task, so read it before the failure is handled.
  std::string task_id() const { return bench.task()->task_id; }

  std::vector<testing::Emitted> emitted(std::string_view event) const { return bench.app->of(event); }

  RuntimeBench bench;
};

// Blank text alone decides whether a card appears; turning history text off changes the log line
// but not the card. In every row the task ends, one notice goes out and a record is archived.
TEST_F(TranslationFailedTest, TheTaskFailsAndItsTextWaitsInTheCardAsWritten) {
  struct Case {
    std::string name;
    bool history_text;
    std::string text;
    bool card;
  };
  const std::vector<Case> cases = {
      {"history text on", true, "  原文保留", true},
      {"blank text", true, " \n ", false},
      {"history text off", false, "  原文保留", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events pile up on the bench, and the counts of one below hold per row.
    bench.app->sent.clear();
    bench.prefs->prefs.save_history_text_enabled = c.history_text;
    const std::string trace = organizing_translation();
    // Taken now because the task is gone once the failure has been handled, yet the card must
    // still name it.
    const std::string id = task_id();
    bench.handle(worker::TranslationFailed{trace, c.text, "ERR_LLM_003", "translation unavailable"});

    EXPECT_EQ(bench.task(), nullptr);
    const auto notices = emitted("error_notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload, error_notice_payload("ERR_LLM_003", "translation unavailable"));
    // The off case comes last: its line is written there first.
    EXPECT_EQ(bench.lines.contains("[runtime] translation fallback text not persisted: history text disabled"),
              !c.history_text);
    // The archived record is looked up only after the queued jobs have run.
    bench.jobs.run();
    ASSERT_FALSE(bench.telemetry->archived.empty());
    // Records from earlier rows stay in the list, so the last one belongs to this row.
    const TaskRecord& record = bench.telemetry->archived.back();
    EXPECT_EQ(record.perf_trace.result, "failed:ERR_LLM_003");
    EXPECT_EQ(record.llm_provider, "fallback");
    EXPECT_TRUE(record.perf_trace.organize_end_at);

    const auto shown = emitted("result_card_show");
    if (!c.card) {
      EXPECT_TRUE(shown.empty());
      EXPECT_TRUE(bench.lines.contains("[runtime] text result-card skipped: empty text trace=" + trace));
      EXPECT_FALSE(bench.state().waiting_insert.pending);
      continue;
    }
    ASSERT_EQ(shown.size(), 1u);
    // The two leading spaces of the text are kept. The card's provider is "translation_fallback",
    // whereas the archived record says "fallback".
    EXPECT_EQ(shown[0].payload, R"({"kind":"text","trace_id":")" + trace + R"(","text":")" + c.text +
                                    R"(","provider":"translation_fallback","press_type":"translation","task_id":")" +
                                    id + R"(","context_source":null,"can_replace_selection":false})");
    ASSERT_TRUE(bench.state().waiting_insert.pending);
    EXPECT_EQ(bench.state().waiting_insert.pending->text, c.text);
    EXPECT_EQ(bench.state().waiting_insert.pending->target, kBenchTarget);
    // Without this the blank row, which expects no pending insert, would find the one left by the
    // row before it.
    bench.state().waiting_insert.pending.reset();
  }
}

// Calls the handler directly with no task created. The card then carries an empty trace id, and
// the pending insert targets "unknown" because no task supplies a window.
TEST_F(TranslationFailedTest, WithoutATaskTheNoticeAndTheIdleStateAreStillGiven) {
  handle_translation_failed(bench.state(), "原文", "ERR_LLM_003", "translation unavailable");
  EXPECT_EQ(emitted("error_notice").size(), 1u);
  EXPECT_EQ(bench.state_events(),
            std::vector<std::string>{task_state_changed_payload("idle", "", std::nullopt, std::nullopt)});
  const AppStatus status = **bench.status->read();
  EXPECT_EQ(status.current_state, "idle");
  EXPECT_EQ(status.last_error, "ERR_LLM_003: translation unavailable");
  EXPECT_FALSE(bench.lines.contains_fragment("not persisted"));
  const auto shown = emitted("result_card_show");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].payload.find(R"("trace_id":"","text":"原文","provider":"translation_fallback")"),
            std::string::npos);
  ASSERT_TRUE(bench.state().waiting_insert.pending);
  EXPECT_EQ(bench.state().waiting_insert.pending->target.app_name, "unknown");
}

TEST_F(TranslationFailedTest, AMultilingualInterruptionShowsTheStablePartialWithItsClassifiedCode) {
  const std::string trace = organizing_translation();
  // Filled in completely before the waiting coroutine is spawned, so that coroutine finds the
  // error and the partial text already there.
  auto output = std::make_shared<StreamingSessionOutput>();
  output->trace_id = trace;
  const std::string error = "WS error: connection reset by network";
  output->outcome = base::Result<AsrTranscript>(base::Err(error));
  output->stable_partial = "稳定的部分";
  // A session that finishes at once, so waiting for it doesn't hold up the test.
  auto session = bench.runtime->spawn([]() -> asio::awaitable<void> { co_return; }());
  (void)bench.runtime->spawn(
      await_streaming_transcript("zh", "language:en", std::move(session), output, *bench.sender));
  // The card arrives through work on the loop, so the test keeps waiting for idle until it
  // appears. The 20 second limit turns a card that never comes into a failed check below, not a
  // hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{20};
  while (emitted("result_card_show").empty() && std::chrono::steady_clock::now() < until) bench.wait_until_idle();

  const auto notices = emitted("error_notice");
  ASSERT_EQ(notices.size(), 1u);
  // The code is derived from the raw error text, but the message shown is the fixed partial-result
  // one, so the socket error itself doesn't reach the notice.
  EXPECT_EQ(notices[0].payload, error_notice_payload(classify_error_text(error), kStablePartialMessage));
  const auto shown = emitted("result_card_show");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].payload.find(R"("text":"稳定的部分","provider":"translation_fallback")"), std::string::npos);
  EXPECT_EQ(bench.task(), nullptr);
}

}  // namespace
}  // namespace voxella::app::runtime
