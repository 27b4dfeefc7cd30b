/*
 * Tests how results are shown on the card, sent again when the card becomes ready, abandoned when
 * it closes and recorded in history, along with the busy hint. Showing a text fills the pending
 * insert, the cached card payload and the shared status. The ready and closed handlers then
 * compare the first two by trace and age to decide what is still valid. A frozen clock drives
 * expiry, and history writes wait in a queue until the test runs them.
 */
#include "app/runtime/delivery/result_card.h"

#include <gtest/gtest.h>

#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_state.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "support/runtime_fakes.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

namespace fake = voxella::app::runtime::testing;
using namespace std::chrono_literals;

const FocusSnapshot kTarget{"chat.exe", "C:\\chat.exe", "Chat"};

struct ResultCardFixture : ::testing::Test {
  base::FrozenClock clock;
  std::shared_ptr<fake::FakeEmitter> app = std::make_shared<fake::FakeEmitter>();
  std::shared_ptr<fake::FakePreferences> prefs = std::make_shared<fake::FakePreferences>();
  std::shared_ptr<fake::FakeHistory> history = std::make_shared<fake::FakeHistory>();
  // The state gets this same object, so a test reads here what the handlers wrote.
  SharedAppStatus status = default_app_status();
  // Holds background work until run is called, which lets a test look at the moment before it is
  // done.
  fake::QueuedJobs jobs;
  // Declared last and so destroyed first, while the fakes and the job queue it was built with
  // still exist.
  std::unique_ptr<RuntimeState> state;

  void SetUp() override {
    // Both ends of the channel move into the state; the fixture keeps neither.
    auto [sender, receiver] = make_runtime_channel();
    state = build_runtime_state(
        RuntimeDeps{
            std::move(receiver),
            std::move(sender),
            std::make_shared<fake::FakeTelemetry>(),
            app,
            status,
            prefs,
            std::make_shared<PostInsertActionWindow>(prefs, [](const auto&, const auto&) { return true; }),
            std::make_shared<ResultCenter>(),
            std::make_shared<base::Mutex<std::unique_ptr<AudioDuckingHandle>>>(),
            CaptureStateFlag{},
            [](std::string_view t) { return std::string(t); },
            jobs.spawner(),
            [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
            {},
            std::make_shared<fake::FakeAudio>(),
            unavailable_desktop_context(),
        },
        history, std::make_shared<base::AsyncMutex>());
  }

  // The default provider is the one that gives the card its compact layout.
  TextResultCard card(std::string text, std::string provider = "inject_fallback", std::string trace = "t-1") {
    TextResultCard c;
    c.text = std::move(text);
    c.provider = std::move(provider);
    c.trace_id = std::move(trace);
    c.target = kTarget;
    return c;
  }
  // The label becomes the result in the perf trace. When no result id is given, the record's task
  // id is made from the trace id.
  static ResultHistory entry(std::optional<std::string> result_id, std::string trace_id, PressType press_type,
                             std::optional<std::string> raw, std::string text, std::optional<std::string> provider,
                             std::string label) {
    return ResultHistory{std::move(result_id), std::move(trace_id), press_type, kTarget, std::move(raw),
                         std::move(text), std::move(provider), std::move(label)};
  }
  // Guards made here differ only in the task id, which is how a test tells which one was kept.
  ReplaceGuard guard(std::string task_id) { return new_replace_guard(task_id, "t-hmd", kTarget, "选中"); }
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& e : app->of(kResultCardShowEvent)) {
      // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
      EXPECT_EQ(e.window, "result-card") << "to the card alone";
      out.push_back(e.payload);
    }
    return out;
  }
};

TEST_F(ResultCardFixture, GoldenPayloads) {
  // The outer spaces are trimmed, and fields without a value appear as null.
  show_text_result_card(*state, card("  你好  "));
  EXPECT_EQ(shown().back(),
            R"({"kind":"text","trace_id":"t-1","text":"你好","provider":"inject_fallback","press_type":"short",)"
            R"("task_id":null,"context_source":null,"can_replace_selection":false,"layout":"compact"})");

  // The provider is matched exactly: one trailing space and the layout field is left out
  // altogether.
  show_text_result_card(*state, card("x", "inject_fallback "));
  EXPECT_EQ(shown().back().find("layout"), std::string::npos) << shown().back();

  ResultCardPayload organized;
  organized.kind = std::string(kResultCardKindLongOrganize);
  organized.trace_id = "t-2";
  organized.text = "全文";
  organized.provider = "long_text";
  organized.press_type = PressType::Long;
  organized.result_card = ResultCardLongOrganize{"long_organize", "正文", {"a"}, std::vector<std::string>{"b"},
                                                 std::vector<std::string>{}, std::vector<std::string>{"c"}};
  // Rendered directly without showing a card. The empty risks list stays in the output as an empty
  // array.
  EXPECT_EQ(result_card_payload_json(organized),
            R"({"kind":"long_organize","trace_id":"t-2","text":"全文","provider":"long_text","press_type":"long",)"
            R"("task_id":null,"context_source":null,"can_replace_selection":false,"result_card":{"card_kind":)"
            R"("long_organize","body":"正文","outline":["a"],"action_items":["b"],"risks":[],"next_steps":["c"]}})");
  // A missing kind is dropped from the JSON, unlike a missing task id, which is written as null.
  organized.kind.reset();
  EXPECT_TRUE(result_card_payload_json(organized).starts_with(R"({"trace_id":"t-2",)"));
}

