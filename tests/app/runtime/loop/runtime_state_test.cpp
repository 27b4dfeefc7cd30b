/*
 * Tests the functions that act on a RuntimeState: building it, ending or failing tasks, adopting
 * late storage, and handling ducking, context caches, timers and recent results. The fixture owns
 * the fakes and passes the same shared pointers into the state through deps(), so a test acts on
 * the state and reads the effect from the fakes. Tasks are made through the state's coordinator,
 * often by record(). Work the runtime hands to the blocking pool waits in the fixture's job queue
 * until jobs.run(), so a check before that call sees what happened at once and a check after it
 * sees the deferred part.
 */
#include "app/runtime/loop/runtime_state.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>

#include "app/runtime/loop/runtime_adapters.h"
#include "app/runtime/loop/runtime_events.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/time.h"
#include "support/runtime_fakes.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

namespace fake = voxella::app::runtime::testing;

// The window title is chosen to look private: it has to disappear from the stored record when
// saving history texts is off, and to survive when it is on.
const FocusSnapshot kTarget{"chat.exe", "C:\\chat.exe", "Secret chat"};

// A desktop whose clipboard sequence number the test sets.
class FakeDesktopContext final : public DesktopContext {
 public:
  core::ContextBaseline snapshot_clipboard_baseline(std::string trace_id) override {
    // The sequence is read at the moment of the call, so a test that changes it between two calls
    // gets two different baselines. The last value is fixed at 1000 so that a whole baseline can
    // be compared with ==.
    return core::ContextBaseline{std::move(trace_id), sequence, 1000};
  }
  std::uint32_t clipboard_sequence() override { return sequence; }
  // Both captures report nothing, so no result in these tests depends on real clipboard or
  // selection contents.
  std::optional<core::ClipboardContext> capture_clipboard_context() override { return std::nullopt; }
  std::optional<std::string> capture_selection_via_copy(const FocusSnapshot&) override { return std::nullopt; }
  std::uint32_t sequence = 0;
};

// GoogleTest builds a new fixture for each test, so nothing recorded by the fakes carries over
// from one test to the next. Within a test, states built one after another do share them.
struct RuntimeStateFixture : ::testing::Test {
  std::shared_ptr<fake::FakeEmitter> app = std::make_shared<fake::FakeEmitter>();
  std::shared_ptr<fake::FakeTelemetry> telemetry = std::make_shared<fake::FakeTelemetry>();
  std::shared_ptr<fake::FakePreferences> prefs = std::make_shared<fake::FakePreferences>();
  std::shared_ptr<fake::FakeHistory> history = std::make_shared<fake::FakeHistory>();
  SharedAppStatus status = default_app_status();
  // The slot is shared with the state: a test puts a handle in here and the runtime functions find
  // it there. Since lock() can report a poisoned mutex, the handle is reached with two stars, one
  // for the lock result and one for the guard.
  DuckingSlot ducking = std::make_shared<base::Mutex<std::unique_ptr<AudioDuckingHandle>>>();
  std::shared_ptr<ResultCenter> results = std::make_shared<ResultCenter>();
  CaptureStateFlag flag;
  fake::QueuedJobs jobs;
  // The transparent comparator lets the lookup in deps() search by string_view without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> env_values;
  // Overwritten by each deps() call, so it refers to the channel of the latest one.
  std::optional<RuntimeSender> outside_sender;
  std::shared_ptr<FakeDesktopContext> desktop = std::make_shared<FakeDesktopContext>();

  // Each call opens a new channel but passes on the same fakes. The environment lookup captures
  // this and reads env_values when it is asked, so a test has to fill or clear the map before it
  // builds the state whose settings it wants to steer.
  RuntimeDeps deps() {
    auto [sender, receiver] = make_runtime_channel();
    // Copied here because the sender itself is moved into the result below.
    outside_sender = sender;
    // The initialisers are positional and must keep the order of the members of RuntimeDeps. The
    // task list for help_me_do is not set here; a test that wants to share one assigns it to the
    // returned value.
    return RuntimeDeps{
        std::move(receiver),
        std::move(sender),
        telemetry,
        app,
        status,
        prefs,
        std::make_shared<PostInsertActionWindow>(prefs, [](const auto&, const auto&) { return true; }),
        results,
        ducking,
        flag,
        [](std::string_view t) { return std::string(t); },
        jobs.spawner(),
        [this](std::string_view name) -> std::optional<std::string> {
          if (auto it = env_values.find(name); it != env_values.end()) return it->second;
          return std::nullopt;
        },
        {},  // no timers in these tests
        std::make_shared<fake::FakeAudio>(),
        desktop,
    };
  }

