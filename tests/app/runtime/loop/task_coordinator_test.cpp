/*
 * Tests TaskCoordinator, which holds at most one active task, moves it through its states and
 * turns each command into an action for the caller. Work results carry the trace id of their task,
 * and a result for another task is dropped. The coordinator also writes a capture flag that others
 * can read: Recording, Busy, or NoTask once the task is removed. The tests make a task, move it
 * along legal transitions, send one command, and then check the action, the task, the flag and the
 * log lines together.
 */
#include "app/runtime/loop/task_coordinator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/utf8.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using S = TaskState;

const FocusSnapshot kTarget{"notepad.exe", "C:\\Windows\\notepad.exe", "note.txt - Notepad"};

// Allowed moves, written out independently of the implementation's table.
const std::map<S, std::set<S>> kExpectedTable{
    {S::Idle, {S::Recording, S::Canceled, S::Failed}},
    {S::Recording, {S::Transcribing, S::Canceled, S::Failed}},
    {S::Transcribing, {S::Organizing, S::Injecting, S::Canceled, S::Failed}},
    {S::Organizing, {S::Injecting, S::Canceled, S::Failed}},
    {S::Injecting, {S::WaitingInsert, S::Inserted, S::Canceled, S::Failed}},
    {S::WaitingInsert, {S::Injecting, S::Canceled, S::Failed}},
    {S::Inserted, {S::Idle, S::UndoWindowClosed, S::Canceled, S::Failed}},
    {S::UndoWindowClosed, {S::Canceled, S::Failed}},
    {S::Canceled, {S::Canceled, S::Failed}},
    {S::Failed, {S::Canceled, S::Failed}},
};

// A legal path from a new task (Recording) to each state.
const std::map<S, std::vector<S>> kPathTo{
    {S::Recording, {}},
    {S::Transcribing, {S::Transcribing}},
    {S::Organizing, {S::Transcribing, S::Organizing}},
    {S::Injecting, {S::Transcribing, S::Injecting}},
    {S::WaitingInsert, {S::Transcribing, S::Injecting, S::WaitingInsert}},
    {S::Inserted, {S::Transcribing, S::Injecting, S::Inserted}},
    {S::Idle, {S::Transcribing, S::Injecting, S::Inserted, S::Idle}},
    {S::UndoWindowClosed, {S::Transcribing, S::Injecting, S::Inserted, S::UndoWindowClosed}},
    {S::Canceled, {S::Canceled}},
    {S::Failed, {S::Failed}},
};

// The pair test takes its states from this list, so a new state has to be added here as well as to
// both maps above; at() throws if a map lacks it.
constexpr S kAllStates[] = {S::Idle,          S::Recording, S::Transcribing,     S::Organizing, S::Injecting,
                            S::WaitingInsert, S::Inserted,  S::UndoWindowClosed, S::Canceled,   S::Failed};

// Expects a newly created task, which starts in Recording, because the paths begin there. A failed
// ASSERT leaves only this helper, not the calling test.
void drive_to(TaskCoordinator& c, S state) {
  for (S step : kPathTo.at(state)) ASSERT_TRUE(c.transition_to(step));
  ASSERT_EQ(c.task()->state(), state);
}

