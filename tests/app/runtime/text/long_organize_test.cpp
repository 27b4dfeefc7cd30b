/*
 * Drives the long-press path from a final transcript to the card on screen. LongPressTest calls
 * the coordinator, the dispatch and the path functions directly on a bench whose rewrite service
 * is scripted, then reads the worker's answer off the command channel with next_event.
 * BlankCardTest instead posts events to a started loop and looks at a simulated text field. A task
 * has to exist and be in Transcribing before a final transcript is fed in. Showing a card removes
 * the task, so ids needed afterwards are copied first.
 */
#include "app/runtime/text/long_organize.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/runtime/loop/runtime_events.h"
#include "base/utf8.h"
#include "core/refine/rule_engine.h"
#include "platform/sim/desktop.h"
#include "support/runtime_bench.h"
#include "support/temp_sim_desktop.h"
#include "support/text_path_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using testing::kBenchTarget;
using testing::RuntimeBench;
using testing::TextPathTest;

// Counts copies of the unit, not bytes: repeat("字", 80) is 80 characters but 240 bytes in UTF-8,
// so the limits tested here are character limits.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The outline has three entries, which is where outline_n=3 in the expected log line comes from.
// The three trailing optional fields stay unset.
ResultCardLongOrganize three_point_card() {
  return ResultCardLongOrganize{"long_organize", "正文", {"一", "二", "三"}, std::nullopt, std::nullopt, std::nullopt};
}

class LongPressTest : public TextPathTest {
 protected:
  // Leaves the task in Transcribing with press type Short; the change to Long is made later by the
  // coordinator, once the transcript's length is known. The coordinator holds the task, so the
  // reference must not be used after the task has ended.
  ActiveTask& organizing_task() {
    ActiveTask* task = state().coordinator.create_task(PressType::Short, kBenchTarget);
    EXPECT_TRUE(task);
    EXPECT_TRUE(state().coordinator.transition_to(TaskState::Transcribing));
    return *task;
  }
  // The coordinator's answer to a final transcript, carried out by the program's dispatch.
  void final_transcript(std::string text) {
    // Takes the trace from the active task, so a task must exist. handle_command only returns the
    // decision; its effects come when the dispatch coroutine below has run.
    CoordinatorAction outcome = state().coordinator.handle_command(
        worker::AsrFinal{state().coordinator.task()->trace_id, {std::move(text), "mock", {}, {}, {}}, {}, {}});
    run(state().handlers.dispatch_worker_outcome(state(), std::move(outcome)));
  }
  std::vector<testing::Emitted> emitted(std::string_view event) const { return bench.app->of(event); }
};

// The blanks around the text make this a test of trimming as well as of the limit. With 79
// characters the untrimmed text has 2 + 79 + 2 = 83, so counting before trimming would turn the
// first round into a long press.
TEST_F(LongPressTest, EightyTrimmedCharactersMakeALongPressSeventyNineAShortOne) {
  for (std::size_t n : {79u, 80u}) {
    SCOPED_TRACE(n);
    // A new fake in each round starts the call count at zero. The state holds its own pointer, so
    // it has to be given the new one too.
    rewrite = std::make_shared<testing::FakeRewrite>();
    state().rewrite = rewrite;
    polished.clear();
    organizing_task();
    final_transcript("  " + repeat("字", n) + " \n");
    const bool long_press = n == 80;
    ASSERT_EQ(state().coordinator.task()->press_type, long_press ? PressType::Long : PressType::Short);
    EXPECT_EQ(state().coordinator.task()->state(), long_press ? TaskState::Organizing : TaskState::Injecting);
    EXPECT_EQ(rewrite->calls().size(), long_press ? 1u : 0u);
    // Only the long press names its press type in the event; the short one leaves that argument
    // empty.
    EXPECT_EQ(emitted("task_state_changed").back().payload,
              task_state_changed_payload(long_press ? "organizing" : "injecting", state().coordinator.task()->trace_id,
                                         std::nullopt, long_press ? std::optional(PressType::Long) : std::nullopt));
    // The long round has a worker that posts an answer. Taking it off the channel here keeps it
    // from outlasting the task it belongs to.
    if (long_press) (void)next_event();
    state().coordinator.remove_task();
  }
}