  // A finished task's record with texts, as the coordinator makes it.
  TaskRecord record(RuntimeState& state, std::string_view outcome, TaskOutcome status_kind = TaskOutcome::Success) {
    // The coordinator refuses a second task while it holds one, so this needs a state without an
    // active task.
    ActiveTask* t = state.coordinator.create_task(PressType::Long, kTarget);
    t->raw_text = "原文";
    t->final_text = "终稿";
    // The duration has to be stamped before the snapshot, which copies the task as it is at that
    // moment.
    t->stamp_duration();
    // The snapshot must come before the removal: without a task it returns an empty optional, and
    // the dereference here would be invalid.
    auto r = *state.coordinator.snapshot_task(outcome, status_kind);
    // Leaves the coordinator empty, so the caller can finalize the record as the runtime does
    // after a task, and can call record() again on the same state.
    state.coordinator.remove_task();
    return r;
  }
};

TEST_F(RuntimeStateFixture, BothConstructionPaths) {
  // The spaces around the value are deliberate: the setting still has to count as on.
  env_values["BYPASS_REWRITE_ULTRA_SHORT"] = " yes ";
  // The flag is reset to "no task" whatever the shell left in it.
  {
    // The scope ends with the task still active. Destroying this coordinator does not reset the
    // flag, which is how the stale Recording value checked below comes about.
    TaskCoordinator scratch(flag);
    scratch.create_task(PressType::Short, kTarget);
  }
  ASSERT_EQ(flag.load(), CaptureState::Recording);

  // Without a history the state is still complete: it makes its own credential lock, which is why
  // that pointer is checked for being set and not for a particular value.
  auto degraded = new_runtime_state(deps());
  EXPECT_EQ(flag.load(), CaptureState::NoTask);
  EXPECT_EQ(degraded->history, nullptr);
  ASSERT_NE(degraded->credential_access, nullptr);
  EXPECT_TRUE(degraded->bypass_ultra_short);
  EXPECT_EQ(degraded->coordinator.task(), nullptr);
  EXPECT_FALSE(degraded->waiting_insert.pending);

  // The state's own sender keeps the channel open after every outside sender is gone.
  outside_sender.reset();
  EXPECT_TRUE(degraded->command_sender.try_send(user::ResumeInsert{}).sent());
  EXPECT_TRUE(degraded->command_receiver.try_recv().has_value());

  // Emptied before the second build, so that the bypass setting checked at the end reflects a
  // missing variable and not the value from above.
  env_values.clear();
  auto lock = std::make_shared<base::AsyncMutex>();
  auto normal = build_runtime_state(deps(), history, lock);
  // These compare pointers: the state has to hold the very objects it was given, not equal ones,
  // because other holders lock and use the same ones.
  EXPECT_EQ(normal->history, history);
  EXPECT_EQ(normal->credential_access, lock);
  EXPECT_FALSE(normal->bypass_ultra_short);
}

