// A core-made HelpMeDo answer delivered on the simulated desktop: stored in its task, kept in the
// history and the recent results (unless it is about the user's selection), then pasted into the
// window the recording started in or shown in the runtime's own result card.

#include "app/runtime/help_me_do/help_me_do_completion.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/help_me_do/help_me_do_dispatch.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/help_me_do_sim_desk.h"
#include "support/runtime_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using testing::FakeHistory;
using testing::RuntimeBench;
using testing::SimDesk;

// Six characters, 18 bytes in UTF-8. Tests that expect no paste compare the notes field with this
// whole string, so a paste over the selection would show as well as one beside it. Selecting from
// 0 to 2 marks the first two characters, "这段".
constexpr std::string_view kFieldText = "这段需要翻译";

// Appends whole units, so a multi-byte character is never cut: 300 times "好" is 300 characters but
// 900 bytes, which lets a test sit exactly on a limit counted in characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The answer's paste on the simulated desktop, as the direct answer injection does it: the
// window in front, then the paste with the full clipboard backup.
asio::awaitable<bool> paste_on_desk(RuntimeState& state, std::string text, FocusSnapshot target) {
  // The focus is read again at paste time, so the delivery gets both the window the task aimed at
  // and the one in front now. The result is reduced to pasted or not; false is what later sends
  // the answer to the card.
  const FocusSnapshot current = state.delivery.delivery->capture_focus_snapshot();
  co_return state.delivery.delivery->paste_text_via_clipboard("", text, target, current).has_value();
}

// Calls the completion handler directly on the bench's runtime, so a test can look at the task,
// the events and the desktop as soon as `run` returns. The loop stays off except where a test
// calls `bench.start()`.
class CompletionTest : public ::testing::Test {
 protected:
  // Bench, desk and history are already built when this body runs, so it can swap the simulated
  // context, delivery and history into the runtime state before a handler sees it.
  CompletionTest() {
    state().desktop_context = desk.context();
    state().delivery.delivery = desk.delivery();
    state().history = history;
    bench.prefs->prefs.save_history_text_enabled = true;
    // The coroutine starts only when it is awaited, after this lambda has returned. Text and
    // target are therefore moved in as values that live in its frame; references to the lambda's
    // parameters would dangle by then.
    state().handlers.inject_help_me_do_result = [](RuntimeState& s, std::string text, FocusSnapshot target) {
      return paste_on_desk(s, std::move(text), std::move(target));
    };
  }

  RuntimeState& state() { return bench.state(); }
  core::HelpMeDoTaskManager& tasks() { return *state().help_me_do_tasks; }

  // Blocks until the coroutine has ended. An error held by the join is rethrown, so a handler that
  // threw fails the test instead of looking like one that did nothing.
  void run(asio::awaitable<void> step) {
    auto joined = bench.runtime->spawn(std::move(step)).join();
    if (!joined) throw std::runtime_error(joined.error());
  }

  // A running task for the notes window, as a dispatch on `primary` material would make it.
  core::HelpMeDoTask make_task(std::string_view primary = "asr_text", std::string_view path = "proxy_unsupported_fallback") {
    // The source kind stays None whatever `primary` says; the material and the path live in the
    // diagnostics. The target is the window in front at this call, so a test that wants a focus
    // mismatch has to change windows afterwards.
    model::IntentDiagnostics d;
    d.primary_material = std::string(primary);
    d.execution_path = std::string(path);
    return tasks()
        .create_help_me_do_task("trace-ask", model::AgentTaskKind::Text, "帮我写一段开场白", model::ContextSource::None,
                                desk.front(), d)
        .task;
  }

  // With `needs_card` left false, the length of the text and the window in front decide between
  // paste and card.
  worker::HelpMeDoCompleted answer(const core::HelpMeDoTask& task, std::string text, bool needs_card = false) {
    return worker::HelpMeDoCompleted{task.task_id, std::move(text), "proxy", "m-1", 42, needs_card};
  }