// n counts repetitions, not bytes: 79 times 字 is 79 characters but 237 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(TaskCoordinator, TransitionTableAndFlagOverEveryPair) {
  for (S from : kAllStates) {
    for (S to : kAllStates) {
      // Each of the 100 pairs gets its own flag and coordinator, since a move changes the state
      // that the next pair would start from.
      CaptureStateFlag flag;
      TaskCoordinator c(flag);
      ASSERT_NE(c.create_task(PressType::Short, kTarget), nullptr);
      drive_to(c, from);
      const bool expected = kExpectedTable.at(from).contains(to);
      const std::string move = fmt::format("{} → {}", task_state_name(from), task_state_name(to));
      EXPECT_EQ(is_allowed_transition(from, to), expected) << move;

      // Capturing starts after the task has reached its starting state, so the log lines of the
      // moves leading there cannot satisfy the checks below.
      base::CapturedLines lines;
      // The table query and the actual move have to agree, so both are held against the same
      // expected value.
      EXPECT_EQ(c.transition_to(to), expected) << move;
      if (expected) {
        EXPECT_EQ(c.task()->state(), to) << move;
        // The raw value is 1 while recording and 2 in every other state. That includes Idle,
        // Canceled and Failed: as long as the coordinator holds a task the flag stays busy, and
        // only removing the task clears it.
        EXPECT_EQ(flag.raw(), to == S::Recording ? 1 : 2) << move;
        EXPECT_TRUE(lines.contains("[coordinator] 状态转移: " + move)) << move;
      } else {
        // A refused move leaves the task where it was and is logged with its own message, so a
        // caller that ignores the return value still leaves a trace.
        EXPECT_EQ(c.task()->state(), from) << move;
        EXPECT_TRUE(lines.contains("[coordinator] 非法状态转移: " + move)) << move;
      }
    }
  }
}

TEST(TaskCoordinator, CreateResumeAndFlagLifecycle) {
  CaptureStateFlag flag;
  TaskCoordinator c(flag);
  EXPECT_EQ(flag.load(), CaptureState::NoTask);
  {
    base::CapturedLines lines;
    // Without a task there is no state to move from, so this is logged as a missing task and not
    // as an illegal move.
    EXPECT_FALSE(c.transition_to(S::Transcribing));
    EXPECT_TRUE(lines.contains("[coordinator] 状态转移失败：没有活跃任务"));
  }

  ActiveTask* t = c.create_task(PressType::HelpMeDo, kTarget);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->task_id.starts_with("task-"));
  EXPECT_TRUE(t->trace_id.starts_with("trace-"));
  // 5 is the length of "task-" and 36 that of the generated part after it; the trace id has the
  // same form with a prefix of 6.
  EXPECT_EQ(t->task_id.size(), 5 + 36U);
  EXPECT_EQ(t->trace_id.size(), 6 + 36U);
  // The generated parts differ, so a task id cannot be recovered from a trace id by swapping the
  // prefix.
  EXPECT_NE(t->task_id.substr(5), t->trace_id.substr(6));
  EXPECT_EQ(t->state(), S::Recording);
  EXPECT_EQ(t->target, kTarget);
  EXPECT_EQ(flag.load(), CaptureState::Recording);

  // Refused also while Inserted, and the first task is untouched.
  drive_to(c, S::Inserted);
  {
    base::CapturedLines lines;
    // A finished insert still counts as an active task. Both ways to start one return null until
    // remove_task() is called, so callers have to check the pointer.
    EXPECT_EQ(c.create_task(PressType::Short, {}), nullptr);
    EXPECT_EQ(c.resume_task("trace-x", {}, PressType::Short), nullptr);
    EXPECT_TRUE(lines.contains("[coordinator] 拒绝创建任务：已有活跃任务"));
    EXPECT_TRUE(lines.contains("[coordinator] 拒绝恢复任务：已有活跃任务"));
  }
  EXPECT_EQ(c.task()->press_type, PressType::HelpMeDo);

  c.remove_task();
  EXPECT_EQ(flag.load(), CaptureState::NoTask);

  base::CapturedLines lines;
  // A resumed task takes up a pending insert: it keeps the trace id it is given, so its logs join
  // the earlier ones, gets a new task id, and starts in Injecting without recording or
  // transcribing.
  ActiveTask* r = c.resume_task("trace-pending", kTarget, PressType::Long);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->task_id.starts_with("task-resume-"));
  EXPECT_EQ(r->task_id.size(), 12 + 36U);
  EXPECT_EQ(r->trace_id, "trace-pending");
  EXPECT_EQ(r->state(), S::Injecting);
  EXPECT_EQ(r->press_type, PressType::Long);
  EXPECT_EQ(flag.load(), CaptureState::Busy);
  EXPECT_TRUE(lines.contains("[coordinator] 恢复任务: trace_id=trace-pending"));
}