// The runtime and the commands must see one task list; a state built without one gets its own,
// whose events reach the pages through the state's emitter.
TEST_F(RuntimeStateFixture, HelpMeDoTaskListIsSharedOrOwned) {
  auto shared = std::make_shared<core::HelpMeDoTaskManager>(std::make_shared<SharedEmitterSink>(app));
  // Kept in a named variable because the list has to be set before the dependencies are moved into
  // the state.
  RuntimeDeps with_list = deps();
  with_list.help_me_do_tasks = shared;
  EXPECT_EQ(new_runtime_state(std::move(with_list))->help_me_do_tasks, shared);

  auto own = new_runtime_state(deps());
  ASSERT_NE(own->help_me_do_tasks, nullptr);
  const std::string id = own->help_me_do_tasks
                             ->create_help_me_do_task("trace-1", core::AgentTaskKind::Text, "x",
                                                      core::ContextSource::None, std::nullopt, std::nullopt)
                             .task.task_id;
  // Reporting a result for the new id makes the state's own list emit through the fixture's
  // emitter, which proves that the two are connected.
  ASSERT_TRUE(core::report_help_me_do_agent_result_inner(*own->help_me_do_tasks, {.task_id = id, .status = "aborted"}));
  const auto upserts = app->of(kHelpMeDoTaskUpsertEvent);
  // One event in total means that creating the task announced nothing and the report announced it
  // once. The reported status "aborted" reaches the pages as "cancelled".
  ASSERT_EQ(upserts.size(), 1U);
  EXPECT_EQ(upserts[0].window, "") << "a broadcast";
  EXPECT_NE(upserts[0].payload.find(R"("status":"cancelled")"), std::string::npos) << upserts[0].payload;
}