// Follows one long press through all its inputs: route, preferences, aliases and the cursor read.
// It checks what is stored on the task, what is logged and what is sent.
TEST_F(LongPressTest, PathWritesTheTaskAndSendsTheLongRequest) {
  route_bench_window(Domain::Code, Scene::Document);
  set_rollout(true);
  bench.prefs->prefs.length_hint = LengthHint::Expand;
  bench.prefs->prefs.style_preference = StylePreference::Standard;
  bench.prefs->prefs.voice_language = "zh";
  // Returns the text unchanged with one candidate and no replacements, so the expected base_result
  // is simply the rule engine's output for the same text.
  state().text_path.find_alias_candidates = [](Domain, std::string_view text) {
    return core::AliasPromptResult{std::string(text), {{"瓦克斯", "Voxella"}}, 0};
  };
  ActiveTask& task = organizing_task();
  // An old value is planted so that the check for an empty cursor_after proves it was cleared, not
  // merely never set.
  task.cursor_after = "之前的后文";
  const std::string trace = task.trace_id;
  // Read through the text pattern: the blank after text replaces the old one with nothing.
  state().uia_prefetch =
      read_ahead(trace, UiaCursorContext{.before = "前文", .after = "  ", .selected = "选中的", .mode = UiaInsertMode::Insert, .probe = UiaReadMode::TextPattern});
  // Ten characters plus 75 make 85, which is past the limit of 80 and so takes the long path.
  const std::string text = "嗯，今天的会议很长。" + repeat("长", 75);
  final_transcript(text);

  const ActiveTask& t = *state().coordinator.task();
  EXPECT_TRUE(t.asr_end_at);
  EXPECT_EQ(t.organize_start_at, t.asr_end_at);
  EXPECT_EQ(t.route, (AppRoute{Domain::Code, Scene::Document, 0.9f}));
  EXPECT_EQ(t.cursor_before, "前文");
  EXPECT_FALSE(t.cursor_after);
  EXPECT_EQ(t.length_hint, LengthHint::Expand);
  EXPECT_EQ(t.style, StylePreference::Standard);
  // The path takes the prefetch out of the state, so a later task cannot pick up this read.
  EXPECT_FALSE(state().uia_prefetch);
  EXPECT_TRUE(logged("[runtime] 长按路由: domain=Code, scene=Document, confidence=0.9"));
  // The lengths describe the raw read: after_len is 2 for the two blanks, although the task stores
  // no text after the cursor.
  EXPECT_TRUE(
      logged("[runtime] long_press_uia_context: probe=TextPattern, mode=Insert, before_len=2, after_len=2, "
             "selected_len=3"));
  EXPECT_TRUE(logged("[runtime] rewrite candidate_terms count=0 domain=Code scene=Document via=long_press_skip"));
  // The short path writes a context source line; the long path must not.
  EXPECT_FALSE(logged_containing("context source="));

  ASSERT_EQ(rewrite->calls(), std::vector<std::string>{"organize_with_budget https://api.test"});
  const model::RewriteRequest request = rewrite->requests()[0];
  const std::string base = core::apply_rule_engine(text);
  // Comparing the whole JSON also pins key order and absent keys. The cursor text read above
  // reaches the task but not the request, so there is no context_signals key, while an empty
  // candidate_terms is still written as [].
  EXPECT_EQ(model::serialize_rewrite_request(request),
            R"({"trace_id":")" + trace + R"(","raw_asr":")" + text + R"(","base_result":")" + base +
                R"(","input_language":"zh","domain":"code","scene":"document","style":"standard",)"
                R"("length_hint":"expand","app_name":"notes.exe","window_title":"Draft","route_confidence":0.9,)"
                R"("rollout_short_press_model_first":true,"candidate_terms":[],)"
                R"("dictionary_alias_candidates":[{"alias":"瓦克斯","term":"Voxella"}]})");
  const RuntimeCommand answer = next_event();
  const auto* organized = answer.get_if<worker::Organized>();
  ASSERT_TRUE(organized);
  EXPECT_EQ(organized->trace_id, trace);
}