TEST(TaskCoordinator, FinalTranscriptChoosesPathByTrimmedScalarCount) {
  const std::string cjk79 = repeat("字", 79);
  // 40 + 20 + 20 = 80 characters, exactly the limit. In UTF-8 they are 220 bytes and in UTF-16 100
  // units, so the mixture shows that neither of those is what is counted.
  const std::string mixed80 = repeat("字", 40) + repeat("😀", 20) + repeat("a", 20);
  struct Case {
    std::string name;
    PressType press;
    std::string text;
    std::size_t action_index;  // in CoordinatorAction
    PressType press_after;
    S state_after;
  };
  const Case cases[] = {
      {"79 cjk stays short", PressType::Short, cjk79, 0, PressType::Short, S::Injecting},
      {"80 scalars turn long", PressType::Short, mixed80, 1, PressType::Long, S::Organizing},
      {"white space around 79 is trimmed", PressType::Short, "  " + cjk79 + "\u3000\n", 0, PressType::Short,
       S::Injecting},
      {"long press under 80 becomes short", PressType::Long, "hello", 0, PressType::Short, S::Injecting},
      {"help_me_do ignores length", PressType::HelpMeDo, mixed80, 2, PressType::HelpMeDo, S::Organizing},
      {"translation ignores length", PressType::Translation, "hi", 3, PressType::Translation, S::Organizing},
  };
  for (const auto& k : cases) {
    TaskCoordinator c{CaptureStateFlag{}};
    ActiveTask* t = c.create_task(k.press, kTarget);
    // The final transcript is only expected while transcribing: Injecting and Organizing can both
    // be reached from there, but not from Recording.
    ASSERT_TRUE(c.transition_to(S::Transcribing));
    const std::string trace = t->trace_id;
    auto action = c.handle_command(worker::AsrFinal{trace, {k.text, "volc", 1200, 300, "log-1"}, "en", "zh"});
    // A wrong index stops the test here, before the later checks read fields that belong to
    // another action.
    ASSERT_EQ(action.index(), k.action_index) << k.name;
    EXPECT_EQ(t->press_type, k.press_after) << k.name;
    EXPECT_EQ(t->state(), k.state_after) << k.name;
    EXPECT_EQ(t->raw_text, k.text) << k.name;
    EXPECT_EQ(t->asr_provider, "volc") << k.name;
    // The text travels as received, not trimmed.
    std::visit(
        [&](const auto& a) {
          // The visitor has to compile for every action in the variant, and those without a text
          // are skipped.
          if constexpr (requires { a.text; }) {
            EXPECT_EQ(a.text, k.text) << k.name;
          }
        },
        action);
    // The languages arrive with the transcript and have to be passed on, because the translation
    // step works from the action.
    if (auto* tr = std::get_if<action::AfterAsrTranslation>(&action)) {
      EXPECT_EQ(tr->translation_source_language, "en");
      EXPECT_EQ(tr->translation_target_language, "zh");
    }
  }
}

TEST(TaskCoordinator, FinalTranscriptLogsAsrDetailsInOrder) {
  TaskCoordinator c{CaptureStateFlag{}};
  const std::string trace = c.create_task(PressType::Short, kTarget)->trace_id;
  ASSERT_TRUE(c.transition_to(S::Transcribing));
  // Capturing starts after the transition, so the transcript's own lines are the first three;
  // later lines may follow.
  base::CapturedLines lines;
  (void)c.handle_command(worker::AsrFinal{trace, {"好", "p", 900, 120, "abc"}, {}, {}});
  const auto got = lines.lines();
  ASSERT_GE(got.size(), 3U);
  // The log order differs from the order of the fields: the finish-to-final time, 120, comes
  // before the duration, 900.
  EXPECT_EQ(got[0], "[coordinator] ASR finish_to_final=120ms");
  EXPECT_EQ(got[1], "[coordinator] ASR duration=900ms");
  EXPECT_EQ(got[2], "[coordinator] ASR x_tt_logid=abc");
}