TEST_F(RuntimeStateFixture, FinalizeWithoutHistoryTextsStripsThemButKeepsStatus) {
  auto state = build_runtime_state(deps(), history, std::make_shared<base::AsyncMutex>());
  // Changed after the state was built: the setting is read when a task is finalized, so a user's
  // change applies without a restart.
  prefs->prefs.save_history_text_enabled = false;
  const TaskRecord r = record(*state, "success");
  finalize_task(*state, r);

  // The empty first field is the window name, which stands for a broadcast to all windows. The
  // task is already removed from the coordinator, so the idle event takes its trace id from the
  // record.
  EXPECT_EQ(app->of("task_state_changed"), (std::vector<fake::Emitted>{{"", "task_state_changed",
                                                                        R"({"state":"idle","trace_id":")" + r.trace_id +
                                                                            R"(","domain":null,"press_type":null})"}}));
  // read() returns a result around a guard, hence the two stars. The status is copied, so the lock
  // is released at the end of this statement.
  const AppStatus s = **status->read();
  EXPECT_EQ(s.current_state, "idle");
  EXPECT_EQ(s.last_task_trace_id, r.trace_id);
  EXPECT_EQ(s.last_task_result, "success");
  EXPECT_EQ(s.last_task_press_type, "long");
  EXPECT_EQ(s.last_task_duration_ms, r.duration_ms);

  EXPECT_TRUE(telemetry->archived.empty()) << "the history job is started, not awaited";
  jobs.run();
  ASSERT_EQ(telemetry->archived.size(), 1U);
  const TaskRecord& saved = telemetry->archived[0];
  EXPECT_FALSE(saved.raw_asr);
  EXPECT_FALSE(saved.final_text);
  EXPECT_EQ(saved.window_title, "");
  EXPECT_EQ(saved.output_chars, 2U) << "the count survives the texts";
  // Only the texts and the window title are stripped; which program received the text is still
  // recorded.
  EXPECT_EQ(saved.app_executable, kTarget.app_executable);
  EXPECT_EQ(telemetry->archived_with_history, std::vector<bool>{true});
  // 86400 seconds are 24 hours, the retention in force here because this test leaves the fake
  // preferences' value alone.
  EXPECT_EQ(history->cleanups, std::vector<std::int64_t>{86400});
}

TEST_F(RuntimeStateFixture, FinalizeStateAndCleanupByRetention) {
  struct Case {
    std::string outcome;
    HistoryTextRetention retention;
    bool with_history;
    std::string state;
    std::vector<std::int64_t> cleanups;
  };
  // Retention becomes an age in seconds: Hour1 gives 3600 and Days7 gives 7 * 86400 = 604800.
  // Manual asks for no cleanup, and neither does a state without history, whatever the retention.
  // Of these outcomes only waiting_insert leaves the status in a state other than idle.
  const Case cases[] = {
      {"waiting_insert", HistoryTextRetention::Hour1, true, "waiting_insert", {3600}},
      {"long_text_to_result_card", HistoryTextRetention::Days7, true, "idle", {604800}},
      {"success", HistoryTextRetention::Manual, true, "idle", {}},
      {"success", HistoryTextRetention::Hours24, false, "idle", {}},
  };
  for (const auto& c : cases) {
    // The fakes outlive each round, so these lists are cleared to show this case alone. The
    // archived records are not cleared, which is why the checks below look at back().
    history->cleanups.clear();
    telemetry->archived_with_history.clear();
    prefs->prefs.history_text_retention = c.retention;
    prefs->prefs.save_history_text_enabled = true;
    // Each case gets a new state, with or without history, over the same fakes and the same shared
    // status.
    auto state = c.with_history ? build_runtime_state(deps(), history, std::make_shared<base::AsyncMutex>())
                                : new_runtime_state(deps());
    const TaskRecord r = record(*state, c.outcome);
    finalize_task(*state, r);
    jobs.run();
    EXPECT_EQ(status->read().value()->current_state, c.state) << c.outcome;
    EXPECT_EQ(history->cleanups, c.cleanups) << c.outcome;
    EXPECT_EQ(telemetry->archived_with_history, std::vector<bool>{c.with_history}) << c.outcome;
    EXPECT_EQ(telemetry->archived.back().final_text, "终稿") << "texts kept when saving is on";
    EXPECT_EQ(telemetry->archived.back().window_title, kTarget.window_title);
  }
}

// After a degraded start: the history the recovery hands over joins the state once, and start-up's
// storage notice goes out once, after the first finished task's idle state.
TEST_F(RuntimeStateFixture, LateStorageJoinsTheStateAndTheStartupNoticeFollowsTheFirstTask) {
  auto state = new_runtime_state(deps());
  state->pending_storage_notice = StorageNotice{"ERR_STO_002", "本地数据库文件无法读取: /data/app.db"};
  // The hand-over slot is still empty, so this call has to leave the state as it was. The runtime
  // can therefore ask again at any time.
  adopt_late_storage(*state);
  EXPECT_EQ(state->history, nullptr) << "nothing handed over yet";

  finalize_task(*state, record(*state, "success"));
  // Taken before the jobs run, so the order checked below is the order in which finalize_task
  // itself emits: the idle state first, then the notice.
  const std::vector<fake::Emitted> sent = app->all();
  jobs.run();
  // The archive call is made even without a history; the flag tells it that there is no row to
  // write.
  EXPECT_EQ(telemetry->archived_with_history, std::vector<bool>{false});
  ASSERT_GE(sent.size(), 2U);
  EXPECT_EQ(sent[sent.size() - 2].event, "task_state_changed");
  EXPECT_EQ(sent.back(), (fake::Emitted{"", "error_notice",
                                        R"({"code":"ERR_STO_002","message":"本地数据库文件无法读取: /data/app.db"})"}));

  *state->late_storage->lock_ignoring_poison() = LateStorage{history, nullptr};
  adopt_late_storage(*state);
  EXPECT_EQ(state->history, history);
  EXPECT_FALSE(state->late_storage->lock_ignoring_poison()->has_value()) << "taken, not copied";

  // The second task shows both halves: its record is archived with the adopted history, and the
  // notice, already used up by the first task, is not sent again.
  finalize_task(*state, record(*state, "success"));
  jobs.run();
  EXPECT_EQ(telemetry->archived_with_history, (std::vector<bool>{false, true})) << "the next task's row is written";
  EXPECT_EQ(app->of("error_notice").size(), 1U) << "the notice is sent once";
}

// Free memory goes back to the system once per task, off the loop's thread, when the loop is left
// without a task; not while one runs, nor after commands that found no task.
TEST_F(RuntimeStateFixture, FreeMemoryIsReleasedWhenATaskHasEndedAndNoneFollowed) {
  auto state = new_runtime_state(deps());
  int released = 0;
  state->release_free_memory = [&] { ++released; };
  // had_task says whether a task existed before the command was handled; task_after says what the
  // coordinator holds once it is done. Only the step from true to false may release memory.
  struct Step {
    const char* what;
    bool had_task;
    bool task_after;
    int released;
  };
  // The steps run in order on one state, so each starts from what the previous one left: the task
  // made in the second step is still there in the third and is removed in the fourth.
  for (const Step step : {Step{"a command with no task", false, false, 0}, Step{"a task starts", false, true, 0},
                          Step{"a command during the task", true, true, 0}, Step{"the task ends", true, false, 1}}) {
    // Brings the coordinator to the row's state. The check for a present task matters because
    // create_task refuses while one is active.
    if (step.task_after && !state->coordinator.task()) state->coordinator.create_task(PressType::Short, kTarget);
    if (!step.task_after && state->coordinator.task()) state->coordinator.remove_task();
    release_memory_when_idle(*state, step.had_task);
    EXPECT_EQ(released, 0) << step.what << ": only on the blocking pool";
    jobs.run();
    EXPECT_EQ(released, step.released) << step.what;
    // Reset so that each row's number counts its own releases and not the sum so far.
    released = 0;
  }
}

TEST_F(RuntimeStateFixture, FailTaskNotifiesLogsAndRecords) {
  auto state = build_runtime_state(deps(), history, std::make_shared<base::AsyncMutex>());
  // The fake handle counts its restores in this variable, so the count can still be read after the
  // slot has given the handle up.
  int restores = 0;
  **ducking->lock() = std::make_unique<fake::FakeDucking>(restores);
  ActiveTask* t = state->coordinator.create_task(PressType::Short, kTarget);
  // Copied before the task is failed: the pointer must not be used once the coordinator has let
  // the task go.
  const std::string trace = t->trace_id, task = t->task_id;
  auto r = state->coordinator.fail_active_task("ERR_INJ_002");
  ASSERT_TRUE(r);

  fail_task(*state, "ERR_INJ_002", "剪贴板写入失败", *r);
  // Checked before any job runs: the user's other audio has to come back at once, not when the
  // telemetry is written.
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(app->of("error_notice"),
            (std::vector<fake::Emitted>{{"", "error_notice", R"({"code":"ERR_INJ_002","message":"剪贴板写入失败"})"}}));
  const AppStatus s = **status->read();
  // The status holds the code and the message joined by a colon, while the task result below holds
  // only the code after "failed:".
  EXPECT_EQ(s.last_error, "ERR_INJ_002: 剪贴板写入失败");
  EXPECT_EQ(s.last_task_result, "failed:ERR_INJ_002");
  EXPECT_EQ(s.current_state, "idle");
  jobs.run();
  ASSERT_EQ(telemetry->errors.size(), 1U);
  EXPECT_EQ(telemetry->errors[0].trace_id, trace);
  EXPECT_EQ(telemetry->errors[0].task_id, task);
  EXPECT_EQ(telemetry->errors[0].stage, "runtime");
  EXPECT_EQ(telemetry->errors[0].error_code, "ERR_INJ_002");
  EXPECT_EQ(telemetry->archived.size(), 1U);
}

TEST_F(RuntimeStateFixture, EndTaskSilentlyWithoutRecord) {
  auto state = build_runtime_state(deps(), history, std::make_shared<base::AsyncMutex>());
  // Puts the status into recording first, so that the idle state checked below can only come from
  // the call under test.
  set_status_recording(status, "trace-1");
  end_task_silently(*state, "ERR_AUD_002", "音频线程通信失败", std::nullopt);
  EXPECT_TRUE(app->of("error_notice").empty());
  // Without a record there is no trace id to name, so the event carries an empty string, while the
  // telemetry error below leaves its ids unset.
  EXPECT_EQ(app->of("task_state_changed"),
            (std::vector<fake::Emitted>{
                {"", "task_state_changed", R"({"state":"idle","trace_id":"","domain":null,"press_type":null})"}}));
  const AppStatus s = **status->read();
  EXPECT_EQ(s.current_state, "idle");
  // Silent refers to the user: no notice and no last error. The error is still logged to telemetry
  // with its code and message.
  EXPECT_FALSE(s.last_error);
  jobs.run();
  ASSERT_EQ(telemetry->errors.size(), 1U);
  EXPECT_FALSE(telemetry->errors[0].trace_id);
  EXPECT_FALSE(telemetry->errors[0].task_id);
  EXPECT_EQ(telemetry->errors[0].message, "音频线程通信失败");
  EXPECT_TRUE(telemetry->archived.empty()) << "no history row, no timing trace";
}

TEST_F(RuntimeStateFixture, StopAudioDuckingRestoresOnce) {
  auto state = new_runtime_state(deps());
  int restores = 0;
  **ducking->lock() = std::make_unique<fake::FakeDucking>(restores);
  // Capturing starts after the state is built, because the check below compares the complete list
  // of lines and start-up must not add to it.
  base::CapturedLines lines;
  stop_audio_ducking(*state);
  // Several paths may end the same task, so a second call has to find nothing to do: no second
  // restore and no second log line.
  stop_audio_ducking(*state);
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[runtime] audio ducking stopped"});
}

TEST_F(RuntimeStateFixture, StopAudioDuckingSkipsPoisonedSlot) {
  auto state = new_runtime_state(deps());
  int restores = 0;
  **ducking->lock() = std::make_unique<fake::FakeDucking>(restores);
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the mutex as
    // poisoned for every later lock().
    auto guard = ducking->lock();
    throw std::runtime_error("failure inside the lock");
  } catch (const std::runtime_error&) {
  }
  base::CapturedLines lines;
  stop_audio_ducking(*state);
  EXPECT_EQ(restores, 0);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[runtime] audio_ducking_handle lock poisoned: " +
                                                    std::string(base::kPoisonedLockText) + " - skip stop"});
  // lock_ignoring_poison() is the one way to look into the slot now, since a plain lock() reports
  // the poisoning.
  EXPECT_NE(*ducking->lock_ignoring_poison(), nullptr) << "the slot is left alone";
}

