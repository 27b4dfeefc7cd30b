// The dispatch of an ask recording on the simulated desktop: routing, the context it captures (or
// refuses to), the task it creates, how the voice task ends and which execution starts. The runtime
// state is the bench's, with the loop not running: the test owns the state and reads the jobs'
// events straight from the runtime channel.

#include "app/runtime/help_me_do/help_me_do_dispatch.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/loop/runtime_events.h"
#include "core/backend/backend_access.h"
#include "core/backend/proxy_user_token.h"
#include "app/runtime/help_me_do_sim_desk.h"
#include "support/fake_backend.h"
#include "support/runtime_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::RuntimeBench;
using testing::SimDesk;

constexpr auto kRealTimeBound = 20s;  // for a job's event that should come at once
constexpr std::string_view kRememberReply =
    "记忆写入能力暂未接入，当前不会保存到长期记忆，我可以先整理成待保存记录。";

class DispatchTest : public ::testing::Test {
 protected:
  // Only the desktop reads are replaced. The tests look at what a dispatch captures and starts,
  // and none of them delivers an answer to a window.
  DispatchTest() { state().desktop_context = desk.context(); }

  RuntimeState& state() { return bench.state(); }
  core::HelpMeDoTaskManager& tasks() { return *state().help_me_do_tasks; }

  // A help_me_do voice task for the window in front, with its recording's clipboard baseline.
  std::string start_ask() {
    // The window in front at this call becomes the task's target, so a test that wants a focus
    // change makes it afterwards. The task is moved on to Transcribing, and the baseline is stored
    // under its trace so that the dispatch accepts it.
    ActiveTask* task = state().coordinator.create_task(PressType::HelpMeDo, desk.front());
    EXPECT_TRUE(task);
    EXPECT_TRUE(state().coordinator.transition_to(TaskState::Transcribing));
    store_context_baseline(state(), task->trace_id);
    return task->trace_id;
  }

  // The one HelpMeDo task there should be.
  core::HelpMeDoTask only_task() {
    // An empty list gives a default task, so the failed count is reported and `front()` is never
    // called on an empty vector.
    auto all = tasks().snapshot_help_me_do_tasks();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? core::HelpMeDoTask{} : all.front();
  }

  // The next command a spawned job sent, waiting (in real time) for it.
  std::optional<RuntimeCommand> next_command() {
    // The job runs on the runtime's own threads, so the channel is polled in real time; nullopt
    // means nothing came before the bound. A command returned here is taken out of the channel,
    // which lets a test check afterwards that no second one follows.
    const auto deadline = std::chrono::steady_clock::now() + kRealTimeBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto command = state().command_receiver.try_recv()) return command;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // Records are archived by queued jobs, so the queue is run before the list is copied.
  std::vector<TaskRecord> archived() {
    bench.jobs.run();
    return bench.telemetry->archived;
  }

  // Names of the events in the order they went out.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : bench.app->all()) out.push_back(e.event);
    return out;
  }

  RuntimeBench bench;
  SimDesk desk;
};