TEST(TaskCoordinator, BlankTranscriptFailsTaskWithEmptyTextCode) {
  CaptureStateFlag flag;
  TaskCoordinator c(flag);
  const std::string trace = c.create_task(PressType::Short, kTarget)->trace_id;
  ASSERT_TRUE(c.transition_to(S::Transcribing));
  // The text has length but consists of white space only, including the ideographic space, so it
  // counts as empty after trimming.
  auto action = c.handle_command(worker::AsrFinal{trace, {" \t\u3000\n", "p", {}, {}, {}}, {}, {}});
  auto* failed = std::get_if<action::Failed>(&action);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, "ERR_ASR_004");
  EXPECT_EQ(failed->message, "ASR 返回空文本");
  // The record is taken before the task is removed. The caller needs it to report the failure,
  // since the coordinator no longer has anything to ask.
  ASSERT_TRUE(failed->record);
  EXPECT_EQ(failed->record->trace_id, trace);
  EXPECT_EQ(failed->record->perf_trace.result, "failed:ERR_ASR_004");
  EXPECT_EQ(failed->record->error_code, "ERR_ASR_004");
  EXPECT_EQ(failed->record->status, TaskOutcome::Failed);
  // The transcript is recorded as received, white space included, so the record shows what the
  // recogniser really returned.
  EXPECT_EQ(failed->record->raw_asr, " \t\u3000\n");
  EXPECT_EQ(c.task(), nullptr);
  EXPECT_EQ(flag.load(), CaptureState::NoTask);
}

TEST(TaskCoordinator, LateResultsOfAnotherTaskAreDropped) {
  CaptureStateFlag flag;
  TaskCoordinator c(flag);
  // Copied as a string, because cancelling removes the task it came from.
  const std::string old_trace = c.create_task(PressType::Short, kTarget)->trace_id;
  (void)c.handle_command(user::CancelCurrentTask{});
  ActiveTask* next = c.create_task(PressType::Short, kTarget);
  ASSERT_TRUE(c.transition_to(S::Transcribing));

  struct Case {
    RuntimeCommand command;
    std::string_view line;
  };
  // These three results carry the trace id of the cancelled task. Matching by trace id and not by
  // state is essential here: the new task is transcribing, so the late transcript would otherwise
  // be taken for its own.
  const Case cases[] = {
      {worker::AsrFinal{old_trace, {"旧的结果", "p", {}, {}, {}}, {}, {}},
       "[coordinator] stale AsrFinal dropped (no matching active task)"},
      {worker::Failed{old_trace, "ERR_ASR_009", "late"},
       "[coordinator] stale Failed dropped (no matching active task)"},
      {worker::Organized{old_trace, "old", "v1", "llm", {}, {}},
       "[coordinator] stale Organized dropped (no matching active task)"},
  };
  for (auto& k : cases) {
    base::CapturedLines lines;
    auto action = c.handle_command(k.command);
    EXPECT_TRUE(std::holds_alternative<action::Nothing>(action)) << k.line;
    EXPECT_TRUE(lines.contains(k.line));
    // The same task is still active at the same address, in the same state and with no text or
    // error written to it, so a late result has no side effect.
    ASSERT_EQ(c.task(), next);
    EXPECT_EQ(next->state(), S::Transcribing);
    EXPECT_FALSE(next->raw_text || next->final_text || next->error);
    EXPECT_EQ(flag.load(), CaptureState::Busy);
  }

  // Without any task a late result changes nothing either.
  c.remove_task();
  // The check also has to hold when there is no task to compare with, as when a worker reports
  // after its task was removed.
  auto action = c.handle_command(worker::Failed{old_trace, "ERR_ASR_009", "late"});
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(action));
}