TEST_F(RuntimeStateFixture, ContextBaselineIsReplacedByANewRecordingAndTakenOnce) {
  auto state = new_runtime_state(deps());
  // Before any recording has stored a baseline, taking one yields an empty optional and not a
  // default value.
  EXPECT_FALSE(take_context_baseline(*state));
  desktop->sequence = 7;
  store_context_baseline(*state, "trace-1");
  desktop->sequence = 9;
  store_context_baseline(*state, "trace-2");
  // The second store replaced the first, so the result has the trace and sequence of the later
  // recording, 9 and not 7. Taking it also empties the state, so a baseline cannot be applied to
  // two tasks.
  EXPECT_EQ(take_context_baseline(*state), (core::ContextBaseline{"trace-2", 9, 1000}));
  EXPECT_FALSE(state->context_baseline);
  EXPECT_FALSE(take_context_baseline(*state));
}

TEST_F(RuntimeStateFixture, InjectContextCacheIsSkippedWhenItsLockIsPoisoned) {
  // Time stands still, so no entry can age between the store and the lookup.
  base::FrozenClock clock;
  auto state = new_runtime_state(deps());
  EXPECT_FALSE(lookup_inject_context(*state, kTarget));
  remember_inject_context(*state, kTarget, "第一句。");
  EXPECT_EQ(lookup_inject_context(*state, kTarget), "第一句。");
  // The lookup copies the tail out: a later store does not change what the caller holds.
  const auto held = lookup_inject_context(*state, kTarget);
  remember_inject_context(*state, kTarget, "第二句。");
  EXPECT_EQ(held, "第一句。");

  try {
    auto guard = state->inject_context->lock();
    throw std::runtime_error("failure inside the lock");
  } catch (const std::runtime_error&) {
  }
  // With a poisoned lock the lookup behaves as if nothing were cached and the store does nothing;
  // neither throws, so a task goes on without the context.
  EXPECT_FALSE(lookup_inject_context(*state, kTarget));
  remember_inject_context(*state, kTarget, "第三句。");
  // Reads the cache directly, past the poisoned lock. The second sentence is still there, which
  // proves that the third store was skipped and not merely hidden by the failing lookup.
  EXPECT_EQ(core::lookup_inject_context(*state->inject_context->lock_ignoring_poison(), kTarget.app_name,
                                        kTarget.window_title),
            "第二句。");
}