  // The recording start of an ask: the task for the window in front and its clipboard baseline.
  asio::awaitable<void> start_on_desk(RuntimeState& s) {
    // The baseline is stored under the new task's trace, since a dispatch refuses one that belongs
    // to another trace. If the coordinator creates no task, nothing is stored.
    if (ActiveTask* task = s.coordinator.create_task(PressType::HelpMeDo, desk.front())) {
      store_context_baseline(s, task->trace_id);
    }
    // Nothing is awaited here; this statement is what makes the function a coroutine, as the
    // `start_recording` handler must return an awaitable.
    co_return;
  }

  // Waits (in real time, bounded) until the task has left running, then for the loop to be idle.
  void wait_finished(const std::string& task_id) {
    // The answer arrives from a spawned job through the loop, so the status is polled. A task that
    // can't be found counts as not finished yet. Running out of time raises nothing here; the
    // caller's own check of the status then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (std::chrono::steady_clock::now() < deadline) {
      auto task = tasks().get_help_me_do_task(task_id);
      if (task && task->status != model::AgentTaskStatus::Running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    // The status may change before the handler has sent its events and filled the card, so the
    // loop has to be idle before a test reads those.
    bench.wait_until_idle();
  }

  // Tasks are handed out as copies, so the one a test got from `make_task` still says Running
  // after the handler. The result is dereferenced unchecked: call this only for a task that hasn't
  // been removed.
  core::HelpMeDoTask reread(const core::HelpMeDoTask& task) { return *tasks().get_help_me_do_task(task.task_id); }
  std::vector<testing::Emitted> cards() { return bench.app->of(std::string(kResultCardShowEvent)); }
  std::vector<testing::Emitted> upserts() { return bench.app->of("help_me_do_task_upsert"); }
  // History writes wait in the bench's job queue, so the queue is run first. The rows are all
  // those since the fixture was built; a test that wants the new ones compares with an earlier
  // count.
  std::vector<FakeHistory::Update> history_rows() {
    bench.jobs.run();
    return history->text_updates;
  }

  RuntimeBench bench;
  SimDesk desk{std::string(kFieldText)};
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
};

// `needs_card` alone forces the card here: the target window is in front and four characters are
// far below the threshold of 300. In all else the answer is kept like any other, in the task, the
// history and the recent results.
TEST_F(CompletionTest, ALocalAnswerGoesToTheCardAndIsKept) {
  const core::HelpMeDoTask task = make_task("memory", "local_placeholder");
  run(handle_help_me_do_completed(state(), worker::HelpMeDoCompleted{task.task_id, "暂未接入", "local_placeholder",
                                                                     "unimplemented_capability", 0, true}));

  // `text_len` counts bytes and `text_chars` counts characters: "暂未接入" is 4 characters of 3 bytes
  // each, so this line says 12 and the next one says 4.
  EXPECT_TRUE(bench.lines.contains(fmt::format(
      "[runtime] HelpMeDoCompleted: task={}, provider=local_placeholder, dur=0ms, text_len=12, needs_card=true",
      task.task_id)));
  EXPECT_TRUE(bench.lines.contains(
      "[runtime] HelpMeDo show result card: needs_card=true, selected_text=false, text_chars=4, threshold=300"));
  EXPECT_EQ(desk.desktop.field_text(desk.notes), kFieldText) << "never pasted, though its window is in front";
  ASSERT_EQ(cards().size(), 1u);
  ASSERT_TRUE(state().waiting_insert.pending);
  EXPECT_EQ(state().waiting_insert.pending->text, "暂未接入");
  EXPECT_EQ(state().waiting_insert.pending->press_type, PressType::HelpMeDo);

  const core::HelpMeDoTask done = reread(task);
  EXPECT_EQ(done.status, model::AgentTaskStatus::Succeeded);
  EXPECT_EQ(done.result_text, "暂未接入");
  EXPECT_TRUE(done.unread);
  ASSERT_TRUE(done.diagnostics);
  // `make_task` left provider and model unset, so these two values can only have come from the
  // completion event.
  EXPECT_EQ(done.diagnostics->provider, "local_placeholder");
  EXPECT_EQ(done.diagnostics->model, "unimplemented_capability");
  EXPECT_EQ(done.diagnostics->execution_path, "local_placeholder");
  // One upsert for the completion and no second one, because an answer shown in the card stays
  // unread until the user deals with it.
  EXPECT_EQ(upserts().size(), 1u);

  const auto rows = history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].record.perf_trace.result, "help_me_do_completed");
  EXPECT_EQ(rows[0].record.task_id, task.task_id);
  EXPECT_EQ(rows[0].trace_id, "trace-ask");
  EXPECT_EQ(rows[0].final_text, "暂未接入");
  EXPECT_EQ(rows[0].raw_asr, task.title);
  const auto recent = state().result_center->list_newest_first();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].task_id, task.task_id);
  EXPECT_EQ(recent[0].text, "暂未接入");
  EXPECT_EQ(recent[0].provider, "local_placeholder");
}