TEST(TaskCoordinator, WorkerFailureOfActiveTaskFailsIt) {
  TaskCoordinator c{CaptureStateFlag{}};
  const std::string trace = c.create_task(PressType::Short, kTarget)->trace_id;
  // The task is still in Recording: a worker may fail it from there, without the transcribing
  // state having been reached.
  auto action = c.handle_command(worker::Failed{trace, "ERR_ASR_009", "boom"});
  auto* failed = std::get_if<action::Failed>(&action);
  ASSERT_NE(failed, nullptr);
  ASSERT_TRUE(failed->record);
  EXPECT_EQ(failed->record->perf_trace.result, "failed:ERR_ASR_009");
  // The worker's message goes out in the action unchanged, while the record's result holds only
  // the code.
  EXPECT_EQ(failed->message, "boom");
  EXPECT_EQ(c.task(), nullptr);
}

TEST(TaskCoordinator, OrganizedAnswerChoosesCardOrInject) {
  const ResultCardLongOrganize card{"summary", "body", {"a", "b"}, {}, {}, {}};
  struct Case {
    std::string name;
    std::optional<std::string> kind;
    std::optional<ResultCardLongOrganize> card;
    bool shows_card;
    std::string_view line;
  };
  // A card is shown only if the kind says "card" and a card is present. If either is missing the
  // organized text is injected instead, so the user gets the answer in each case.
  const Case cases[] = {
      {"card with card", "card", card, true, "[coordinator] worker organized: output_kind=card, has_card=true"},
      {"card without card", "card", std::nullopt, false,
       "[coordinator] output_kind=card but result_card missing → fallback to RunInject"},
      {"no kind", std::nullopt, card, false, "[coordinator] worker organized: output_kind=none, has_card=true"},
  };
  for (const auto& k : cases) {
    TaskCoordinator c{CaptureStateFlag{}};
    ActiveTask* t = c.create_task(PressType::Long, kTarget);
    // The task has a route but no organize info yet, so the info made for this answer takes its
    // domain and scene from the route and gets the label "fallback".
    t->route = AppRoute{Domain::Code, Scene::Command, 0.9F};
    ASSERT_TRUE(c.transition_to(S::Transcribing));
    ASSERT_TRUE(c.transition_to(S::Organizing));
    base::CapturedLines lines;
    auto action = c.handle_command(worker::Organized{t->trace_id, "整理后", "v7", "llm-x", k.kind, k.card});
    EXPECT_TRUE(lines.contains(k.line)) << k.name;
    if (k.shows_card) {
      auto* show = std::get_if<action::ShowResultCard>(&action);
      ASSERT_NE(show, nullptr) << k.name;
      EXPECT_EQ(show->result_card, card);
      EXPECT_EQ(show->llm_provider, "llm-x");
    } else {
      auto* inject = std::get_if<action::RunInject>(&action);
      ASSERT_NE(inject, nullptr) << k.name;
      EXPECT_EQ(inject->text, "整理后");
    }
    // The move to Injecting happens on both paths, even when a card is shown, and the answer and
    // its provider are stored on the task either way.
    EXPECT_EQ(t->state(), S::Injecting);
    EXPECT_EQ(t->final_text, "整理后");
    EXPECT_EQ(t->llm_provider, "llm-x");
    EXPECT_TRUE(t->organize_end_at.has_value());
    ASSERT_TRUE(t->organize_info);
    EXPECT_EQ(t->organize_info->prompt_version, "v7");
    EXPECT_EQ(t->organize_info->label, "fallback");
    EXPECT_EQ(t->organize_info->domain, Domain::Code);
    EXPECT_EQ(t->organize_info->scene, Scene::Command);
  }
}