TEST_F(RuntimeStateFixture, AbortTaskTimersStopsTimersAndClearsCandidate) {
  base::FrozenClock clock;  // the timers would otherwise fire on their own
  // Declared before the state, so it is destroyed after it: the timer handles held by the state
  // never outlive the runtime that runs them.
  base::Runtime runtime(1, 1);
  auto state = new_runtime_state(deps());
  // A timer task that reports being aborted.
  auto timer = [](std::shared_ptr<std::promise<void>> aborted) -> boost::asio::awaitable<void> {
    // Aborting makes the pending sleep throw operation_aborted here. The promise records that and
    // the exception goes on, so the task still ends as aborted. The promise is a parameter because
    // the coroutine frame keeps its parameters, whereas captures would live in the lambda object.
    try {
      co_await base::sleep_for(std::chrono::seconds{600});
    } catch (const boost::system::system_error&) {
      aborted->set_value();
      throw;
    }
  };
  std::vector<std::future<void>> aborted;
  // Goes through pointers to the three slots, so each is filled in the same way and each gets its
  // own future.
  for (auto* slot : {&state->start_hold_timer, &state->third_key_hold_timer, &state->recording_timeout_timer}) {
    auto p = std::make_shared<std::promise<void>>();
    aborted.push_back(p->get_future());
    slot->emplace(runtime.spawn(timer(p)));
  }
  state->translation_candidate_trace = "trace-1";
  state->translation_candidate_confirmed = true;
  state->main_key_up_consumed = true;

  abort_task_timers(*state);
  abort_task_timers(*state);  // safe with nothing running

  // The abort is carried out on the runtime's thread, so the test waits for each timer; ten
  // seconds is only an upper bound.
  for (auto& f : aborted) EXPECT_EQ(f.wait_for(std::chrono::seconds{10}), std::future_status::ready);
  EXPECT_FALSE(state->start_hold_timer || state->third_key_hold_timer || state->recording_timeout_timer);
  EXPECT_FALSE(state->translation_candidate_trace);
  EXPECT_FALSE(state->translation_candidate_confirmed);
  EXPECT_FALSE(state->main_key_up_consumed);
}