// Calls the path with no active task. The trace, app name and window title come from the task, so
// the trace is empty and the other two are left out, yet the rewrite is still requested.
TEST_F(LongPressTest, WithoutATaskTheRequestNamesNoWindow) {
  rewrite->answer = [] { return testing::RewriteAnswer(base::Err("offline")); };
  const std::string text = repeat("长", 80);
  run(run_long_press_path(state(), text, AppRoute{Domain::General, Scene::PlainInput, 0.35f}));
  ASSERT_EQ(rewrite->requests().size(), 1u);
  const model::RewriteRequest request = rewrite->requests()[0];
  EXPECT_EQ(request.trace_id, "");
  EXPECT_FALSE(request.app_name);
  EXPECT_FALSE(request.window_title);
  EXPECT_FALSE(request.context_signals);
  EXPECT_TRUE(logged("[runtime] 长按路由: domain=General, scene=PlainInput, confidence=0.35"));
  // The organize call failed: the worker falls back to the base result, as a text to paste.
  const RuntimeCommand answer = next_event();
  const auto* organized = answer.get_if<worker::Organized>();
  ASSERT_TRUE(organized);
  EXPECT_EQ(organized->text, core::apply_rule_engine(text));
  EXPECT_EQ(organized->output_kind, "text");
}

// Showing a card finishes the task as a success and parks the text for a later insert. The same
// trimmed body must appear in the card event, the pending card, the waiting insert, the status and
// the archived record.
TEST_F(LongPressTest, CardEndsTheTaskAndWaitsAsThePendingInsert) {
  struct Case {
    std::string name;
    std::string provider;
    // The provider as it must appear in the JSON: an empty provider string turns into null, not
    // into "".
    std::string provider_json;
  };
  const std::vector<Case> cases = {{"named provider", "doubao", R"("doubao")"}, {"no provider", "", "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorded events pile up across rounds, and the checks below expect exactly one card event
    // and one waiting event.
    bench.app->sent.clear();
    ActiveTask& task = organizing_task();
    ASSERT_TRUE(state().coordinator.transition_to(TaskState::Organizing));
    ASSERT_TRUE(state().coordinator.transition_to(TaskState::Injecting));
    // organizing_task creates a Short task, while the payload and the waiting insert must both say
    // long.
    task.press_type = PressType::Long;
    // Copied because the dispatch removes the task, after which the reference is no longer valid.
    const std::string trace = task.trace_id;
    const std::string task_id = task.task_id;
    // The only clock movement between the task's start and its end, so the record's duration_ms
    // must be exactly 1234.
    bench.clock.advance(std::chrono::milliseconds{1234});
    const std::string body = repeat("文", 150);

    // The body is wrapped in four blank characters. Every count below is 150, not 154, so trimming
    // comes before the text is shown, stored or counted.
    run(state().handlers.dispatch_worker_outcome(
        state(), action::ShowResultCard{" \n" + body + "  ", three_point_card(), c.provider}));

    EXPECT_EQ(state().coordinator.task(), nullptr);
    EXPECT_EQ(bench.flag.load(), CaptureState::NoTask);
    EXPECT_TRUE(logged("[runtime] long_organize result card shown: body_chars=150, outline_n=3"));
    const std::string payload = R"({"kind":"long_organize","trace_id":")" + trace + R"(","text":")" + body +
                                R"(","provider":)" + c.provider_json + R"(,"press_type":"long","task_id":")" + task_id +
                                R"(","context_source":null,"can_replace_selection":false,"result_card":)" +
                                model::serialize_result_card_long_organize(three_point_card()) + "}";
    const auto shown = emitted("result_card_show");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].window, "result-card");
    EXPECT_EQ(shown[0].payload, payload);
    ASSERT_TRUE(state().pending_result_card);
    // The stored card must rebuild the very payload that was sent, so showing it again from the
    // state gives the same content.
    EXPECT_EQ(result_card_payload_json(*state().pending_result_card), payload);
    const auto waiting = emitted("waiting_insert_changed");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].payload, waiting_insert_changed_payload(true, 150, DisplaySurface::ResultCard));
    ASSERT_TRUE(state().waiting_insert.pending);
    EXPECT_EQ(state().waiting_insert.pending->text, body);
    EXPECT_EQ(state().waiting_insert.pending->trace_id, trace);
    EXPECT_EQ(state().waiting_insert.pending->press_type, PressType::Long);
    EXPECT_EQ(state().waiting_insert.pending->target, kBenchTarget);
    const AppStatus status = **bench.status->read();
    // The runtime is idle and still has a pending insert; the waiting text does not keep a task
    // alive.
    EXPECT_EQ(status.current_state, "idle");
    EXPECT_TRUE(status.has_pending_insert);
    EXPECT_EQ(status.pending_insert_text_chars, 150u);
    // The progress step, then the end of the task: idle with its trace.
    const auto states = bench.state_events();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), task_state_changed_payload("injecting", trace, std::nullopt, std::nullopt));
    EXPECT_EQ(states.back(), task_state_changed_payload("idle", trace, std::nullopt, std::nullopt));

    // Archiving is queued as a job, so the record can be seen only after the queue has run.
    bench.jobs.run();
    ASSERT_FALSE(bench.telemetry->archived.empty());
    // The archive is not cleared between rounds, so the last entry is the one for this case.
    const TaskRecord& record = bench.telemetry->archived.back();
    EXPECT_EQ(record.perf_trace.result, "long_organize_result_card");
    EXPECT_EQ(record.status, TaskOutcome::Success);
    EXPECT_EQ(record.output_chars, 150u);
    EXPECT_EQ(record.duration_ms, 1234u);
  }
}