// The limit is inclusive and counted in characters: 300 are pasted although they take 900 bytes,
// 301 go to the card. Both rounds share one fixture, so the sent events and the field are emptied
// at the start of each.
TEST_F(CompletionTest, UpToThreeHundredCharactersArePastedIntoTheTargetWindow) {
  struct Case {
    std::size_t chars;
    bool pasted;
  };
  for (const Case c : {Case{300, true}, Case{301, false}}) {
    SCOPED_TRACE(c.chars);
    const base::CapturedLines lines;
    bench.app->sent.clear();
    desk.desktop.set_field_text(desk.notes, "");
    const core::HelpMeDoTask task = make_task();
    const std::string text = repeat("好", c.chars);

    run(handle_help_me_do_completed(state(), answer(task, text)));

    const core::HelpMeDoTask done = reread(task);
    EXPECT_EQ(done.status, model::AgentTaskStatus::Succeeded);
    if (c.pasted) {
      EXPECT_TRUE(lines.contains("[runtime] HelpMeDo focus matched; try direct injection"));
      EXPECT_EQ(desk.desktop.field_text(desk.notes), text);
      EXPECT_FALSE(done.unread);
      ASSERT_EQ(upserts().size(), 2u) << "the completion, then the task marked read";
      // The payload is rebuilt from the task and the counters as they stand now. It can match only
      // if the second upsert went out after the task was marked read, with no later change.
      EXPECT_EQ(upserts()[1].payload, core::help_me_do_task_upsert_payload(core::build_help_me_do_task_view(done),
                                                                           tasks().help_me_do_task_counters()));
      EXPECT_TRUE(cards().empty());
    } else {
      EXPECT_TRUE(lines.contains(
          "[runtime] HelpMeDo show result card: needs_card=false, selected_text=false, text_chars=301, threshold=300"));
      EXPECT_EQ(desk.desktop.field_text(desk.notes), "");
      EXPECT_TRUE(done.unread);
      EXPECT_EQ(upserts().size(), 1u);
      EXPECT_EQ(cards().size(), 1u);
    }
  }
}

// Goes through a real dispatch rather than `make_task`, so the replace guard under test is the one
// the dispatch built from the captured selection. The baseline must be stored before it, or the
// dispatch would skip the capture.
TEST_F(CompletionTest, AnAnswerAboutTheSelectionOnlyGoesToTheCardWithItsReplaceGuard) {
  desk.desktop.select(desk.notes, 0, 2);
  ActiveTask* voice = state().coordinator.create_task(PressType::HelpMeDo, desk.front());
  ASSERT_TRUE(voice);
  store_context_baseline(state(), voice->trace_id);
  dispatch_help_me_do(state(), "翻译选中的这段");
  const core::HelpMeDoTask task = tasks().snapshot_help_me_do_tasks().at(0);
  ASSERT_TRUE(state().replace_guards.contains(task.task_id));
  // A copy, because the handler takes the entry out of the map and a reference into it would
  // dangle at the comparison below.
  const ReplaceGuard stored = state().replace_guards.at(task.task_id);
  // Runs what the dispatch itself queued, so that any row from it is already in `rows_before` and
  // a later difference can come only from the completion.
  bench.jobs.run();
  const std::size_t rows_before = history->text_updates.size();

  run(handle_help_me_do_completed(state(), answer(task, "This passage")));

  EXPECT_TRUE(bench.lines.contains("[runtime] HelpMeDo: selected-text result skips recent full-text storage, text_len=12"));
  EXPECT_EQ(desk.desktop.field_text(desk.notes), kFieldText);
  const core::HelpMeDoTask done = reread(task);
  // For an answer about the selection the task keeps the length and not the text: "This passage"
  // leaves only the number 12. The text itself lives on in the card's pending insert.
  EXPECT_FALSE(done.result_text);
  EXPECT_EQ(done.result_chars, 12u);
  EXPECT_EQ(history_rows().size(), rows_before) << "no history row";
  EXPECT_TRUE(state().result_center->list_newest_first().empty());
  EXPECT_FALSE(state().replace_guards.contains(task.task_id)) << "handed to the card";
  ASSERT_TRUE(state().waiting_insert.replace_guard);
  EXPECT_EQ(state().waiting_insert.replace_guard->selection, stored.selection);
  EXPECT_EQ(state().waiting_insert.replace_guard->task_id, task.task_id);
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_NE(cards()[0].payload.find(R"("can_replace_selection":true)"), std::string::npos);
}