// The full path for an ask about the selection: the copy, the context block, the guard, the task
// left running for the agent card and the end of the voice task. No answer is produced here, so
// the task must still be Running.
TEST_F(DispatchTest, ATranslationOfTheSelectionGoesToTheAgentCardWithItsReplaceGuard) {
  desk.desktop.select(desk.notes, 0, 2);  // "这段"
  // Given a known value first, because the selection is read by a copy that passes through the
  // clipboard; without it the restore couldn't be checked.
  desk.desktop.put_clipboard_text("用户的剪贴板");
  const std::string trace = start_ask();

  dispatch_help_me_do(state(), "翻译选中的这段");

  const core::HelpMeDoTask task = only_task();
  EXPECT_EQ(task.trace_id, trace);
  EXPECT_EQ(task.status, model::AgentTaskStatus::Running);
  EXPECT_EQ(task.source_kind, model::ContextSource::SelectedText);
  EXPECT_EQ(task.intent_hint, "translate");
  ASSERT_EQ(task.context_blocks.size(), 1u);
  EXPECT_EQ(task.context_blocks[0].source, "selected_text");
  EXPECT_EQ(task.context_blocks[0].role, "selected_context");
  EXPECT_EQ(task.context_blocks[0].text, "这段");
  // Counted in characters: "这段" is 2, though it takes 6 bytes.
  EXPECT_EQ(task.context_blocks[0].chars, 2u);
  EXPECT_FALSE(task.context_blocks[0].truncated);
  ASSERT_TRUE(task.diagnostics);
  EXPECT_EQ(task.diagnostics->primary_material, "selected_text");
  EXPECT_EQ(task.diagnostics->needs_card, true);
  EXPECT_EQ(task.diagnostics->execution_path, "text_generate");
  EXPECT_EQ(desk.desktop.clipboard_text(), "用户的剪贴板") << "the copy puts the user's clipboard back";

  ASSERT_TRUE(state().replace_guards.contains(task.task_id));
  const ReplaceGuard& guard = state().replace_guards.at(task.task_id);
  EXPECT_EQ(guard.trace_id, trace);
  EXPECT_EQ(guard.target, desk.front());
  EXPECT_EQ(guard.selection.char_count, 2u);
  // The guard holds a count and a hash of the selection mixed with its own nonce, so the expected
  // value has to be computed with that nonce and can't be a constant.
  EXPECT_EQ(guard.selection.hash, core::hash_text_pair("这段", guard.selection.nonce));

  EXPECT_TRUE(bench.lines.contains(fmt::format(
      "[help-me-do] takeover=true execution_path=text_generate → skip /help-me-do, task stays Running awaiting "
      "renderer Agent report (task={}, trace={}, instruction_len=7)",
      task.task_id, trace)));

  // The voice task ends: the upsert first, then the closing idle without a trace.
  EXPECT_FALSE(state().coordinator.task());
  // The capture flag is separate from the coordinator's task, and both have to be released for the
  // next recording.
  EXPECT_EQ(bench.flag.load(), CaptureState::NoTask);
  const auto names = event_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "help_me_do_task_upsert");
  // The closing idle event carries an empty trace, while the archived record below still has the
  // trace of the recording it belongs to.
  EXPECT_EQ(bench.state_events().back(), task_state_changed_payload("idle", "", std::nullopt, std::nullopt));
  EXPECT_EQ((**bench.status->read()).current_state, "idle");
  const auto records = archived();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].perf_trace.result, "help_me_do_dispatched");
  EXPECT_EQ(records[0].trace_id, trace);
  EXPECT_TRUE(records[0].duration_ms);
}

// The other window gets a selection of its own, so a copy sent anyway would succeed and bring back
// the wrong text. The focus has to be compared before the copy, and an ask that needs the
// selection then fails as a whole.
TEST_F(DispatchTest, AForegroundChangeBeforeTheCopyFailsTheVoiceTaskWithoutATask) {
  desk.desktop.select(desk.notes, 0, 2);
  const std::string trace = start_ask();
  const auto other = desk.desktop.open_app("C:\\Apps\\chat.exe", "Chat");
  desk.desktop.set_field_text(other, "别的窗口");
  desk.desktop.select(other, 0, 2);

  dispatch_help_me_do(state(), "翻译选中的这段");

  EXPECT_TRUE(bench.lines.contains("[runtime] HelpMeDo selection capture skipped: focus mismatch"));
  EXPECT_TRUE(bench.lines.contains("[runtime] HelpMeDo selected text required but not captured: source_kind=none"));
  // No copy was even tried: the keystroke would have gone to the chat window.
  EXPECT_FALSE(bench.lines.contains_fragment("[text_injector] Ctrl+C"));
  // The failure comes before anything is created, so there is no task to clean up, no guard and no
  // upsert. The user learns of it from the notice alone.
  EXPECT_TRUE(tasks().snapshot_help_me_do_tasks().empty());
  EXPECT_TRUE(state().replace_guards.empty());
  EXPECT_TRUE(bench.app->of("help_me_do_task_upsert").empty());
  const auto notices = bench.app->of(std::string(kErrorNoticeEvent));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload,
            error_notice_payload("ERR_HMD_NO_MATERIAL", "selected text was not captured; please reselect and retry"));
  EXPECT_FALSE(state().coordinator.task());
  const auto records = archived();
  ASSERT_EQ(records.size(), 1u);
  // The archived result is "failed:" followed by the same code that the notice carries.
  EXPECT_EQ(records[0].perf_trace.result, "failed:ERR_HMD_NO_MATERIAL");
  EXPECT_EQ(records[0].trace_id, trace);
}