TEST_F(ResultCardFixture, TaskGuardIsTakenEvenWhenOneIsPassed) {
  state->replace_guards.emplace("task-1", guard("task-1"));
  TextResultCard c = card("答案", "fallback");
  c.task_id = "task-1";
  c.context_source = "选中文本";
  c.press_type = PressType::HelpMeDo;
  // Showing moves the task's guard from the map into the waiting insert, and that is what makes
  // the selection replaceable.
  show_text_result_card(*state, c);
  EXPECT_TRUE(state->replace_guards.empty());
  EXPECT_NE(shown().back().find(R"("task_id":"task-1","context_source":"选中文本","can_replace_selection":true})"),
            std::string::npos)
      << shown().back();
  ASSERT_TRUE(state->waiting_insert.replace_guard);
  EXPECT_EQ(state->waiting_insert.replace_guard->task_id, "task-1");

  // A caller's guard wins, and the registered one still leaves the map.
  state->replace_guards.emplace("task-2", guard("task-2"));
  c.task_id = "task-2";
  // Given a task id unlike the card's, so the check below shows which of the two guards won.
  c.guard = guard("caller");
  show_text_result_card(*state, c);
  EXPECT_TRUE(state->replace_guards.empty());
  EXPECT_EQ(state->waiting_insert.replace_guard->task_id, "caller");

  // Without a task id and a guard: false, and the earlier guard is gone with its text.
  show_text_result_card(*state, card("plain", "long_text", "t-3"));
  EXPECT_NE(shown().back().find(R"("can_replace_selection":false)"), std::string::npos);
  EXPECT_FALSE(state->waiting_insert.replace_guard);
}

TEST_F(ResultCardFixture, ShownTextBecomesPendingAndIsAnnounced) {
  TextResultCard c = card("  译文 \n", "translation_fallback");
  // Turns off the trimming that the golden payload test relies on.
  c.keep_raw = true;
  c.press_type = PressType::Translation;
  show_text_result_card(*state, c);
  ASSERT_TRUE(state->waiting_insert.pending);
  EXPECT_EQ(state->waiting_insert.pending->text, "  译文 \n") << "keep-raw keeps the spaces";
  EXPECT_EQ(state->waiting_insert.pending->press_type, PressType::Translation);
  ASSERT_TRUE(state->pending_result_card);
  EXPECT_EQ(state->pending_result_card->text, "  译文 \n");
  // The kept whitespace counts too: two spaces, two characters, a space and a line break make 6.
  EXPECT_EQ(app->of(kWaitingInsertChangedEvent).back().payload,
            R"({"has_pending":true,"text_chars":6,"display_surface":"result_card"})");
  EXPECT_TRUE(status->read().value()->has_pending_insert);
  EXPECT_EQ(status->read().value()->pending_insert_text_chars, 6U);

  // Blank: the line, and nothing changes.
  base::CapturedLines lines;
  // Compared again after the blank card to show that no event of any kind was sent.
  const auto before = app->all().size();
  show_text_result_card(*state, card(" \n\t ", "inject_fallback", "t-blank"));
  EXPECT_TRUE(lines.contains("[runtime] text result-card skipped: empty text trace=t-blank"));
  EXPECT_EQ(app->all().size(), before);
  EXPECT_EQ(state->waiting_insert.pending->trace_id, "t-1");
  EXPECT_EQ(state->pending_result_card->trace_id, "t-1");
}

TEST_F(ResultCardFixture, MissingCardWindowKeepsTheTextPending) {
  // The card cannot be shown, yet its text must stay pending or the result would be lost.
  app->missing_windows.insert("result-card");
  base::CapturedLines lines;
  show_text_result_card(*state, card("文本"));
  EXPECT_TRUE(lines.contains("[runtime] result-card webview not found; result text was not broadcast"));
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(state->waiting_insert.pending);

  app->missing_windows.clear();
  // The window exists again but the send itself fails; the reason goes to the log and the caller
  // is not disturbed.
  app->refusal = "webview gone";
  // Uses the payload cached by the first call, which therefore has to survive a missing window.
  show_result_card(*state, *state->pending_result_card);
  EXPECT_TRUE(lines.contains("[runtime] emit 'result_card_show' to result-card failed: webview gone"));
}