// A cleared task is gone from the manager, while a cancelled one is still there with its final
// status. Both drop the answer, but only the second has a task left to report in an upsert.
TEST_F(CompletionTest, AnswersForClearedOrCancelledTasksAreDropped) {
  enum class Fate { Cleared, Cancelled };
  for (const Fate fate : {Fate::Cleared, Fate::Cancelled}) {
    const bool cleared = fate == Fate::Cleared;
    SCOPED_TRACE(cleared ? "cleared" : "cancelled");
    const base::CapturedLines lines;
    bench.app->sent.clear();
    const core::HelpMeDoTask task = make_task("selected_text");
    // Put in by hand, since no dispatch ran. Dropping the answer must also drop this entry,
    // because no card will come to take it over.
    state().replace_guards.insert_or_assign(task.task_id,
                                            new_replace_guard(task.task_id, "trace-ask", desk.front(), "这段"));
    if (cleared) {
      ASSERT_TRUE(tasks().remove_help_me_do_task(task.task_id));
    } else {
      ASSERT_TRUE(tasks().abort_help_me_do_task(task.task_id).ok());
    }

    run(handle_help_me_do_completed(state(), answer(task, "好")));

    EXPECT_FALSE(state().replace_guards.contains(task.task_id));
    EXPECT_TRUE(cards().empty());
    EXPECT_FALSE(state().waiting_insert.pending);
    EXPECT_EQ(desk.desktop.field_text(desk.notes), kFieldText);
    if (cleared) {
      EXPECT_TRUE(lines.contains(fmt::format("[runtime] HelpMeDo task not found; drop result task_id={}", task.task_id)));
      // No event of any kind: the removal through the manager sent none, and the handler has no
      // task to build an upsert from.
      EXPECT_TRUE(bench.app->all().empty());
    } else {
      EXPECT_TRUE(lines.contains("[runtime] HelpMeDo completed but task was cancelled; drop result"));
      ASSERT_EQ(upserts().size(), 1u);
      EXPECT_NE(upserts()[0].payload.find(R"("status":"cancelled")"), std::string::npos);
      EXPECT_EQ(reread(task).status, model::AgentTaskStatus::Cancelled);
    }
  }
}