// The clipboard may be read only with the baseline stored for this very trace, and the slot is
// used up even when the baseline doesn't fit. A leftover one could otherwise be taken for a later
// recording's.
TEST_F(DispatchTest, TheBaselineServesItsOwnTraceOnceAndAClipboardAskIsAnsweredLocally) {
  enum class Baseline { Own, OtherTrace, None };
  struct Case {
    std::string name;
    Baseline baseline;
    bool captured;
  };
  const Case cases[] = {
      {"own baseline", Baseline::Own, true},
      {"another trace's baseline", Baseline::OtherTrace, false},
      {"no baseline", Baseline::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::CapturedLines lines;
    (void)tasks().remove_finished_help_me_do_tasks();
    // With no loop to take in the answer, the previous round's task is still Running and isn't
    // among the finished ones removed above. It is removed by id, because `only_task` expects
    // exactly one.
    for (const auto& t : tasks().snapshot_help_me_do_tasks()) (void)tasks().remove_help_me_do_task(t.task_id);
    desk.desktop.put_clipboard_text("剪贴板里的英文");
    start_ask();
    // Overwrites the baseline that `start_ask` has just stored, so the slot is filled but with a
    // trace that doesn't match.
    if (c.baseline == Baseline::OtherTrace) store_context_baseline(state(), "trace-of-another-recording");
    if (c.baseline == Baseline::None) state().context_baseline.reset();

    dispatch_help_me_do(state(), "翻译剪贴板里的内容");

    EXPECT_FALSE(state().context_baseline) << "the slot is empty after every dispatch";
    EXPECT_EQ(lines.contains("[context] baseline missing or trace mismatch; skip context capture"), !c.captured);
    const core::HelpMeDoTask task = only_task();
    if (c.captured) {
      EXPECT_EQ(task.source_kind, model::ContextSource::ClipboardText);
      ASSERT_EQ(task.context_blocks.size(), 1u);
      EXPECT_EQ(task.context_blocks[0].source, "clipboard_text");
      EXPECT_EQ(task.context_blocks[0].text, "剪贴板里的英文");
    } else {
      EXPECT_EQ(task.source_kind, model::ContextSource::None);
      EXPECT_TRUE(task.context_blocks.empty());
    }
    // A text operation on the clipboard still lacks its material: a local answer, either way.
    auto command = next_command();
    // The captured and the uncaptured rounds are told apart by the task's context blocks above;
    // the answer sent for them is the same.
    ASSERT_TRUE(command);
    const auto* done = command->get_if<worker::HelpMeDoCompleted>();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->task_id, task.task_id);
    EXPECT_EQ(done->text, kMissingMaterialReply);
    EXPECT_TRUE(done->needs_card);
  }
}

// An ask that can be answered without a backend still takes the channel: the reply arrives as an
// ordinary completion with a duration of 0, so one handler finishes local and remote answers
// alike.
TEST_F(DispatchTest, LocalAnswersComeBackAsOneCompletion) {
  const std::string trace = start_ask();
  dispatch_help_me_do(state(), "帮我记一下明天开会");

  const core::HelpMeDoTask task = only_task();
  auto command = next_command();
  ASSERT_TRUE(command);
  const auto* done = command->get_if<worker::HelpMeDoCompleted>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->task_id, task.task_id);
  EXPECT_EQ(done->text, kRememberReply);
  EXPECT_EQ(done->provider, "local_placeholder");
  EXPECT_EQ(done->model, "unimplemented_capability");
  EXPECT_EQ(done->duration_ms, 0u);
  EXPECT_TRUE(done->needs_card);
  EXPECT_TRUE(bench.lines.contains(fmt::format("[help-me-do] local placeholder trace={} task={}", trace, task.task_id)));
  // The task was read before the command was taken, and no loop is running to handle it, so
  // Running is the state in which the dispatch itself left the task.
  EXPECT_EQ(task.status, model::AgentTaskStatus::Running) << "the answer finishes it, not the dispatch";
  EXPECT_FALSE(state().command_receiver.try_recv()) << "exactly one event";
}