TEST_F(ResultCardFixture, ReadyResendsOnlyTheLivePendingText) {
  base::CapturedLines lines;
  handle_result_card_ready(*state);
  EXPECT_TRUE(lines.contains("[runtime] result-card ready but no pending result-card payload is available"));

  show_text_result_card(*state, card("文本"));
  // At 299 s the text is still live, and the 2 s added further down make it 301 s and expired.
  clock.advance(299s);
  handle_result_card_ready(*state);
  EXPECT_EQ(shown().size(), 2U);
  // The card gets the identical payload again, and the cached copy stays for another ready signal.
  EXPECT_EQ(shown()[0], shown()[1]);
  EXPECT_TRUE(state->pending_result_card);

  state->replace_guards.emplace("task-9", guard("task-9"));
  // Ties the cached payload to a task afterwards, so that its expiry has a registered guard to
  // remove.
  state->pending_result_card->task_id = "task-9";
  clock.advance(2s);
  handle_result_card_ready(*state);
  EXPECT_EQ(shown().size(), 2U);
  EXPECT_FALSE(state->pending_result_card);
  EXPECT_TRUE(state->replace_guards.empty()) << "the task's guard goes with the payload";
  EXPECT_TRUE(lines.contains("[runtime] result-card ready but pending insert is no longer available"));
}

TEST_F(ResultCardFixture, ReadyAfterANewerPendingTextOfAnotherTraceDrops) {
  show_text_result_card(*state, card("旧文本", "long_text", "t-old"));
  // Changes the store but not the cached card, so the two now carry different traces.
  state->waiting_insert.save_pending_insert(PendingInsert{"t-new", "新文本", kTarget, base::Clock::now()});
  base::CapturedLines lines;
  handle_result_card_ready(*state);
  EXPECT_EQ(shown().size(), 1U) << "the card must not show one text while Insert pastes another";
  EXPECT_FALSE(state->pending_result_card);
  EXPECT_TRUE(lines.contains("[runtime] result-card ready but pending insert is no longer available"));
  // Only the outdated card is dropped; the newer text is still there to insert.
  EXPECT_EQ(state->waiting_insert.pending->trace_id, "t-new");
}

TEST_F(ResultCardFixture, CloseAbandonsOnlyItsOwnLiveText) {
  state->replace_guards.emplace("task-1", guard("task-1"));
  TextResultCard c = card("答案", "fallback");
  c.task_id = "task-1";
  // Moves the first guard into the waiting insert. With the second one registered below, closing
  // has a guard to clear in both places.
  show_text_result_card(*state, c);
  state->replace_guards.emplace("task-1", guard("task-1"));  // registered again meanwhile
  base::CapturedLines lines;
  handle_result_card_closed(*state);
  EXPECT_FALSE(state->waiting_insert.pending);
  EXPECT_FALSE(state->waiting_insert.replace_guard);
  EXPECT_TRUE(state->replace_guards.empty());
  EXPECT_FALSE(state->pending_result_card);
  EXPECT_TRUE(lines.contains("[runtime] handle_result_card_closed: abandon pending result card trace=t-1"));
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(app->of(kWaitingInsertChangedEvent).back(),
            (fake::Emitted{"", "waiting_insert_changed",
                           R"({"has_pending":false,"text_chars":null,"display_surface":"feedback_card"})"}));
  // The shared status has to follow the store, or it would go on reporting a text that was
  // abandoned.
  EXPECT_FALSE(status->read().value()->has_pending_insert);
  EXPECT_FALSE(status->read().value()->pending_insert_text_chars);

  // Expired: the line with None, and the old text stays in the store.
  show_text_result_card(*state, card("过期"));
  clock.advance(301s);
  handle_result_card_closed(*state);
  EXPECT_TRUE(lines.contains(
      "[runtime] handle_result_card_closed: cache trace_id=t-1 does not match manager current=None; keep manager"));
  EXPECT_TRUE(state->waiting_insert.pending);

  // Another live text: named in the line, kept.
  show_text_result_card(*state, card("a", "long_text", "t-a"));
  // Saved past the card, so the cached payload still names t-a while the store holds t-b.
  state->waiting_insert.save_pending_insert(PendingInsert{"t-b", "b", kTarget, base::Clock::now()});
  handle_result_card_closed(*state);
  EXPECT_TRUE(lines.contains(
      R"([runtime] handle_result_card_closed: cache trace_id=t-a does not match manager current=Some("t-b"); keep manager)"));
  EXPECT_EQ(state->waiting_insert.pending->trace_id, "t-b");

  // Nothing kept: nothing happens.
  const auto before = lines.lines().size();
  // The close before kept the newer text but dropped its cached payload; otherwise this call would
  // log the mismatch again.
  handle_result_card_closed(*state);
  EXPECT_EQ(lines.lines().size(), before);
}