TEST_F(RuntimeStateFixture, SaveRecentTextResultAnnouncesSummary) {
  // The fixed wall time comes back as created_at in the event, in milliseconds.
  base::FrozenWallClock wall(base::WallTime{std::chrono::milliseconds{1767225600000}});
  auto state = new_runtime_state(deps());
  base::CapturedLines lines;
  save_recent_text_result(*state, "hmd-task-1", "trace-1", "翻译这段", " 答案 ", "model-a", "agent_card");
  auto stored = results->entries();
  ASSERT_EQ(stored.size(), 1U);
  // The id is generated when the result is stored, so it is read back from there to build the
  // expected log line and event.
  const std::string id = stored[0].result_id;
  // The spaces around the answer are trimmed before it is measured: two characters remain, counted
  // as characters and not as their six bytes.
  EXPECT_TRUE(lines.contains("[runtime] 最近文本结果已保存: id=" + id + ", trace=trace-1, text_len=2"));
  EXPECT_EQ(app->of("recent_text_result_added"),
            (std::vector<fake::Emitted>{
                {"", "recent_text_result_added",
                 R"({"result":{"result_id":")" + id +
                     R"(","task_id":"hmd-task-1","trace_id":"trace-1","title":"结果已生成","has_text":true,)"
                     R"("text_chars":2,"text_preview":"答案","provider":"model-a","source_label":"agent_card",)"
                     R"("created_at":1767225600000}})"}}));

  // A blank text is neither stored nor announced; a refused emit keeps the record.
  save_recent_text_result(*state, std::nullopt, "trace-2", "", "  ", std::nullopt, std::nullopt);
  EXPECT_EQ(results->entries().size(), 1U);
  // From here on the emitter refuses each event. The result is stored all the same, so the count
  // goes from 1 to 2 and the failure appears only in the log.
  app->refusal = "no window";
  save_recent_text_result(*state, std::nullopt, "trace-3", "", "x", std::nullopt, std::nullopt);
  EXPECT_EQ(results->entries().size(), 2U);
  EXPECT_TRUE(lines.contains("[runtime] emit event failed: event=recent_text_result_added, err=no window"));
}

}  // namespace
}  // namespace voxella::app::runtime