TEST_F(LongPressTest, CardAfterTheTaskWasCancelledOnlySaysSo) {
  // Remembers where the log stood, so that the comparison covers only the lines written by the
  // call and allows exactly one.
  const std::size_t lines_before = bench.lines.lines().size();
  run(show_long_organize_card(state(), action::ShowResultCard{"正文", three_point_card(), "doubao"}));
  const auto lines = bench.lines.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end()),
            std::vector<std::string>{"[runtime] long organize result-card skipped: no active task"});
  // No event of any kind may go out, since a card for a cancelled task would show text the user
  // had given up.
  EXPECT_TRUE(bench.app->all().empty());
  EXPECT_FALSE(state().waiting_insert.pending);
  EXPECT_FALSE(state().pending_result_card);
}

// A blank card body on the running loop: the dictation still reaches the simulated field, or the
// task ends quietly without one, and either way the next trigger records.
class BlankCardTest : public ::testing::Test {
 protected:
  // The delivery has to be replaced before the loop starts. Its waits advance the bench clock
  // instead of sleeping, and the window is opened under the bench target's names so that the
  // delivery can find it.
  BlankCardTest() {
    bench.state().delivery.delivery =
        platform_text_delivery(desktop_.ports(), [this](std::chrono::milliseconds d) { bench.clock.advance(d); });
    hwnd_ = desktop_.open_app(kBenchTarget.app_executable, kBenchTarget.window_title);
    bench.start();
  }

  // Member order matters: desktop_ refers into sim_, and the bench's delivery uses the desktop.
  // Members are destroyed in reverse, so bench goes first while the desktop still exists.
  voxella::testing::TempSimDesktop sim_{"voxella-long-card-"};
  platform::sim::SimDesktop& desktop_ = *sim_;
  platform::os::Hwnd hwnd_ = 0;
  RuntimeBench bench;
};

TEST_F(BlankCardTest, DeliversTheTranscriptAndFreesTheNextTrigger) {
  struct Case {
    std::string name;
    std::optional<std::string> raw;
    std::string field;
  };
  const std::string transcript = repeat("长", 80) + "。";
  const std::vector<Case> cases = {{"with a transcript", transcript, transcript}, {"without one", std::nullopt, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench.app->sent.clear();
    bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
    bench.handle(user::RoleCaptureStop{});
    ActiveTask* task = bench.state().coordinator.task();
    ASSERT_TRUE(task);
    ASSERT_TRUE(bench.state().coordinator.transition_to(TaskState::Organizing));
    // No recognition runs here, so the transcript is set by hand. It is the only text left to
    // deliver once the card body turns out blank; without it the field stays empty.
    task->raw_text = c.raw;
    const std::string trace = task->trace_id;

    bench.handle(worker::Organized{trace, " \n ", "v1", "doubao", "card", three_point_card()});

    EXPECT_TRUE(bench.lines.contains("[runtime] long organize result-card skipped: empty body"));
    EXPECT_EQ(desktop_.field_text(hwnd_), c.field);
    EXPECT_TRUE(bench.app->of("result_card_show").empty());
    // A blank card is not reported to the user as an error, in either case.
    EXPECT_TRUE(bench.app->of("error_notice").empty());
    EXPECT_EQ(bench.task(), nullptr);
    // A task left behind would block this trigger. The new trace shows that a fresh task was made,
    // not the old one reused.
    bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
    ASSERT_NE(bench.task(), nullptr);
    EXPECT_NE(bench.trace(), trace);
    EXPECT_EQ(bench.task()->state(), TaskState::Recording);
    bench.handle(user::RoleCaptureCancel{});
    // The first round leaves its transcript in the field, which would fail the second round's
    // check for an empty one.
    desktop_.set_field_text(hwnd_, "");
  }
}

}  // namespace
}  // namespace voxella::app::runtime