// Lengths are in characters: two leading spaces, nine characters and one trailing space make 12,
// and trimming leaves 9. The line and the diagnostics describe the same plan, so a change to the
// router's wording or steps has to be made in both expectations.
TEST_F(DispatchTest, TheRoutingLineAndTheDiagnosticsOfAPlainAsk) {
  const std::string trace = start_ask();
  dispatch_help_me_do(state(), "  帮我记一下明天开会 ");

  EXPECT_TRUE(bench.lines.contains(
      "[help-me-do-router] raw_asr_len=12, normalized_len=9, intent=remember, material=asr_text, output=memory_record, "
      "skill_hint=text_generate, preferred_result=text, execution_path=local_placeholder, decision_state=placeholder, "
      "capability_status=not_integrated, confidence=high, needs_card=true, reasons=[\"命中记忆/记录规则\"], missing=[], "
      "chain=[\"raw_asr captured\", \"normalized by local_clean_instruction\", \"命中记忆/记录规则\", "
      "\"intent=Remember confidence=high\", \"required_materials=[AsrText]\", \"available_materials=[AsrText]\", "
      "\"missing_materials=[]\", \"capability_status=not_integrated\", \"decision_state=placeholder\", "
      "\"execution_path=local_placeholder\", \"needs_card=true\"]"));
  const core::HelpMeDoTask task = only_task();
  EXPECT_EQ(task.instruction, "帮我记一下明天开会");
  EXPECT_EQ(task.kind, model::AgentTaskKind::Text);
  EXPECT_FALSE(task.intent_hint);
  ASSERT_TRUE(task.diagnostics);
  const model::IntentDiagnostics& d = *task.diagnostics;
  // The transcript is kept with its spaces, while the instruction is the trimmed text.
  EXPECT_EQ(d.raw_transcript, "  帮我记一下明天开会 ");
  EXPECT_EQ(d.instruction, "帮我记一下明天开会");
  EXPECT_EQ(d.intent, "remember");
  EXPECT_EQ(d.confidence, "high");
  EXPECT_EQ(d.primary_material, "asr_text");
  EXPECT_EQ(d.required_materials, std::vector<std::string>{"asr_text"});
  EXPECT_EQ(d.available_materials, std::vector<std::string>{"asr_text"});
  EXPECT_TRUE(d.missing_materials.empty());
  EXPECT_EQ(d.capability_status, "not_integrated");
  EXPECT_EQ(d.decision_state, "placeholder");
  EXPECT_EQ(d.skill_hint, "text_generate");
  EXPECT_EQ(d.preferred_result, "text");
  // One entry for each step in the `chain` list of the log line above, from "raw_asr captured" to
  // "needs_card=true".
  EXPECT_EQ(d.route_chain.size(), 11u);
  EXPECT_EQ(d.router_version, core::kRouterVersion);
  EXPECT_EQ(d.execution_path, "local_placeholder");
  // Provider and model stay empty at dispatch, since it is the answer that brings them.
  EXPECT_FALSE(d.provider);
  EXPECT_FALSE(d.model);
  EXPECT_FALSE(d.needs_clarification);
  EXPECT_EQ(d.needs_card, true);
  EXPECT_EQ(task.target_focus, desk.front());
}

// Trimming leaves an empty instruction, which is no error: the router falls back to text
// generation with medium confidence. That path waits for the agent card's report, so no local
// completion is sent.
TEST_F(DispatchTest, AWhitespaceTranscriptIsPlainTextGenerationForTheAgentCard) {
  start_ask();
  dispatch_help_me_do(state(), " \t ");
  const core::HelpMeDoTask task = only_task();
  ASSERT_TRUE(task.diagnostics);
  EXPECT_EQ(task.diagnostics->intent, "generate_text");
  EXPECT_EQ(task.diagnostics->confidence, "medium");
  EXPECT_EQ(task.diagnostics->execution_path, "text_generate");
  EXPECT_EQ(task.instruction, "");
  EXPECT_EQ(task.intent_hint, "draft");
  EXPECT_TRUE(bench.lines.contains_fragment("takeover=true execution_path=text_generate"));
  EXPECT_FALSE(state().command_receiver.try_recv());
}