// Three characters and no `needs_card`, so the answer would be pasted if the desktop allowed it.
// Each case breaks one condition, and the text must end up in the card and the pending insert both
// times.
TEST_F(CompletionTest, AFailedPasteOrAnotherWindowInFrontGoesToTheCard) {
  struct Case {
    std::string name;
    bool refuse_send_input;
    bool other_window;
    std::string line;
  };
  const Case cases[] = {
      {"paste refused", true, false, "[runtime] HelpMeDo direct injection failed; show result card"},
      {"other window", false, true,
       "[runtime] HelpMeDo focus mismatch: target=notes.exe, current=chat.exe; show result card"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::CapturedLines lines;
    bench.app->sent.clear();
    // The order matters: notes comes to the front, then the task records it as target, and only
    // then is the other window opened. Opened earlier, chat.exe would itself be the target and
    // nothing would mismatch.
    desk.desktop.focus(desk.notes);
    const core::HelpMeDoTask task = make_task();
    if (c.refuse_send_input) desk.desktop.set_send_input_cap(0);
    if (c.other_window) desk.desktop.open_app("C:\\Apps\\chat.exe", "Secret chat title");

    run(handle_help_me_do_completed(state(), answer(task, "短答案")));

    EXPECT_TRUE(lines.contains(c.line));
    // The mismatch line names the two executables; a window title can hold private text and must
    // not reach the log.
    EXPECT_FALSE(lines.contains_fragment("Secret chat title"));
    EXPECT_EQ(cards().size(), 1u);
    ASSERT_TRUE(state().waiting_insert.pending);
    EXPECT_EQ(state().waiting_insert.pending->text, "短答案");
    EXPECT_TRUE(reread(task).unread);
    // Lifts the cap again, so a refused paste can't be the reason for the next round's result.
    desk.desktop.set_send_input_cap(std::nullopt);
  }
}

// Through the running loop: a deixis word captures the selection for a plan that needs none; the
// answer is then not about the selection, for the completion as for the agent card's report.
TEST_F(CompletionTest, ASelectionCapturedByADeixisWordDoesNotMakeASelectedTextTask) {
  desk.desktop.select(desk.notes, 0, 2);
  // Stands in for the real recording start: it makes the task for the window in front and its
  // baseline, which is all the dispatch needs from a recording.
  state().handlers.start_recording = [this](RuntimeState& s, PressType, RecordingTrigger) {
    return start_on_desk(s);
  };
  bench.start();
  bench.handle(user::RoleCaptureStart{CaptureRole::Ask});
  const std::string trace = bench.trace();
  ASSERT_FALSE(trace.empty());
  bench.handle(user::RoleCaptureStop{});
  bench.handle(worker::AsrFinal{trace, {"帮我记一下这个", "mock", {}, {}, {}}, {}, {}});

  auto all = tasks().snapshot_help_me_do_tasks();
  ASSERT_EQ(all.size(), 1u);
  wait_finished(all[0].task_id);
  // Taken again, because the first snapshot is a copy from before the answer and would still show
  // the task running.
  all = tasks().snapshot_help_me_do_tasks();
  const core::HelpMeDoTask& task = all[0];
  // The two checks differ on purpose: the source kind records what was captured, while a
  // selected-text task is one whose plan works on the selection. Only the latter withholds the
  // full text and brings a replace guard.
  EXPECT_EQ(task.source_kind, model::ContextSource::SelectedText) << "the selection was captured";
  EXPECT_FALSE(core::is_selected_text_task(task));
  EXPECT_EQ(task.status, model::AgentTaskStatus::Succeeded) << "the local answer came back through the channel";
  EXPECT_TRUE(task.result_text);
  EXPECT_TRUE(bench.state_events().front().find(R"("state":"organizing")") != std::string::npos);
  EXPECT_EQ(cards().size(), 1u);
  EXPECT_FALSE(state().waiting_insert.replace_guard);
  EXPECT_EQ(history_rows().size(), 1u);
  // The voice task's own record ends with the dispatch; the completion that came later adds a
  // history row and doesn't change this result.
  EXPECT_EQ(bench.telemetry->archived.back().perf_trace.result, "help_me_do_dispatched");

  // The agent card's report on a task routed the same way keeps the whole text as well.
  auto twin = tasks().create_help_me_do_task(trace, model::AgentTaskKind::Text, task.instruction, task.source_kind,
                                             task.target_focus, task.diagnostics);
  auto reported = core::report_help_me_do_agent_result_inner(
      tasks(), core::AgentResultReport{.task_id = twin.task.task_id, .status = "succeeded", .text = "好"});
  ASSERT_TRUE(reported.ok());
  EXPECT_EQ(reread(twin.task).result_text, "好");
}

}  // namespace
}  // namespace voxella::app::runtime