TEST(TaskCoordinator, OrganizedKeepsExistingInfoButPromptVersion) {
  TaskCoordinator c{CaptureStateFlag{}};
  ActiveTask* t = c.create_task(PressType::Long, kTarget);
  // This info was set before the answer arrives. The answer knows only its prompt version, so that
  // field alone is replaced and the label and style stay.
  t->organize_info = OrganizeInfo{"old", "long_organize", Domain::Creative, Scene::Document, StylePreference::Humor};
  ASSERT_TRUE(c.transition_to(S::Transcribing));
  ASSERT_TRUE(c.transition_to(S::Organizing));
  (void)c.handle_command(worker::Organized{t->trace_id, "x", "v8", "llm", {}, {}});
  EXPECT_EQ(t->organize_info->prompt_version, "v8");
  EXPECT_EQ(t->organize_info->label, "long_organize");
  EXPECT_EQ(t->organize_info->style, StylePreference::Humor);
}

TEST(TaskCoordinator, InjectedAlwaysCompletesButOnlyInjectingMovesToInserted) {
  TaskCoordinator c{CaptureStateFlag{}};
  ActiveTask* t = c.create_task(PressType::Long, kTarget);
  ASSERT_TRUE(c.transition_to(S::Transcribing));
  ASSERT_TRUE(c.transition_to(S::Organizing));
  {
    base::CapturedLines lines;
    // This command carries no trace id, so it always applies to the current task. The task is
    // still organizing, where Inserted is not a legal next state: the move is refused and logged,
    // but the caller still gets its completion, because the text has already been inserted.
    auto action = c.handle_command(worker::Injected{"你好", 2});
    EXPECT_TRUE(std::holds_alternative<action::CompleteInserted>(action));
    // The whole list is compared: the refused transition, the coordinator's own note about it,
    // then the completion.
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[coordinator] 非法状态转移: Organizing → Inserted",
                                                       "[coordinator] Injecting → Inserted 转移失败",
                                                       "[coordinator] 注入完成: 2 字符"}));
    EXPECT_EQ(t->state(), S::Organizing);
    // The inserted text becomes the final text even though the state did not change.
    EXPECT_EQ(t->final_text, "你好");
  }
  ASSERT_TRUE(c.transition_to(S::Injecting));
  base::CapturedLines lines;
  auto action = c.handle_command(worker::Injected{"你好", 2});
  EXPECT_TRUE(std::holds_alternative<action::CompleteInserted>(action));
  EXPECT_EQ(t->state(), S::Inserted);
  EXPECT_TRUE(lines.contains("[coordinator] 注入完成: 2 字符"));
}

TEST(TaskCoordinator, CancelAndUndoAndIgnoredCommands) {
  CaptureStateFlag flag;
  TaskCoordinator c(flag);
  {
    base::CapturedLines lines;
    // Cancelling with nothing active is an ordinary event: no action and not even a log line.
    EXPECT_TRUE(std::holds_alternative<action::Nothing>(c.handle_command(user::CancelCurrentTask{})));
    EXPECT_TRUE(lines.lines().empty());
  }
  // Undo is passed on with or without a task, because the text to be undone may belong to a task
  // that has already ended.
  EXPECT_TRUE(std::holds_alternative<action::Undo>(c.handle_command(user::UndoKeyPressed{})));

  const std::string trace = c.create_task(PressType::Short, kTarget)->trace_id;
  EXPECT_TRUE(std::holds_alternative<action::Undo>(c.handle_command(user::UndoKeyPressed{})));
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(c.handle_command(user::RoleCaptureStop{})));
  // The trace id matches the active task and still nothing happens: the coordinator leaves this
  // timeout to its caller.
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(c.handle_command(internal::RecordingTimeout{trace})));
  {
    base::CapturedLines lines;
    // Cancelling removes the task at once, so the flag is back at NoTask and a new task can be
    // created straight away.
    EXPECT_TRUE(std::holds_alternative<action::Canceled>(c.handle_command(user::CancelCurrentTask{})));
    EXPECT_TRUE(lines.contains("[coordinator] 任务取消: trace_id=" + trace));
  }
  EXPECT_EQ(c.task(), nullptr);
  EXPECT_EQ(flag.load(), CaptureState::NoTask);
}