TEST_F(ResultCardFixture, ResultHistoryByTextPreference) {
  // With this setting on, the texts themselves are recorded; with it off, further down, only their
  // length is.
  prefs->prefs.save_history_text_enabled = true;
  record_result_history(*state, entry(std::nullopt, "t-1", PressType::HelpMeDo, "问题", "  回答 ", "fallback",
                                      "help_me_do_failed_fallback"));
  EXPECT_TRUE(history->text_updates.empty()) << "detached on the blocking pool";
  jobs.run();
  ASSERT_EQ(history->text_updates.size(), 1U);
  const auto& u = history->text_updates[0];
  EXPECT_EQ(u.trace_id, "t-1");
  // Trimmed before it is stored, which also gives the output count of 2 below.
  EXPECT_EQ(u.final_text, "回答");
  EXPECT_EQ(u.raw_asr, "问题");
  // No result id was passed, so the task id is the trace id with a suffix.
  EXPECT_EQ(u.record.task_id, "t-1-result");
  EXPECT_EQ(u.record.perf_trace.task_id, "t-1-result");
  EXPECT_EQ(u.record.perf_trace.result, "help_me_do_failed_fallback");
  EXPECT_TRUE(u.record.perf_trace.organize_end_at);
  EXPECT_EQ(u.record.output_chars, 2U);
  EXPECT_EQ(u.record.window_title, "Chat");
  // The route follows the kind of press: HelpMeDo is filed as Creative here, while the Short press
  // below comes out as General.
  EXPECT_EQ(u.record.route, (model::AppRoute{model::Domain::Creative, model::Scene::PlainInput, 1.0f}));
  EXPECT_EQ(u.record.length_hint, model::LengthHint::Normal);

  prefs->prefs.save_history_text_enabled = false;
  record_result_history(*state, entry("task-7", "t-2", PressType::Short, "问题", "回答三字", std::nullopt,
                                      "help_me_do_completed"));
  record_result_history(*state, entry(std::nullopt, "t-3", PressType::Short, std::nullopt, "  ", std::nullopt, "x"));
  jobs.run();
  ASSERT_EQ(history->output_updates.size(), 1U) << "a blank text records nothing";
  const auto& o = history->output_updates[0];
  // The length of 回答三字 is still counted, although neither the answer nor the question is kept.
  EXPECT_EQ(o.output_chars, 4U);
  // A result id that is passed in is used as it stands, without the suffix.
  EXPECT_EQ(o.record.task_id, "task-7");
  EXPECT_FALSE(o.record.final_text);
  EXPECT_FALSE(o.record.raw_asr);
  EXPECT_EQ(o.record.route->domain, model::Domain::General);

  // Drops only the state's pointer. The fixture still holds the fake, so its counts can be read:
  // one text update and one output update, as before.
  state->history.reset();
  record_result_history(*state, entry(std::nullopt, "t-4", PressType::Short, std::nullopt, "x", std::nullopt, "x"));
  jobs.run();
  EXPECT_EQ(history->text_updates.size() + history->output_updates.size(), 2U);
}

TEST_F(ResultCardFixture, InsertFailedGoesToTheCardOnly) {
  emit_result_card_insert_failed(*state, 12);
  // Compares every event sent, so a copy to another window would fail the test.
  EXPECT_EQ(app->all(), (std::vector<fake::Emitted>{{"result-card", "result_card_insert_failed", R"({"text_chars":12})"}}));
}

TEST_F(ResultCardFixture, BusyHintAtMostEveryTwoSeconds) {
  base::CapturedLines lines;
  show_busy_hint(*state);
  // The hint suppressed here must not restart the interval. Counting from it, the next would be
  // due at 3500 ms and not at 2000.
  clock.advance(1500ms);
  show_busy_hint(*state);
  EXPECT_EQ(app->of(kErrorNoticeEvent).size(), 1U);
  clock.advance(499ms);
  show_busy_hint(*state);
  EXPECT_EQ(app->of(kErrorNoticeEvent).size(), 1U) << "1999 ms";
  // Exactly 2000 ms after the first hint, the earliest moment at which a second is shown.
  clock.advance(1ms);
  show_busy_hint(*state);
  EXPECT_EQ(app->of(kErrorNoticeEvent),
            (std::vector<fake::Emitted>(2, {"", "error_notice", R"({"code":"ERR_BUSY_001","message":"上一条还在处理"})"})));
  EXPECT_TRUE(lines.contains("[runtime] busy-window key press → ERR_BUSY_001 lite toast"));
}

}  // namespace
}  // namespace voxella::app::runtime