// With no voice task there is no trace and no target, so the ask gets an empty trace and the
// unknown window. The ask still gets its task and the idle event still goes out, but there is no
// voice record to archive.
TEST_F(DispatchTest, WithoutAVoiceTaskTheTaskTargetsTheUnknownWindow) {
  dispatch_help_me_do(state(), "帮我记一下明天开会");
  const core::HelpMeDoTask task = only_task();
  EXPECT_EQ(task.trace_id, "");
  EXPECT_EQ(task.target_focus, desktop::unknown_app_context());
  EXPECT_TRUE(bench.lines.contains("[context] baseline missing or trace mismatch; skip context capture"));
  EXPECT_EQ(bench.state_events().back(), task_state_changed_payload("idle", "", std::nullopt, std::nullopt));
  EXPECT_TRUE(archived().empty());
}

// The list holds 20 tasks. All of them are finished, so the new one pushes out the first created:
// 20 + 1 - 1 leaves 20. The upsert must come first, so that the window knows the new task before
// the old one disappears.
TEST_F(DispatchTest, TheTwentyFirstTaskRemovesTheOldestFinishedOneAfterItsUpsert) {
  std::vector<std::string> finished;
  // Each task is completed at once, as only finished ones may be removed to make room; the ids are
  // kept in creation order, which makes `front()` the oldest.
  for (int i = 0; i < 20; ++i) {
    auto created = tasks().create_help_me_do_task("trace-old", model::AgentTaskKind::Text, "旧任务",
                                                  model::ContextSource::None, std::nullopt, std::nullopt);
    (void)tasks().complete_help_me_do_task(created.task.task_id, "好", "agent", std::nullopt, 0);
    finished.push_back(created.task.task_id);
  }
  start_ask();
  dispatch_help_me_do(state(), "帮我记一下明天开会");

  const auto all = bench.app->all();
  std::vector<std::string> hmd;
  for (const auto& e : all) {
    // State events go out in the same dispatch; the filter leaves the task events in their order.
    if (e.event.starts_with("help_me_do_task_")) hmd.push_back(e.event);
  }
  EXPECT_EQ(hmd, (std::vector<std::string>{"help_me_do_task_upsert", "help_me_do_task_removed"}));
  const auto removed = bench.app->of("help_me_do_task_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].payload, core::help_me_do_task_removed_payload(finished.front(), tasks().help_me_do_task_counters()));
  EXPECT_EQ(tasks().snapshot_help_me_do_tasks().size(), 20u);
}

// An event the window refuses is logged and nothing more: the voice task ends, its record is
// archived and the local answer is sent as if the event had arrived.
TEST_F(DispatchTest, RefusedEmitsAreLoggedAndTheDispatchGoesOn) {
  // Fills the list to its 20 tasks, so that the dispatch also tries to send a removal and all
  // three kinds of event meet the refusal.
  for (int i = 0; i < 20; ++i) {
    auto created = tasks().create_help_me_do_task("trace-old", model::AgentTaskKind::Text, "旧任务",
                                                  model::ContextSource::None, std::nullopt, std::nullopt);
    (void)tasks().complete_help_me_do_task(created.task.task_id, "好", "agent", std::nullopt, 0);
  }
  start_ask();
  bench.app->refusal = "window gone";
  dispatch_help_me_do(state(), "帮我记一下明天开会");

  EXPECT_TRUE(bench.lines.contains("[runtime] emit event failed: event=help_me_do_task_upsert, err=window gone"));
  EXPECT_TRUE(bench.lines.contains("[runtime] emit event failed: event=help_me_do_task_removed, err=window gone"));
  EXPECT_TRUE(bench.lines.contains("[runtime] emit event failed: event=task_state_changed, err=window gone"));
  EXPECT_FALSE(state().coordinator.task());
  ASSERT_EQ(archived().size(), 1u);
  auto command = next_command();
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->is<worker::HelpMeDoCompleted>());
}