TEST(TaskCoordinator, ResultsHandledByTheLoopAreRefusedHere) {
  struct Case {
    RuntimeCommand command;
    std::string_view name;
  };
  // The loop is meant to handle these itself. If one gets here the coordinator logs a warning with
  // its name and returns no action, so a routing mistake shows in the log and changes nothing.
  const Case cases[] = {
      {worker::ShortOrganized{"t", "x", {}, {}, {}}, "ShortOrganized"},
      {worker::TranslationFailed{"t", "x", "c", "m"}, "TranslationFailed"},
      {worker::HelpMeDoCompleted{"h", "x", "p", {}, 0, false}, "HelpMeDoCompleted"},
      {worker::HelpMeDoFailed{"h", "x", "c", "m"}, "HelpMeDoFailed"},
  };
  TaskCoordinator c{CaptureStateFlag{}};
  for (auto& k : cases) {
    base::CapturedLines lines;
    EXPECT_TRUE(std::holds_alternative<action::Nothing>(c.handle_command(k.command)));
    EXPECT_TRUE(lines.contains(fmt::format("[coordinator] ⚠ {} 不应到达 coordinator，应在 run_loop 中拦截", k.name)));
  }
}

TEST(TaskCoordinator, SnapshotCopiesTaskAndCountsScalars) {
  // The clock moves only when the test advances it, so the duration below is exact.
  base::FrozenClock clock;
  TaskCoordinator c{CaptureStateFlag{}};
  ActiveTask* t = c.create_task(PressType::Short, kTarget);
  t->final_text = "你好😀";
  t->raw_text = "ni hao";
  t->organize_info = OrganizeInfo{"v3", "legacy", Domain::General, Scene::PlainInput, {}};
  t->record_start_at = "2026-01-01T00:00:00.000+00:00";
  // The time since creation is 1234.9 ms and the stamped duration is 1234: the fraction is cut
  // off, not rounded.
  clock.advance(std::chrono::milliseconds{1234} + std::chrono::microseconds{900});
  t->stamp_duration();

  auto r = c.snapshot_task("success", TaskOutcome::Success);
  ASSERT_TRUE(r);
  // 你好😀 is three characters, though it takes ten bytes in UTF-8.
  EXPECT_EQ(r->output_chars, 3U);
  EXPECT_EQ(r->duration_ms, 1234U);
  EXPECT_EQ(r->app_executable, kTarget.app_executable);
  EXPECT_EQ(r->window_title, kTarget.window_title);
  EXPECT_EQ(r->prompt_version, "v3");
  EXPECT_EQ(r->perf_trace.result, "success");
  EXPECT_EQ(r->perf_trace.record_start_at, "2026-01-01T00:00:00.000+00:00");
  EXPECT_EQ(r->perf_trace.trace_id, t->trace_id);
  EXPECT_NE(c.task(), nullptr);  // the task stays in place

  t->final_text.reset();
  // A missing final text gives no count at all, which keeps "nothing was produced" apart from a
  // count of zero.
  EXPECT_FALSE(c.snapshot_task("success", TaskOutcome::Success)->output_chars);
  c.remove_task();
  // Both functions need a task and return an empty optional without one, so callers have to check
  // before they use the record.
  EXPECT_FALSE(c.snapshot_task("success", TaskOutcome::Success));
  EXPECT_FALSE(c.fail_active_task("X"));
}

}  // namespace
}  // namespace voxella::app::runtime
