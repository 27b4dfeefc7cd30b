/*
 * Drives the runtime loop through a test bench: commands go in through handle, the frozen clock
 * moves through advance, and the tests then read the handler calls, log lines, state events, task
 * and shared flag that result. The key cases are lists of steps run in order, each list on a fresh
 * bench. Some tests keep the bench's recording handlers and others install the default ones, which
 * happens before start because the loop's thread reads the state from then on. Tasks made by hand
 * are created between commands, while the loop is idle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_loop.h"
#include "support/runtime_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::RuntimeBench;

using Step = std::function<void(RuntimeBench&)>;

// The step owns its command and passes it on as an lvalue, so the case table can be built long
// before the step runs.
Step cmd(RuntimeCommand command) {
  return [command = std::move(command)](RuntimeBench& b) { b.handle(command); };
}
Step wait(base::Clock::duration d) {
  return [d](RuntimeBench& b) { b.advance(d); };
}
// A command that carries the trace of the task active when the step runs.
template <class C>
Step for_current_trace() {
  // The case table exists before any bench does, so a trace cannot be written into it as a value;
  // it has to be looked up at the moment of the call.
  return [](RuntimeBench& b) { b.handle(C{b.trace()}); };
}
// Moves the active task along the coordinator's table (the loop is idle, so the test may).
Step move_task_to(std::vector<TaskState> path) {
  return [path = std::move(path)](RuntimeBench& b) {
    // A refused transition records a failure and leaves only this lambda, so the rest of the path
    // is skipped while the steps after it still run.
    for (TaskState s : path) ASSERT_TRUE(b.state().coordinator.transition_to(s));
  };
}

std::size_t count_received(const RuntimeBench& b, std::string_view label) {
  const std::string line = "[runtime] received command: " + std::string(label);
  const auto all = b.lines.lines();
  // Whole lines are compared, so a label that is merely the beginning of a longer one is not
  // counted.
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

// The domain is null in the expected payload, so a recording event that names a domain would not
// match.
std::string recording_event(const std::string& trace, PressType p) {
  return task_state_changed_payload("recording", trace, std::nullopt, p);
}

// The waits sit on both sides of the limits. A key held for exactly 500 ms has reached the
// threshold, while one released at 499 ms has not; the further 10 ms bring that case to 509 ms and
// would show a timer that survived the release. In the same way 599 s plus 1 s lands exactly on
// the 600 s recording limit.
TEST(RunLoop, KeySequencesOnTheFrozenClock) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // The full list of handler calls in order, so an extra call fails a case just as a missing one
    // does.
    std::vector<std::string> calls;
    std::vector<std::string> lines;                 // each must have been written
    std::optional<PressType> recording_press_type;  // the last "recording" event's press type
    std::optional<TaskState> end_state;             // none: no task left
    // Labels of commands that must not reach the loop at all. This tells an aborted timer from one
    // that fired and was then ignored as stale, since both leave the same calls behind.
    std::vector<std::string_view> never_received = {};
  };
  const std::vector<Case> cases = {
      {"main key auto-repeat starts one recording",
       {cmd(user::MainKeyDown{}), cmd(user::MainKeyDown{}), cmd(user::MainKeyDown{})},
       {"start_recording short main_key"},
       {},
       std::nullopt,
       TaskState::Recording},
      {"main key held 500 ms upgrades to HelpMeDo and the release stops",
       {cmd(user::MainKeyDown{}), wait(500ms), cmd(user::MainKeyUp{})},
       {"start_recording short main_key", "stop_recording"},
       {"[runtime] P4-LongPress: 500ms hold elapsed, upgrade to HelpMeDo", "[runtime] HelpMeDo key up: stop recording"},
       PressType::HelpMeDo,
       TaskState::Transcribing},
      {"main key released at 499 ms stays short and the timer is aborted",
       {cmd(user::MainKeyDown{}), wait(499ms), cmd(user::MainKeyUp{}), wait(10ms)},
       {"start_recording short main_key"},
       {},
       PressType::Short,
       TaskState::Recording,
       {"internal.start_hold_threshold_elapsed"}},
      {"a hold threshold queued behind the release is ignored",
       {cmd(user::MainKeyDown{}), cmd(user::MainKeyUp{}), for_current_trace<internal::StartHoldThresholdElapsed>()},
       {"start_recording short main_key"},
       {"[runtime] hold threshold elapsed ignored: state or trace mismatch"},
       PressType::Short,
       TaskState::Recording},
      {"a second main key press stops the short recording",
       {cmd(user::MainKeyDown{}), cmd(user::MainKeyUp{}), cmd(user::MainKeyDown{})},
       {"start_recording short main_key", "stop_recording"},
       {"[runtime] P4-LongPress: second KeyDown, stop recording"},
       PressType::Short,
       TaskState::Transcribing},
      {"third key released with no recording is the undo tap",
       {cmd(user::ThirdKeyUp{})},
       {"undo_last_insert"},
       {},
       std::nullopt,
       std::nullopt},
      {"third key tapped during its own candidate resets, then undoes",
       {cmd(user::ThirdKeyDown{}), wait(200ms), cmd(user::ThirdKeyUp{}), wait(400ms)},
       {"start_recording translation third_key", "reset_to_idle", "undo_last_insert"},
       {"[runtime] third key release: cancel translation candidate and undo"},
       std::nullopt,
       std::nullopt,
       {"internal.third_key_hold_threshold_elapsed"}},
      {"third key held past 500 ms confirms a translation and the release stops",
       {cmd(user::ThirdKeyDown{}), cmd(user::ThirdKeyDown{}), wait(500ms), cmd(user::ThirdKeyUp{})},
       {"start_recording translation third_key", "stop_recording"},
       {"[runtime] third-key hold elapsed: translation candidate confirmed",
        "[runtime] third key release: stop translation recording"},
       PressType::Translation,
       TaskState::Transcribing},
      {"third key while a task runs is ignored",
       {cmd(user::RoleCaptureStart{CaptureRole::Speak}), cmd(user::ThirdKeyDown{})},
       {"start_recording short role_capture"},
       {"[runtime] third key down ignored: active task exists"},
       std::nullopt,
       TaskState::Recording},
      {"role capture ask records a HelpMeDo press",
       {cmd(user::RoleCaptureStart{CaptureRole::Ask}), cmd(user::RoleCaptureStop{})},
       {"start_recording help_me_do role_capture", "stop_recording"},
       {},
       std::nullopt,
       TaskState::Transcribing},
      {"role capture start while a task is Inserted is ignored",
       {cmd(user::RoleCaptureStart{CaptureRole::Speak}),
        move_task_to({TaskState::Transcribing, TaskState::Injecting, TaskState::Inserted}),
        cmd(user::RoleCaptureStart{CaptureRole::Translate})},
       {"start_recording short role_capture"},
       {"[runtime] role capture start ignored: active task exists"},
       std::nullopt,
       TaskState::Inserted},
      {"role capture stop while Transcribing is ignored",
       {cmd(user::RoleCaptureStart{CaptureRole::Speak}), cmd(user::RoleCaptureStop{}), cmd(user::RoleCaptureStop{})},
       {"start_recording short role_capture", "stop_recording"},
       {"[runtime] role capture stop ignored: no active recording"},
       std::nullopt,
       TaskState::Transcribing},
      {"role capture cancel of a main key recording is ignored",
       {cmd(user::MainKeyDown{}), cmd(user::RoleCaptureCancel{})},
       {"start_recording short main_key"},
       {"[runtime] role capture cancel ignored: recording owned by another source"},
       std::nullopt,
       TaskState::Recording},
      {"role capture cancel of its own recording resets it",
       {cmd(user::RoleCaptureStart{CaptureRole::Speak}), cmd(user::RoleCaptureCancel{})},
       {"start_recording short role_capture", "reset_to_idle"},
       {},
       std::nullopt,
       std::nullopt},
      {"a recording timeout of an older trace is ignored",
       {cmd(user::RoleCaptureStart{CaptureRole::Speak}), cmd(internal::RecordingTimeout{"trace-older"})},
       {"start_recording short role_capture"},
       {"[runtime] recording timeout ignored: state or trace mismatch"},
       std::nullopt,
       TaskState::Recording},
      {"a recording still running after 600 s is stopped",
       {cmd(user::RoleCaptureStart{CaptureRole::Speak}), wait(599s), wait(1s)},
       {"start_recording short role_capture", "stop_recording"},
       {"[runtime] recording timeout after 600s"},
       std::nullopt,
       TaskState::Transcribing},
      {"a stale short rewrite answer is dropped",
       {cmd(user::RoleCaptureStart{CaptureRole::Speak}), cmd(worker::ShortOrganized{"trace-older", "x", {}, {}, {}})},
       {"start_recording short role_capture"},
       {"[runtime] short organize result dropped: stale trace (task cancelled or replaced)"},
       std::nullopt,
       TaskState::Recording},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeBench bench;
    bench.start();
    // Each case begins with the window of an earlier insertion open, the situation in which a tap
    // of the third key can mean undo.
    bench.state().post_insert_window->open_post_insert_window("trace-prev", "earlier", testing::kBenchTarget);
    std::string trace;
    for (const auto& step : c.steps) {
      step(bench);
      // The trace is kept while a task exists, because the last step may end the task and the
      // expected event below still needs its trace.
      if (bench.task()) trace = bench.trace();
    }
    EXPECT_EQ(bench.calls(), c.calls);
    for (const auto& line : c.lines) EXPECT_TRUE(bench.lines.contains(line)) << line;
    for (auto label : c.never_received) EXPECT_EQ(count_received(bench, label), 0U) << label;
    // The recording event has to be the last state event of the run, so a later event of another
    // state fails the case too. For the key held 500 ms this is the event sent with the upgraded
    // press type.
    if (c.recording_press_type) {
      const auto events = bench.state_events();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), recording_event(trace, *c.recording_press_type));
    }
    if (c.end_state) {
      // Fatal, because the next line dereferences the task.
      ASSERT_NE(bench.task(), nullptr);
      EXPECT_EQ(bench.task()->state(), *c.end_state);
    } else {
      EXPECT_EQ(bench.task(), nullptr);
      // The flag is checked apart from the coordinator, since the two are separate records of the
      // same fact and could drift.
      EXPECT_EQ(bench.flag.load(), CaptureState::NoTask);
    }
  }
}

// The press alone starts only a translation candidate. Clearing the window at that point would
// take away the undo that a quick release still stands for, so it may go no earlier than the 500
// ms confirmation.
TEST(RunLoop, ConfirmedTranslationClearsThePostInsertWindowOnlyOnConfirm) {
  RuntimeBench bench;
  bench.start();
  bench.state().post_insert_window->open_post_insert_window("trace-prev", "earlier", testing::kBenchTarget);
  bench.handle(user::ThirdKeyDown{});
  // The tap may still mean undo of that insertion.
  EXPECT_TRUE(bench.state().post_insert_window->post_insert_char_count().has_value());
  // The full hold time passes with no release, which turns the candidate into a confirmed
  // translation.
  bench.advance(500ms);
  EXPECT_FALSE(bench.state().post_insert_window->post_insert_char_count().has_value());
}

TEST(RunLoop, StartsWithThePrewarmAndLogsEveryCommand) {
  RuntimeBench bench;
  // Set before start, because the prewarm runs as the loop starts and reads the chosen microphone
  // then.
  bench.prefs->prefs.mic_device_id = "mic-7";
  bench.start();
  EXPECT_TRUE(bench.lines.contains("[runtime] command loop started"));
  const auto prewarms = bench.audio->prewarm_calls();
  // Fatal, because the element is read next; the count also rules out a second prewarm.
  ASSERT_EQ(prewarms.size(), 1U);
  EXPECT_EQ(prewarms[0].first, 65536U);
  EXPECT_EQ(prewarms[0].second, std::optional<std::string>("mic-7"));

  bench.handle(user::SendActionPressed{});
  bench.handle(user::RoleCaptureBusyHint{});
  EXPECT_EQ(count_received(bench, "user.send_action_pressed"), 1U);
  EXPECT_EQ(count_received(bench, "user.role_capture_busy_hint"), 1U);
  // Both commands pass through to their handlers without a task, and in the order in which they
  // were sent.
  EXPECT_EQ(bench.calls(), (std::vector<std::string>{"send_action", "show_busy_hint"}));
}

TEST(RunLoop, AThrowingHandlerIsLoggedAndTheLoopGoesOn) {
  RuntimeBench bench;
  // Installed before start, while no loop thread can be reading the handlers.
  bench.state().handlers.show_busy_hint = [](RuntimeState&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("hint window gone");
    // Never reached, but its presence makes the lambda a coroutine. The exception is therefore
    // raised when the loop awaits the handler, as with a real one, and not by the plain call.
    co_return;
  };
  bench.start();
  bench.handle(user::RoleCaptureBusyHint{});
  // A second command after the failure is the actual proof that the loop survived: its recording
  // start has to show up in the calls and leave a task.
  bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
  EXPECT_TRUE(bench.lines.contains("[runtime] command handler failed: user.role_capture_busy_hint: hint window gone"));
  // The busy hint is missing from the list because the replacement handler throws without
  // recording a call.
  EXPECT_EQ(bench.calls(), (std::vector<std::string>{"start_recording short role_capture"}));
  ASSERT_NE(bench.task(), nullptr);
}

TEST(RunLoop, EndsWhenTheChannelCloses) {
  RuntimeBench bench;
  // The state normally holds a sending end of its own; give it one of another channel.
  auto [elsewhere, unused] = make_runtime_channel();
  // A sending end left in the state would keep the loop's channel open after the bench drops its
  // own, and the loop would go on waiting for commands.
  bench.state().command_sender = elsewhere;
  bench.start();
  // Drops the bench's sending end, after which the loop's receive ends instead of delivering a
  // command.
  bench.sender.reset();
  // The loop notices the close on its own thread, so the test polls in real time; the bench's
  // frozen clock would never reach a deadline. Ten seconds is only the upper bound, as the wait
  // ends with the first sight of the line.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!bench.lines.contains("[runtime] command channel closed") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Asked again because the wait may also have ended at the deadline.
  EXPECT_TRUE(bench.lines.contains("[runtime] command channel closed"));
}

// The match is exact. The refused codes are near misses: lower case, a trailing blank, a code cut
// short, an empty one, and neighbours with another number.
TEST(RunLoop, IsSilentErrorCodeExactlyTheFive) {
  for (auto code : {"ERR_ASR_002", "ERR_ASR_004", "ERR_ASR_006", "ERR_AUD_001", "ERR_AUD_002"}) {
    EXPECT_TRUE(is_silent_error_code(code)) << code;
  }
  for (auto code : {"ERR_ASR_009", "err_asr_004", "ERR_ASR_004 ", "ERR_ASR_00", "", "ERR_AUD_003"}) {
    EXPECT_FALSE(is_silent_error_code(code)) << code;
  }
}

// The program's own entries until their components land: a line naming the operation, and no task
// left behind.
TEST(RunLoop, DefaultEntriesNameTheOperationAndNeverLeaveATaskStuck) {
  // A case runs one command against the default handlers and names the line that the unavailable
  // operation writes. The checks after it are the same for each case: the task is gone, the flag
  // says so, and the last state event is idle.
  struct Case {
    std::string name;
    std::function<void(RuntimeBench&)> run;
    std::string line;
    // The state the loop's thread reads on its own is set before it starts.
    std::function<void(RuntimeState&)> before_start = [](RuntimeState&) {};
  };
  const std::vector<Case> cases = {
      {"recording start without audio capture",
       [](RuntimeBench& b) { b.handle(user::RoleCaptureStart{CaptureRole::Speak}); },
       "[runtime] start_audio_capture is not available yet", [](RuntimeState& s) { s.audio = unavailable_audio(); }},
      {"final transcript of a short press",
       [](RuntimeBench& b) {
         // The task is made directly, without a recording, and moved to Transcribing, the state in
         // which a recording stop leaves it. The result then carries this task's trace, as one
         // with another trace would be dropped as stale.
         b.state().coordinator.create_task(PressType::Short, testing::kBenchTarget);
         b.state().coordinator.transition_to(TaskState::Transcribing);
         b.handle(worker::AsrFinal{b.trace(), {"你好", "mock", {}, {}, {}}, {}, {}});
       },
       // Delivered locally; a runtime without the desktop's ports cannot paste and cards the text.
       "[runtime] paste_text_via_clipboard is not available yet"},
      {"short rewrite answer",
       [](RuntimeBench& b) {
         b.state().coordinator.create_task(PressType::Short, testing::kBenchTarget);
         b.handle(worker::ShortOrganized{b.trace(), "x", {"llm"}, {"v2"}, {"model_first"}});
       },
       // Cards the text, as a runtime without the desktop's ports cannot paste.
       "[runtime] paste_text_via_clipboard is not available yet"},
      {"recording stop without batch recognition",
       [](RuntimeBench& b) {
         // A post-roll of 0 lets the stop go on without waiting for further audio, and streaming
         // switched off sends it down the batch path whose entry is under test. Other names read
         // as unset and keep their defaults.
         b.state().env = [](std::string_view name) -> std::optional<std::string> {
           if (name == "ASR_STOP_POST_ROLL_MS") return "0";
           if (name == "ASR_STREAMING") return "off";
           return std::nullopt;
         };
         b.state().coordinator.create_task(PressType::Short, testing::kBenchTarget);
         // The recording is filled in by hand with the task's own trace, so the stop finds an
         // active one without the start handler or any audio.
         b.state().recording.emplace();
         b.state().recording->trigger = RecordingTrigger::RoleCapture;
         b.state().recording->trace_id = b.trace();
         b.handle(user::RoleCaptureStop{});
       },
       "[runtime] run_batch_transcription is not available yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeBench bench;
    // Replaces the bench's recording handlers, so the lines and events below come from the
    // program's own entries. The case's own changes follow and may override parts of the state,
    // still ahead of start.
    bench.state().handlers = default_runtime_handlers();
    c.before_start(bench.state());
    bench.start();
    c.run(bench);
    EXPECT_TRUE(bench.lines.contains(c.line));
    EXPECT_EQ(bench.task(), nullptr);
    EXPECT_EQ(bench.flag.load(), CaptureState::NoTask);
    const auto events = bench.state_events();
    ASSERT_FALSE(events.empty());
    // Only the state is matched, since the payload also carries a trace, a domain and a press type
    // that are of no interest here.
    EXPECT_TRUE(events.back().find(R"("state":"idle")") != std::string::npos) << events.back();
  }
}

// Both codes end the task; they differ in what the user gets. ERR_ASR_002 is one of the five
// silent codes, so it leaves a log line without the message and no notice, while ERR_ASR_009
// produces exactly one.
TEST(RunLoop, DefaultErrorPathNotifiesLoudCodesAndEndsSilentOnesQuietly) {
  struct Case {
    std::string code;
    bool notice;
    std::string line;
  };
  const Case cases[] = {
      {"ERR_ASR_009", true, "[runtime] task failed: ERR_ASR_009 network down"},
      {"ERR_ASR_002", false, "[runtime] no-speech/mic, silent idle: ERR_ASR_002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    RuntimeBench bench;
    bench.state().handlers = default_runtime_handlers();
    bench.start();
    bench.state().coordinator.create_task(PressType::Short, testing::kBenchTarget);
    // The failure carries the trace of the task just created, so it counts as current and is not
    // dropped.
    bench.handle(worker::Failed{bench.trace(), c.code, "network down"});
    EXPECT_TRUE(bench.lines.contains(c.line));
    EXPECT_EQ(bench.app->of("error_notice").size(), c.notice ? 1U : 0U);
    EXPECT_EQ(bench.task(), nullptr);
  }
}

// Random keys, role captures, stale and current timers, worker results and time: after every
// handler at most one task exists, the shared flag agrees with it, and no kept timer or recording
// outlives its task.
TEST(RunLoop, PropertyRandomSequencesKeepTheInvariants) {
  constexpr int kSeeds = 3;
  constexpr int kStepsPerSeed = 60;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    // The generator is seeded with 1 to 3 and nothing else, so a failing sequence can be run
    // again; the scoped trace names the seed and the messages name the step.
    std::mt19937 rng(static_cast<unsigned>(seed));
    RuntimeBench bench;
    bench.prefs->prefs.mute_during_recording_enabled = true;
    bench.start();
    // Matches no task, so commands drawn before the first recording carry a trace the loop has
    // never seen.
    std::string last_trace = "trace-none";
    for (int i = 0; i < kStepsPerSeed; ++i) {
      // While no task exists the command gets the trace of the last one seen, like a timer or
      // worker result that arrives after its task has ended.
      const std::string trace =
          std::uniform_int_distribution<int>(0, 1)(rng) == 0 && bench.task() ? bench.trace() : last_trace;
      switch (std::uniform_int_distribution<int>(0, 15)(rng)) {
        case 0:
          bench.handle(user::MainKeyDown{});
          break;
        case 1:
          bench.handle(user::MainKeyUp{});
          break;
        case 2:
          bench.handle(user::ThirdKeyDown{});
          break;
        case 3:
          bench.handle(user::ThirdKeyUp{});
          break;
        case 4:
          // The step number picks the role, which relies on 0 to 2 being valid values of the
          // enumeration.
          bench.handle(user::RoleCaptureStart{static_cast<CaptureRole>(i % 3)});
          break;
        case 5:
          bench.handle(user::RoleCaptureStop{});
          break;
        case 6:
          bench.handle(user::RoleCaptureCancel{});
          break;
        case 7:
          bench.handle(internal::StartHoldThresholdElapsed{trace});
          break;
        case 8:
          bench.handle(internal::ThirdKeyHoldThresholdElapsed{trace});
          break;
        case 9:
          bench.handle(internal::RecordingTimeout{trace});
          break;
        case 10:
          bench.handle(internal::EnableAudioDuckingDeferred{trace});
          break;
        case 11:
          // Odd steps deliver real text and even ones a single blank, so transcripts with and
          // without content both occur.
          bench.handle(worker::AsrFinal{trace, {i % 2 ? "好的" : " ", "mock", {}, {}, {}}, {}, {}});
          break;
        case 12:
          bench.handle(worker::Failed{trace, "ERR_ASR_009", "down"});
          break;
        case 13:
          bench.handle(worker::ShortOrganized{trace, "x", {}, {}, {}});
          break;
        case 14:
          bench.handle(user::UndoKeyPressed{});
          break;
        default:
          // The range lies on both sides of the 500 ms hold thresholds. Even 60 steps of 700 ms
          // add up to only 42 s, far from the 600 s recording limit, so a recording timeout comes
          // solely from the command above.
          bench.advance(std::chrono::milliseconds{std::uniform_int_distribution<int>(50, 700)(rng)});
          break;
      }
      if (bench.task()) last_trace = bench.trace();
      RuntimeState& s = bench.state();
      const ActiveTask* task = s.coordinator.task();
      // The flag value is derived from the coordinator: no task gives NoTask, a task in Recording
      // gives Recording, and a task in another state gives Busy.
      const CaptureState expected = !task                                   ? CaptureState::NoTask
                                    : task->state() == TaskState::Recording ? CaptureState::Recording
                                                                            : CaptureState::Busy;
      // Fatal, because once flag and task disagree the later steps would only repeat the same
      // fault.
      ASSERT_EQ(bench.flag.load(), expected) << "step " << i;
      if (!task) {
        EXPECT_FALSE(s.start_hold_timer.has_value()) << "step " << i;
        EXPECT_FALSE(s.third_key_hold_timer.has_value()) << "step " << i;
        EXPECT_FALSE(s.recording_timeout_timer.has_value()) << "step " << i;
        EXPECT_FALSE(s.recording.has_value()) << "step " << i;
      } else if (task->state() != TaskState::Recording) {
        // A task that has left Recording may live on, but its recording and the timeout guarding
        // it must be gone, or a late timeout could stop something that has already stopped.
        EXPECT_FALSE(s.recording_timeout_timer.has_value()) << "step " << i;
        EXPECT_FALSE(s.recording.has_value()) << "step " << i;
      }
    }
  }
}

// The watcher's edits mark the window's insertions, snapshots are kept, and a send takes the
// edited insertions of its window only.
TEST(RunLoop, DefaultAutoDictionaryHandlersDriveTheInsertionTracker) {
  RuntimeBench bench;
  bench.state().handlers = default_runtime_handlers();
  bench.start();
  const FocusSnapshot editor{"code.exe", "C:\\Apps\\Code.exe", "notes.md - Code"};
  const FocusSnapshot other{"notes.exe", "C:\\Apps\\Notes.exe", "Draft"};
  core::InsertionTracker& tracker = bench.state().insertion_tracker;
  // Two windows get one insertion each, so the edit and the sends below can be seen to touch only
  // the window they name.
  tracker.record_inserted_text_for_learning("t1", editor, "hello", std::nullopt, std::nullopt);
  tracker.record_inserted_text_for_learning("t2", other, "world", std::nullopt, std::nullopt);

  bench.handle(user::AutoDictEditMutation{EditKeyKind::Delete, editor});
  bench.handle(internal::AutoDictCacheSnapshot{editor, "hello there"});
  EXPECT_EQ(tracker.fresh_context_snapshot(editor)->text, "hello there");
  // This window is sent first and without an edit: its insertion stays, which also shows that the
  // Delete in the editor did not mark it.
  bench.handle(user::AutoDictSendIntent{false, other});
  EXPECT_EQ(tracker.insertion_count(other), 1U) << "unedited: stays";
  bench.handle(user::AutoDictSendIntent{false, editor});
  EXPECT_EQ(tracker.insertion_count(editor), 0U) << "edited: taken by the send";
  // The window left is the unedited one; the editor's entry disappeared along with its only
  // insertion.
  EXPECT_EQ(tracker.window_count(), 1U);
}

}  // namespace
}  // namespace voxella::app::runtime