// Starts the execution directly, without a dispatch or a task in the manager, so the ids are just
// strings that must come back unchanged in the completion.
TEST_F(DispatchTest, TheProxyPathSendsTheTaskToTheBackendAndItsAnswerToTheChannel) {
  test_support::FakeBackend backend;
  backend.route("POST", "/help-me-do", [](const test_support::FakeRequest&) {
    return test_support::FakeResponse::json(R"({"ok":true,"text":" 答案 ","provider":"proxy"})");
  });
  // Only the one proxy variable is answered, with the fake backend's address. Any other name
  // yields nothing, so the test doesn't depend on the real environment.
  core::BackendAccess access(
      [&](std::string_view name) -> std::optional<std::string> {
        if (name == "PROXY_URL_CN") return backend.base_url();
        return std::nullopt;
      },
      "cn", core::built_in_region_bases());
  core::ProxyUserTokenStore users;
  core::IntentPlan plan = core::route_help_me_do_intent("帮我写一段话");
  // The path is set by hand, so the test reaches the proxy whatever path the router picks for this
  // instruction.
  plan.execution_path = core::ExecutionPath::ProxyUnsupportedFallback;
  core::HelpMeDoJob job{.trace_id = "trace-1",
                        .task_id = "hmd-task-1",
                        .instruction = "帮我写一段话",
                        .api_base_url = backend.base_url(),
                        .skill_route = core::skill_hint_for_plan(plan),
                        .app_name = "notes.exe",
                        .window_title = std::nullopt,
                        .captured_items = {},
                        .base_text = "帮我写一段话。"};

  // The access and token objects are passed by address and must stay alive while the job may use
  // them; the wait for its command comes before the end of their scope.
  start_help_me_do_execution(state(), plan, job, core::HelpMeDoBackend{&access, &users, nullptr});

  auto command = next_command();
  ASSERT_TRUE(command);
  const auto* done = command->get_if<worker::HelpMeDoCompleted>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->task_id, "hmd-task-1");
  // The backend answered " 答案 " with a space on each side; the completion carries it trimmed.
  EXPECT_EQ(done->text, "答案");
  EXPECT_EQ(done->provider, "proxy");
  const auto seen = backend.requests();
  // Exactly one request, so the answer wasn't fetched twice, and its body is the one the shared
  // builder makes for this job.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, core::help_me_do_request_body(job));
  EXPECT_FALSE(bench.lines.contains_fragment("takeover=true"));
}

// The replies have a fixed order of precedence. Both texts are set at first, so the clarification
// has to win rather than be the only choice; then the flag is cleared, and last the placeholder is
// taken away.
TEST(LocalHelpMeDoReply, ClarificationThenPlaceholderThenTheMissingMaterialText) {
  core::IntentPlan plan;
  plan.needs_clarification = true;
  plan.clarification_reply = "请说清楚一点";
  plan.placeholder_reply = "暂未接入";
  EXPECT_EQ(local_help_me_do_reply(plan), "请说清楚一点");
  // Only the flag changes. The clarification text is still there and must be ignored without it.
  plan.needs_clarification = false;
  EXPECT_EQ(local_help_me_do_reply(plan), "暂未接入");
  plan.placeholder_reply.reset();
  EXPECT_EQ(local_help_me_do_reply(plan), kMissingMaterialReply);
}

// Both conditions are needed: Remember fails although its material is the selection, and Translate
// fails on the clipboard although its intent is a text one.
TEST(SelectedTextOperation, NeedsTheSelectionAndATextIntent) {
  struct Case {
    core::AgentIntent intent;
    core::MaterialKind material;
    bool expected;
  };
  const Case cases[] = {
      {core::AgentIntent::Translate, core::MaterialKind::SelectedText, true},
      {core::AgentIntent::Summarize, core::MaterialKind::SelectedText, true},
      {core::AgentIntent::Explain, core::MaterialKind::SelectedText, true},
      {core::AgentIntent::GenerateText, core::MaterialKind::SelectedText, true},
      {core::AgentIntent::Remember, core::MaterialKind::SelectedText, false},
      {core::AgentIntent::Translate, core::MaterialKind::ClipboardText, false},
  };
  for (const auto& c : cases) {
    core::IntentPlan plan;
    plan.intent = c.intent;
    plan.primary_material = c.material;
    // The two names identify the failing row, as the loop sets no trace of its own.
    EXPECT_EQ(is_selected_text_operation(plan), c.expected) << core::name(c.intent) << " " << core::name(c.material);
  }
}

}  // namespace
}  // namespace voxella::app::runtime
