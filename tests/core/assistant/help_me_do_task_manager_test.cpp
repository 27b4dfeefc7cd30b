/*
 * Exercises the in-memory list of help-me-do tasks: creation, outcomes, pruning, counters, the
 * JSON view and the events sent to the window. The fixture freezes the wall clock at a known
 * start, so timestamps can be compared exactly, and gives the manager a sink that records
 * broadcasts. Creating, completing and failing a task through the manager emit nothing; the _inner
 * functions change the list and then broadcast the result. Besides the list, the manager holds a
 * set of takeover acknowledgements: an outcome that changes a task clears its entry, while
 * pruning, removing and clearing tasks leave the set alone. States that no operation gives are
 * written through a peer that edits a task under the manager's lock.
 */
#include "core/assistant/help_me_do_task_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/writer.h"
#include "base/time.h"

// The fixtures name only the fields that matter; the rest are value-initialised on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace voxella::core {

// Reaches the list directly for states no operation produces (pinned, queued) and for times the
// frozen clock would make awkward.
struct HelpMeDoTaskManagerTestPeer {
  // Applies the change to the first task with this id while the locked list is held, so the
  // callback should touch only the task it is given and not call the manager.
  template <class F>
  static void edit(HelpMeDoTaskManager& manager, std::string_view task_id, F&& change) {
    auto tasks = manager.lock_tasks();
    for (HelpMeDoTask& t : *tasks) {
      if (t.task_id == task_id) {
        change(t);
        return;
      }
    }
    // An unknown id is reported as a failure instead of passing silently. FAIL returns from this
    // function only; the calling test carries on.
    FAIL() << "no task " << task_id;
  }
};

namespace VOXELLA_FILE_LOCAL {

using std::chrono::milliseconds;
using Peer = HelpMeDoTaskManagerTestPeer;
using Status = AgentTaskStatus;

// The same instant as kStartMs below, once as a clock value and once as the number stored in
// tasks. The two must be changed together.
const base::WallTime kStart{milliseconds{1767225600000}};  // 2026-01-01T00:00:00Z
constexpr std::int64_t kStartMs = 1767225600000;

struct Event {
  std::string name;
  std::string payload;
};

// Stands in for the window and keeps what was broadcast, in order. The mutex is there because the
// thread test broadcasts from several threads at once.
class RecordingSink final : public storage::EventSink {
 public:
  base::Result<void> broadcast(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal check, so an event that is answered with an error still shows up
    // in events().
    events_.push_back({std::string(event), std::string(payload_json)});
    if (refuse_) return base::Err("window gone");
    return base::Ok();
  }
  // Returns a copy made under the lock, which a test can walk while other threads go on appending.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void refuse() { refuse_ = true; }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  bool refuse_ = false;
};

// Counts units rather than bytes: 25 times "😀" is 25 characters and 100 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The two parameters are the fields that steer the manager. The primary material decides whether
// an agent's answer is stored as text or as a length only, and a blank execution path is filled in
// on completion.
IntentDiagnostics diagnostics(std::string primary_material, std::string execution_path = "text_generate") {
  return IntentDiagnostics{.raw_transcript = " 帮我翻译 ",
                           .instruction = "帮我翻译",
                           .intent = "translate",
                           .confidence = "high",
                           .primary_material = std::move(primary_material),
                           .skill_hint = "translate",
                           .preferred_result = "text",
                           .router_version = "v1",
                           .route_chain = {"rule"},
                           .execution_path = std::move(execution_path),
                           .needs_card = true};
}

class TaskManagerTest : public ::testing::Test {
 protected:
  // Returns the new id and drops the list of pruned ids, so a test that goes past 20 tasks and
  // cares about pruning calls the manager directly.
  std::string create(std::string instruction = "帮我写一段话", std::optional<IntentDiagnostics> diag = std::nullopt) {
    return manager
        .create_help_me_do_task("trace-1", AgentTaskKind::Text, std::move(instruction), ContextSource::None,
                                std::nullopt, std::move(diag))
        .task.task_id;
  }
  // An unknown id records a failure and yields a default task, which lets the test run on without
  // dereferencing an empty optional.
  HelpMeDoTask get(std::string_view id) {
    auto task = manager.get_help_me_do_task(id);
    EXPECT_TRUE(task) << id;
    return task.value_or(HelpMeDoTask{});
  }
  // Writes the status and nothing else. Unlike the manager's own operations it leaves the update
  // time, the unread mark and the acknowledgement as they were.
  void set_status(std::string_view id, Status status) {
    Peer::edit(manager, id, [&](HelpMeDoTask& t) { t.status = status; });
  }
  std::vector<std::string> snapshot_ids() {
    std::vector<std::string> ids;
    for (const auto& t : manager.snapshot_help_me_do_tasks()) ids.push_back(t.task_id);
    return ids;
  }

  // Declared before the manager so that the clock is already frozen when the first task takes its
  // timestamps.
  base::FrozenWallClock wall{kStart};
  // The test keeps its own share of the sink to read the events afterwards; it precedes the
  // manager because the manager is built from it.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  HelpMeDoTaskManager manager{sink};
};

TEST_F(TaskManagerTest, CreateGivesARunningTaskTitledFromTheInstruction) {
  struct Case {
    std::string instruction;
    std::string title;
  };
  // Titles hold at most 24 characters. Text of exactly 24 stays whole, and a 25th character is
  // replaced by "…", which makes the title 25 long. An emoji counts as one although it takes 4
  // bytes, and an empty instruction gets a placeholder title.
  const std::string cjk24 = repeat("字", 24);
  const std::vector<Case> cases = {
      {cjk24, cjk24},
      {cjk24 + "尾", cjk24 + "…"},
      {repeat("字", 23) + "😀", repeat("字", 23) + "😀"},  // an emoji is one character
      {repeat("😀", 25), repeat("😀", 24) + "…"},
      {"a", "a"},
      {"", "（空指令）"},
  };
  for (const Case& c : cases) {
    auto created =
        manager.create_help_me_do_task("trace-9", AgentTaskKind::Search, c.instruction, ContextSource::ClipboardText,
                                       FocusSnapshot{"a.exe", "C:\\a.exe", "t"}, std::nullopt);
    EXPECT_EQ(created.task.title, c.title) << c.instruction;
    // The cut affects the title alone; the full instruction stays on the task.
    EXPECT_EQ(created.task.instruction, c.instruction);
  }

  auto created = manager.create_help_me_do_task("trace-9", AgentTaskKind::Search, "x", ContextSource::ClipboardText,
                                                FocusSnapshot{"a.exe", "C:\\a.exe", "t"}, diagnostics("asr_text"));
  const HelpMeDoTask& t = created.task;
  EXPECT_TRUE(std::regex_match(
      t.task_id, std::regex("hmd-task-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << t.task_id;
  EXPECT_EQ(t.trace_id, "trace-9");
  EXPECT_EQ(t.kind, AgentTaskKind::Search);
  EXPECT_EQ(t.status, Status::Running);
  EXPECT_EQ(t.source_kind, ContextSource::ClipboardText);
  EXPECT_EQ(t.progress_label, "思考中");
  // Both times equal the frozen start, since nothing has moved the clock in this test.
  EXPECT_EQ(t.created_at, kStartMs);
  EXPECT_EQ(t.updated_at, kStartMs);
  EXPECT_FALSE(t.unread);
  EXPECT_FALSE(t.pinned);
  EXPECT_EQ(t.target_focus->app_name, "a.exe");
  EXPECT_EQ(t.diagnostics->route_chain, std::vector<std::string>{"rule"});
  EXPECT_TRUE(created.pruned_task_ids.empty());
  EXPECT_TRUE(sink->events().empty()) << "creating emits nothing itself";
}

// The list aims at 20 tasks, and creating one more is what triggers pruning. Age is judged by
// created_at, not by position in the list.
TEST_F(TaskManagerTest, PruningDropsOnlyFinishedUnpinnedTasksOldestFirst) {
  // 20 finished tasks whose created_at runs backwards from list order: the oldest is the last.
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(create());
    Peer::edit(manager, ids.back(), [&](HelpMeDoTask& t) {
      // The last one made, ids[19], ends up 19 ms older than ids[0].
      t.created_at = kStartMs - i;
      t.status = Status::Succeeded;
    });
  }
  // Acknowledged before it is pruned, so that the check further down can show the entry outlasting
  // its task.
  manager.acknowledge_takeover(ids[19]);
  // This is the 21st task, one over the limit, so exactly one goes: ids[19], with the smallest
  // created_at.
  auto created = manager.create_help_me_do_task("trace-21", AgentTaskKind::Text, "x", ContextSource::None, std::nullopt,
                                                std::nullopt);
  EXPECT_EQ(created.pruned_task_ids, std::vector<std::string>{ids[19]});
  EXPECT_EQ(manager.help_me_do_task_counters().total, 20U);
  EXPECT_FALSE(manager.get_help_me_do_task(ids[19]));
  EXPECT_TRUE(manager.is_takeover_acknowledged(ids[19])) << "pruning leaves the ack set alone";
  EXPECT_EQ(created.task.trace_id, "trace-21");
}

// The limit gives way when nothing may be dropped. With 20 running tasks the 21st is simply added
// and the list stands at 21.
TEST_F(TaskManagerTest, PruningNeverDropsRunningOrPinnedTasks) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(create());
  EXPECT_TRUE(manager.create_help_me_do_task("t", AgentTaskKind::Text, "x", ContextSource::None, {}, {})
                  .pruned_task_ids.empty());
  EXPECT_EQ(manager.help_me_do_task_counters().total, 21U);

  // All 21 finished, one of them pinned; the 22nd removes the two oldest unpinned ones. Equal
  // created_at keeps list order, and the ids come back from the last list position to the first.
  for (const auto& t : manager.snapshot_help_me_do_tasks()) set_status(t.task_id, Status::Failed);
  Peer::edit(manager, ids[0], [](HelpMeDoTask& t) { t.pinned = true; });
  // The list would hold 22, two over the limit. ids[0] is skipped as pinned and the new task is
  // running, so ids[1] and ids[2] are the two to go.
  auto created = manager.create_help_me_do_task("t", AgentTaskKind::Text, "x", ContextSource::None, {}, {});
  EXPECT_EQ(created.pruned_task_ids, (std::vector<std::string>{ids[2], ids[1]}));
  EXPECT_EQ(manager.help_me_do_task_counters().total, 20U);
  EXPECT_TRUE(manager.get_help_me_do_task(ids[0])) << "pinned";
  EXPECT_TRUE(manager.get_help_me_do_task(created.task.task_id)) << "the new task is running";
}

// Attaching context is bookkeeping and not news for the user, so it must not move the task's time
// or mark it unread.
TEST_F(TaskManagerTest, AttachKeepsTheFirstFiveBlocksWithoutTouchingTimeOrUnread) {
  const std::string id = create();
  // Completing the task first sets its unread mark, so the comparison below would notice if
  // attaching cleared it. The 500 ms step does the same for the update time.
  manager.complete_help_me_do_task(id, "done", "agent", std::nullopt, 5);
  const HelpMeDoTask before = get(id);
  wall.advance(milliseconds{500});

  std::vector<ContextBlock> blocks;
  // Seven blocks are offered and the first five kept, sel-0 to sel-4. The surplus is dropped
  // without an error.
  for (int i = 0; i < 7; ++i) blocks.push_back({.id = fmt::format("sel-{}", i), .text = "t", .chars = 1});
  auto attached = manager.attach_help_me_do_context(id, blocks, "translate");
  ASSERT_TRUE(attached);
  ASSERT_EQ(attached->context_blocks.size(), 5U);
  EXPECT_EQ(attached->context_blocks.front().id, "sel-0");
  EXPECT_EQ(attached->context_blocks.back().id, "sel-4");
  EXPECT_EQ(attached->intent_hint, "translate");
  EXPECT_EQ(attached->updated_at, before.updated_at);
  EXPECT_EQ(attached->unread, before.unread);
  EXPECT_EQ(get(id).context_blocks.size(), 5U) << "stored, not only in the copy";

  // The hint is replaced on every attach, so passing none clears the earlier "translate".
  EXPECT_EQ(manager.attach_help_me_do_context(id, {}, std::nullopt)->intent_hint, std::nullopt);
  EXPECT_FALSE(manager.attach_help_me_do_context("hmd-task-missing", blocks, std::nullopt));
}

// One operation applied to a task in a given state.
enum class Op { Complete, CompleteCount, Fail, FailFallback, FailCount };

// Shows which fields an outcome overwrites and which it leaves, from different starting states. A
// finished task can still change: failed may become succeeded and the reverse.
TEST_F(TaskManagerTest, OutcomesFollowTheStateTable) {
  struct Case {
    Status from;
    Op op;
    Status to;
    std::optional<std::string> result_text;
    std::optional<std::uint64_t> result_chars;
    std::optional<std::string> provider;
  };
  // A result is either text or a character count, and setting one clears the other. A plain
  // failure drops the old result but keeps the provider, while both fallback forms set the
  // provider to "fallback".
  const std::vector<Case> cases = {
      {Status::Running, Op::Complete, Status::Succeeded, "answer", std::nullopt, "agent"},
      {Status::Running, Op::CompleteCount, Status::Succeeded, std::nullopt, 7, "agent"},
      {Status::Running, Op::Fail, Status::Failed, std::nullopt, std::nullopt, "earlier"},
      {Status::Running, Op::FailFallback, Status::Failed, "fallback text", std::nullopt, "fallback"},
      {Status::Running, Op::FailCount, Status::Failed, std::nullopt, 13, "fallback"},
      {Status::Failed, Op::Complete, Status::Succeeded, "answer", std::nullopt, "agent"},
      {Status::Succeeded, Op::Fail, Status::Failed, std::nullopt, std::nullopt, "earlier"},
      {Status::Succeeded, Op::CompleteCount, Status::Succeeded, std::nullopt, 7, "agent"},
  };
  for (const Case& c : cases) {
    const std::string id = create();
    // The task is seeded with old values first; otherwise a field that was kept could not be told
    // from one that was never set.
    Peer::edit(manager, id, [&](HelpMeDoTask& t) {
      t.status = c.from;
      t.result_text = "old result";
      t.provider = "earlier";
      t.model = "m0";
      t.duration_ms = 9;
    });
    // Acknowledged so that the check below can see the outcome withdraw it: a new outcome has to
    // be taken over afresh.
    manager.acknowledge_takeover(id);
    wall.advance(milliseconds{10});
    const std::int64_t now = base::unix_millis(base::wall_now());

    std::optional<HelpMeDoTask> out;
    // The failure calls take no model or duration, which is why m0 and 9 must survive them, while
    // both completions bring m1 and 42.
    switch (c.op) {
      case Op::Complete:
        out = manager.complete_help_me_do_task(id, "answer", "agent", "m1", 42);
        break;
      case Op::CompleteCount:
        out = manager.complete_help_me_do_task_count_only(id, 7, "agent", "m1", 42);
        break;
      case Op::Fail:
        out = manager.fail_help_me_do_task(id, "ERR_AGENT_TIMEOUT", "Agent 运行超时");
        break;
      case Op::FailFallback:
        out = manager.fail_help_me_do_task_with_fallback(id, "fallback text", "ERR_HMD_101", "bad");
        break;
      case Op::FailCount:
        out = manager.fail_help_me_do_task_count_only(id, 13, "ERR_HMD_101", "bad");
        break;
    }
    const std::string label = fmt::format("from {} op {}", static_cast<int>(c.from), static_cast<int>(c.op));
    ASSERT_TRUE(out) << label;
    EXPECT_EQ(out->status, c.to) << label;
    EXPECT_EQ(out->result_text, c.result_text) << label;
    EXPECT_EQ(out->result_chars, c.result_chars) << label;
    EXPECT_EQ(out->provider, c.provider) << label;
    EXPECT_EQ(out->progress_label, std::nullopt) << label;
    EXPECT_EQ(out->updated_at, now) << label;
    EXPECT_TRUE(out->unread) << label;
    EXPECT_FALSE(manager.is_takeover_acknowledged(id)) << label;
    if (c.to == Status::Succeeded) {
      EXPECT_EQ(out->model, "m1") << label;
      EXPECT_EQ(out->duration_ms, 42U) << label;
    } else {
      EXPECT_EQ(out->model, "m0") << label << ": a failure keeps model and duration";
      EXPECT_EQ(out->duration_ms, 9U) << label;
      EXPECT_TRUE(out->error_code && out->error_message) << label;
    }
    EXPECT_EQ(get(id).status, c.to) << label << ": stored, not only in the copy";
  }
}

// Once cancelled, a task ignores late results from work that was still in flight.
TEST_F(TaskManagerTest, CancelledIsFinal) {
  const std::string id = create();
  manager.acknowledge_takeover(id);
  ASSERT_TRUE(manager.abort_help_me_do_task(id));
  // Acknowledged a second time because the abort has just cleared the first one. The check near
  // the end needs an entry that the five late calls could have removed.
  manager.acknowledge_takeover(id);
  const HelpMeDoTask cancelled = get(id);
  wall.advance(milliseconds{10});

  auto c1 = manager.complete_help_me_do_task(id, "answer", "agent", std::nullopt, 1);
  auto c2 = manager.complete_help_me_do_task_count_only(id, 3, "agent", std::nullopt, 1);
  auto f1 = manager.fail_help_me_do_task(id, "E", "m");
  auto f2 = manager.fail_help_me_do_task_with_fallback(id, "fb", "E", "m");
  auto f3 = manager.fail_help_me_do_task_count_only(id, 2, "E", "m");
  // The late calls still return the task, unchanged, and not an empty optional. Empty is what an
  // unknown id gives, as the two calls at the end show.
  for (const auto& out : {c1, c2, f1, f2, f3}) {
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, Status::Cancelled);
    EXPECT_EQ(out->updated_at, cancelled.updated_at);
    EXPECT_FALSE(out->unread);
    EXPECT_FALSE(out->result_text || out->result_chars || out->error_code);
  }
  EXPECT_TRUE(manager.is_takeover_acknowledged(id)) << "an unchanged task keeps its acknowledgement";
  EXPECT_FALSE(manager.complete_help_me_do_task("hmd-task-missing", "a", "agent", std::nullopt, 0));
  EXPECT_FALSE(manager.fail_help_me_do_task("hmd-task-missing", "E", "m"));
}

// The deadline's failure: a task that has already ended (or not yet started) keeps its outcome.
TEST_F(TaskManagerTest, FailIfRunningFailsOnlyARunningTask) {
  // A deadline can fire after the task has ended, so the check of the status and the failing have
  // to be one operation. The plain fail call would turn a succeeded task into a failed one; this
  // one touches a running task only.
  for (const Status from : {Status::Running, Status::Queued, Status::Succeeded, Status::Failed, Status::Cancelled}) {
    const std::string label = fmt::format("from {}", static_cast<int>(from));
    const std::string id = create();
    Peer::edit(manager, id, [&](HelpMeDoTask& t) {
      t.status = from;
      t.result_text = "old result";
      t.provider = "agent";
    });
    manager.acknowledge_takeover(id);
    const HelpMeDoTask before = get(id);
    wall.advance(milliseconds{10});

    const auto out = manager.fail_help_me_do_task_if_running(id, "ERR_AGENT_TIMEOUT", "Agent 运行超时");
    const HelpMeDoTask stored = get(id);
    if (from == Status::Running) {
      // A returned task means this call did the failing. For the other four states the result is
      // empty, just as for an unknown id, so the caller cannot tell the two apart.
      ASSERT_TRUE(out) << label;
      EXPECT_EQ(out->status, Status::Failed) << label;
      EXPECT_EQ(out->error_code, "ERR_AGENT_TIMEOUT") << label;
      EXPECT_EQ(out->error_message, "Agent 运行超时") << label;
      EXPECT_EQ(out->result_text, std::nullopt) << label;
      EXPECT_EQ(out->updated_at, before.updated_at + 10) << label;
      EXPECT_EQ(stored.status, Status::Failed) << label << ": stored, not only in the copy";
      EXPECT_FALSE(manager.is_takeover_acknowledged(id)) << label;
    } else {
      EXPECT_FALSE(out) << label;
      EXPECT_EQ(stored.status, from) << label;
      EXPECT_EQ(stored.result_text, "old result") << label;
      EXPECT_EQ(stored.error_code, std::nullopt) << label;
      EXPECT_EQ(stored.updated_at, before.updated_at) << label;
      EXPECT_TRUE(manager.is_takeover_acknowledged(id)) << label << ": an untouched task keeps its acknowledgement";
    }
  }
  EXPECT_FALSE(manager.fail_help_me_do_task_if_running("hmd-task-missing", "E", "m"));
}

// A path that was recorded earlier is the better source, so completion derives one from the
// provider only where it is blank.
TEST_F(TaskManagerTest, CompletionFillsOnlyABlankExecutionPath) {
  struct Case {
    std::string recorded;
    std::string provider;
    std::string expected;
  };
  // White space counts as blank, so " \t" is filled in. "fallback" and "local_placeholder" have
  // paths of their own, and other providers give "text_generate". The match is case-sensitive,
  // which is why "Fallback" falls into that last group.
  const std::vector<Case> cases = {
      {"text_generate", "fallback", "text_generate"},
      {"search", "local_placeholder", "search"},
      {"", "fallback", "proxy_unsupported_fallback"},
      {" \t", "local_placeholder", "local_placeholder"},
      {"", "agent", "text_generate"},
      {"", "Fallback", "text_generate"},
  };
  for (const Case& c : cases) {
    const std::string id = create("x", diagnostics("asr_text", c.recorded));
    auto out = manager.complete_help_me_do_task(id, "a", c.provider, std::nullopt, 0);
    EXPECT_EQ(out->diagnostics->execution_path, c.expected) << "'" << c.recorded << "' " << c.provider;
  }
  // Without diagnostics there is nothing to fill.
  EXPECT_FALSE(manager.complete_help_me_do_task(create(), "a", "fallback", std::nullopt, 0)->diagnostics);
}

// Unlike completion, this call overwrites a path that is already there: "text_generate" gives way
// to the new value, and needs_card turns from true to false.
TEST_F(TaskManagerTest, RecordOutcomeReplacesTheDiagnosticsAnswerFields) {
  const std::string id = create("x", diagnostics("asr_text", "text_generate"));
  manager.complete_help_me_do_task(id, "a", "fallback", std::nullopt, 0);
  const HelpMeDoTask before = get(id);
  wall.advance(milliseconds{10});

  auto out = manager.record_help_me_do_outcome(id, false, "proxy_unsupported_fallback", "proxy", "m2");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->diagnostics->execution_path, "proxy_unsupported_fallback");
  EXPECT_EQ(out->diagnostics->needs_card, false);
  EXPECT_EQ(out->diagnostics->provider, "proxy");
  EXPECT_EQ(out->diagnostics->model, "m2");
  // The clock has moved 10 ms since the copy was taken, so an update time that followed the call
  // would show here.
  EXPECT_EQ(out->updated_at, before.updated_at);
  EXPECT_EQ(out->unread, before.unread);
  EXPECT_EQ(get(id).diagnostics->execution_path, "proxy_unsupported_fallback");

  // A task created without diagnostics is returned as it was; the call does not make a record to
  // hold the values. Only an unknown id gives an empty result.
  const std::string bare = create();
  auto unchanged = manager.record_help_me_do_outcome(bare, true, "search", "p", std::nullopt);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->diagnostics);
  EXPECT_FALSE(manager.record_help_me_do_outcome("hmd-task-missing", true, "search", {}, {}));
}

// Only a running task can be aborted. For the rest the caller gets an error with the reason, not
// an empty optional.
TEST_F(TaskManagerTest, AbortCancelsOnlyARunningTask) {
  const std::string id = create();
  // Set by hand because a new task is not unread; without it, the check that aborting clears the
  // mark would pass for free.
  Peer::edit(manager, id, [](HelpMeDoTask& t) { t.unread = true; });
  manager.acknowledge_takeover(id);
  wall.advance(milliseconds{10});
  auto aborted = manager.abort_help_me_do_task(id);
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->status, Status::Cancelled);
  EXPECT_EQ(aborted->progress_label, std::nullopt);
  EXPECT_FALSE(aborted->unread);
  EXPECT_EQ(aborted->updated_at, kStartMs + 10);
  EXPECT_FALSE(manager.is_takeover_acknowledged(id));

  struct Case {
    Status status;
    std::string display;
  };
  // The error text uses capitalised status names such as "Queued", while the JSON view writes them
  // in lower case.
  for (const Case& c : std::vector<Case>{{Status::Queued, "Queued"},
                                         {Status::Succeeded, "Succeeded"},
                                         {Status::Failed, "Failed"},
                                         {Status::Cancelled, "Cancelled"}}) {
    const std::string other = create();
    set_status(other, c.status);
    auto refused = manager.abort_help_me_do_task(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("task {} is not running (current: {})", other, c.display));
    EXPECT_EQ(get(other).status, c.status);
  }
  // An unknown id has its own wording, so callers can tell it from a task that has already ended.
  auto missing = manager.abort_help_me_do_task("hmd-task-missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "task not found: hmd-task-missing");
}

TEST_F(TaskManagerTest, SeenRemoveAndAcknowledgements) {
  const std::string id = create();
  manager.complete_help_me_do_task(id, "a", "agent", std::nullopt, 0);
  wall.advance(milliseconds{10});
  // The first reading clears the mark and moves the update time to 10 ms past the start. The
  // second changes nothing, so the time stays there although the clock has moved on to 20 ms.
  auto seen = manager.mark_help_me_do_task_seen(id);
  EXPECT_FALSE(seen->unread);
  EXPECT_EQ(seen->updated_at, kStartMs + 10);
  wall.advance(milliseconds{10});
  EXPECT_EQ(manager.mark_help_me_do_task_seen(id)->updated_at, kStartMs + 10) << "already read: time stays";
  EXPECT_FALSE(manager.mark_help_me_do_task_seen("hmd-task-missing"));

  // Ids are matched byte for byte.
  EXPECT_FALSE(manager.get_help_me_do_task(id + " "));
  // An id with its last character cut off is not found, so a lookup by prefix does not work.
  EXPECT_FALSE(manager.get_help_me_do_task(id.substr(0, id.size() - 1)));

  // Acknowledgements need no matching task: this id was never created. Adding it twice leaves one
  // entry, so nothing has to balance the calls.
  manager.acknowledge_takeover("hmd-task-x");
  manager.acknowledge_takeover("hmd-task-x");
  EXPECT_TRUE(manager.is_takeover_acknowledged("hmd-task-x"));
  manager.clear_takeover_acknowledgement("hmd-task-x");
  EXPECT_FALSE(manager.is_takeover_acknowledged("hmd-task-x")) << "a set: one clear removes it";

  // Removal does not look at the status, in contrast to pruning and clearing, which both spare
  // running tasks. A second removal of the same id reports false.
  const std::string running = create();
  manager.acknowledge_takeover(running);
  EXPECT_TRUE(manager.remove_help_me_do_task(running)) << "running tasks can be removed";
  EXPECT_FALSE(manager.get_help_me_do_task(running));
  EXPECT_TRUE(manager.is_takeover_acknowledged(running)) << "removing leaves the ack set alone";
  EXPECT_FALSE(manager.remove_help_me_do_task(running));
  EXPECT_EQ(snapshot_ids(), std::vector<std::string>{id});
}

// The order comes from created_at, latest first, and ties keep the order in which the tasks were
// added.
TEST_F(TaskManagerTest, SnapshotIsNewestFirstAndCountersCountEachKind) {
  const std::string a = create();
  const std::string b = create();  // same created_at as a
  wall.advance(milliseconds{5});
  const std::string c = create();
  // a and b share the start time and c is 5 ms later. Moved 100 ms ahead, a leads the list; moved
  // back, it falls behind c but stays before b.
  Peer::edit(manager, a, [](HelpMeDoTask& t) { t.created_at += 100; });
  EXPECT_EQ(snapshot_ids(), (std::vector<std::string>{a, c, b}));
  Peer::edit(manager, a, [](HelpMeDoTask& t) { t.created_at -= 100; });
  EXPECT_EQ(snapshot_ids(), (std::vector<std::string>{c, a, b})) << "equal created_at keep list order";

  // Now a is queued, b has failed and c is running. That gives a total of 3 with 1 running, and 1
  // unread because failing b marked it.
  set_status(a, Status::Queued);
  manager.fail_help_me_do_task(b, "E", "m");
  const AgentTaskCounters counters = manager.help_me_do_task_counters();
  EXPECT_EQ(counters.total, 3U);
  EXPECT_EQ(counters.running, 1U) << "queued is not running";
  EXPECT_EQ(counters.unread, 1U);

  // A snapshot is a copy: changing it changes nothing stored.
  auto copies = manager.snapshot_help_me_do_tasks();
  copies.front().title = "changed";
  // Looks the stored task up again by the copy's id, since the copy's own title was just changed.
  EXPECT_NE(get(copies.front().task_id).title, "changed");
}

// The view is what leaves the manager for the window, so it must not carry the user's words. The
// instruction, the task's own title, the error message and the context text are set here to show
// that they stay out; a fixed title takes their place.
TEST(HelpMeDoTaskView, JsonFormByteForByte) {
  HelpMeDoTask task;
  task.task_id = "hmd-task-1";
  task.trace_id = "trace-1";
  task.title = "own title, never shown";
  task.instruction = "secret instruction";
  task.kind = AgentTaskKind::CodeReview;
  task.status = Status::Running;
  task.source_kind = ContextSource::SelectedText;
  task.progress_label = "思考中";
  task.error_message = "secret message";
  task.created_at = 1;
  task.updated_at = 2;
  task.context_blocks.push_back({.id = "sel-1", .text = "secret context"});
  // Fields without a value are written as null and not left out, so a reader finds the same keys
  // for a running task as for a finished one.
  EXPECT_EQ(base::json::to_json(build_help_me_do_task_view(task)),
            R"({"task_id":"hmd-task-1","trace_id":"trace-1","kind":"code_review","status":"running",)"
            R"("source_kind":"selected_text","title":"语音助手任务","progress_label":"思考中",)"
            R"("has_result":false,"result_chars":null,"provider":null,"model":null,"duration_ms":null,)"
            R"("error_code":null,"created_at":1,"updated_at":2,"unread":false,"pinned":false,"diagnostics":null})");

  // The same task after it has finished. The answer appears only as its length: "答案😀" is 3
  // characters, though 10 bytes.
  task.status = Status::Succeeded;
  task.progress_label.reset();
  task.result_text = "答案😀";
  task.provider = "agent";
  task.model = "m";
  task.duration_ms = 12;
  task.error_code = "ERR_AGENT_TIMEOUT";
  task.unread = true;
  // Of the diagnostics just six fields are passed on. The raw transcript, the instruction, the
  // confidence, the router version and the route chain are left out.
  task.diagnostics = diagnostics("selected_text", "text_generate");
  EXPECT_EQ(base::json::to_json(build_help_me_do_task_view(task)),
            R"({"task_id":"hmd-task-1","trace_id":"trace-1","kind":"code_review","status":"succeeded",)"
            R"("source_kind":"selected_text","title":"语音助手任务","progress_label":null,)"
            R"("has_result":true,"result_chars":3,"provider":"agent","model":"m","duration_ms":12,)"
            R"("error_code":"ERR_AGENT_TIMEOUT","created_at":1,"updated_at":2,"unread":true,"pinned":false,)"
            R"("diagnostics":{"intent":"translate","primary_material":"selected_text","skill_hint":"translate",)"
            R"("preferred_result":"text","needs_card":true,"execution_path":"text_generate"}})");
}

// An empty answer is still an answer, so a result exists as soon as either field is set, even with
// a length of 0.
TEST(HelpMeDoTaskView, ResultFieldsComeFromTheTextOrTheCount) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> chars;
    bool has_result;
    std::optional<std::uint64_t> result_chars;
  };
  // "héllo" takes 6 bytes but counts as 5 characters. Where there is no text the stored count is
  // passed through, as with 301.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, std::nullopt},
      {"", std::nullopt, true, 0},
      {"héllo", std::nullopt, true, 5},
      {std::nullopt, 0, true, 0},
      {std::nullopt, 301, true, 301},
  };
  for (const Case& c : cases) {
    HelpMeDoTask task;
    task.result_text = c.text;
    task.result_chars = c.chars;
    const HelpMeDoTaskView view = build_help_me_do_task_view(task);
    EXPECT_EQ(view.has_result, c.has_result);
    EXPECT_EQ(view.result_chars, c.result_chars);
  }
}

// Whether a task worked on selected text depends on the primary material in its diagnostics alone.
// The source kind is ignored, and without diagnostics the answer is no.
TEST(HelpMeDoTaskHelpers, SelectedTextTaskAndNames) {
  struct Case {
    std::optional<IntentDiagnostics> diag;
    ContextSource source;
    bool selected;
  };
  // The comparison is exact: "Selected_Text" does not match.
  const std::vector<Case> cases = {
      {diagnostics("selected_text"), ContextSource::SelectedText, true},
      {diagnostics("selected_text"), ContextSource::None, true},
      {diagnostics("clipboard_text"), ContextSource::SelectedText, false},  // a selection beside another material
      {diagnostics("Selected_Text"), ContextSource::SelectedText, false},
      {std::nullopt, ContextSource::SelectedText, false},
  };
  for (const Case& c : cases) {
    HelpMeDoTask task;
    task.diagnostics = c.diag;
    task.source_kind = c.source;
    EXPECT_EQ(is_selected_text_task(task), c.selected) << (c.diag ? c.diag->primary_material : "no diagnostics");
  }

  EXPECT_EQ(material_kind_names({MaterialKind::SelectedText, MaterialKind::AsrText, MaterialKind::None}),
            (std::vector<std::string>{"selected_text", "asr_text", "none"}));
  EXPECT_TRUE(material_kind_names({}).empty());

  // A task without a context source has no label at all, rather than an empty one.
  const std::vector<std::pair<ContextSource, std::optional<std::string_view>>> labels = {
      {ContextSource::None, std::nullopt},
      {ContextSource::ClipboardText, "clipboard text"},
      {ContextSource::ClipboardImage, "clipboard image"},
      {ContextSource::SelectedText, "selected text"},
      {ContextSource::ScreenRegion, "screen region"},
      {ContextSource::ActiveWindow, "active window"},
      {ContextSource::CursorArea, "cursor area"},
      {ContextSource::LocalFile, "local file"},
  };
  for (const auto& [source, label] : labels) EXPECT_EQ(context_source_label(source), label);

  // The three numbers fill total, running and unread in that order.
  EXPECT_EQ(help_me_do_task_removed_payload("hmd-task-1", {3, 1, 2}),
            R"({"task_id":"hmd-task-1","counters":{"total":3,"running":1,"unread":2}})");
}

// A report and what it must leave behind.
TEST_F(TaskManagerTest, AgentReportsUpdateTheTaskAndEmitOneUpsert) {
  // The state a task is brought to before the report arrives. Each is reached through the
  // manager's own calls, so the other fields hold what they would in real use.
  enum class Start { Running, TimedOut, Cancelled, Succeeded };
  // What the stored task and its view hold afterwards.
  struct Expect {
    Status status;
    std::optional<std::string> result_text;
    // Kept apart from result_text because a selected-text task stores no text while its view still
    // shows a length.
    std::optional<std::uint64_t> view_chars;
    std::optional<std::string> provider;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::optional<std::uint64_t> duration_ms;
  };
  struct Case {
    std::string name;
    Start start;
    std::string primary_material;
    // Filled in without a task id, which is known only once the loop has created the task.
    AgentResultReport report;
    Expect expect;
  };
  // A success without a provider or duration gets "agent" and 0. A failure ignores the report's
  // text, duration and provider, and uses ERR_AGENT_FAILED when no code is given. A success that
  // comes after a time-out replaces the status but leaves the earlier error code and message in
  // place.
  const std::vector<Case> cases = {
      {"success stores the text",
       Start::Running,
       "asr_text",
       {.status = "succeeded", .text = "答案", .duration_ms = 30, .model = "m"},
       {.status = Status::Succeeded, .result_text = "答案", .view_chars = 2, .provider = "agent", .duration_ms = 30}},
      {"an empty text is a result",
       Start::Running,
       "asr_text",
       {.status = "succeeded", .text = ""},
       {.status = Status::Succeeded, .result_text = "", .view_chars = 0, .provider = "agent", .duration_ms = 0}},
      {"selected text keeps the count only",
       Start::Running,
       "selected_text",
       {.status = "succeeded", .text = "译文😀", .provider = "card"},
       {.status = Status::Succeeded, .view_chars = 3, .provider = "card", .duration_ms = 0}},
      {"success after a takeover timeout",
       Start::TimedOut,
       "asr_text",
       {.status = "succeeded", .text = "late"},
       {.status = Status::Succeeded,
        .result_text = "late",
        .view_chars = 4,
        .provider = "agent",
        .error_code = "ERR_AGENT_TIMEOUT",
        .error_message = "Agent 未接手任务",
        .duration_ms = 0}},
      {"failure with the defaults",
       Start::Running,
       "asr_text",
       {.status = "failed", .text = "ignored", .duration_ms = 5, .provider = "ignored"},
       {.status = Status::Failed, .error_code = "ERR_AGENT_FAILED", .error_message = "Agent 任务失败"}},
      {"failure with its own code",
       Start::Running,
       "asr_text",
       {.status = "failed", .error_code = "ERR_X", .error_message_safe = "msg"},
       {.status = Status::Failed, .error_code = "ERR_X", .error_message = "msg"}},
      {"a cancelled task stays cancelled",
       Start::Cancelled,
       "asr_text",
       {.status = "succeeded", .text = "a"},
       {.status = Status::Cancelled}},
      {"abort of a running task",
       Start::Running,
       "asr_text",
       {.status = "aborted", .error_code = "ignored"},
       {.status = Status::Cancelled}},
      {"abort of a finished task reports it unchanged",
       Start::Succeeded,
       "asr_text",
       {.status = "aborted"},
       {.status = Status::Succeeded, .result_text = "done", .view_chars = 4, .provider = "agent", .duration_ms = 1}},
  };
  for (const Case& c : cases) {
    const std::string id = create("x", diagnostics(c.primary_material));
    switch (c.start) {
      case Start::Running:
        break;
      case Start::TimedOut:
        manager.fail_help_me_do_task(id, "ERR_AGENT_TIMEOUT", "Agent 未接手任务");
        break;
      case Start::Cancelled:
        (void)manager.abort_help_me_do_task(id);
        break;
      case Start::Succeeded:
        manager.complete_help_me_do_task(id, "done", "agent", std::nullopt, 1);
        break;
    }
    // Counted after the set-up calls, so the comparison below measures the report alone.
    const std::size_t events_before = sink->events().size();
    AgentResultReport report = c.report;
    report.task_id = id;
    auto view = report_help_me_do_agent_result_inner(manager, report);
    ASSERT_TRUE(view) << c.name << ": " << view.error();
    const HelpMeDoTask task = get(id);
    const Expect& e = c.expect;
    EXPECT_EQ(task.status, e.status) << c.name;
    EXPECT_EQ(view->status, e.status) << c.name;
    EXPECT_EQ(task.result_text, e.result_text) << c.name;
    EXPECT_EQ(view->result_chars, e.view_chars) << c.name;
    EXPECT_EQ(task.provider, e.provider) << c.name;
    EXPECT_EQ(task.error_code, e.error_code) << c.name;
    EXPECT_EQ(task.error_message, e.error_message) << c.name;
    EXPECT_EQ(task.duration_ms, e.duration_ms) << c.name;
    // The model is compared only if the success took effect; a success reported for a cancelled
    // task leaves its fields alone.
    if (c.report.status == "succeeded" && e.status == Status::Succeeded) {
      EXPECT_EQ(task.model, c.report.model) << c.name;
    }

    const auto events = sink->events();
    // A report that is accepted emits one event even when it changed nothing, as for the abort of
    // a finished task. The window thus always gets the current state back.
    ASSERT_EQ(events.size(), events_before + 1) << c.name;
    EXPECT_EQ(events.back().name, "help_me_do_task_upsert");
    // The payload must match the returned view together with the counters as they stand after the
    // change.
    EXPECT_EQ(events.back().payload, help_me_do_task_upsert_payload(*view, manager.help_me_do_task_counters()))
        << c.name;
  }
}

// A refused report must leave no trace: no event, no new status and no newer update time.
TEST_F(TaskManagerTest, RefusedReportsChangeNothingAndEmitNothing) {
  const std::string id = create();
  struct Case {
    AgentResultReport report;
    std::string error;
  };
  // The status is checked before the task is looked up, so a bogus status for an unknown id is
  // reported as an invalid status. Status names are case-sensitive. A success needs a text, though
  // an empty one would do; here it is absent.
  const std::vector<Case> cases = {
      {{.task_id = id, .status = "Succeeded", .text = "a"},
       "invalid status: Succeeded (expected succeeded | failed | aborted)"},
      {{.task_id = id, .status = ""}, "invalid status:  (expected succeeded | failed | aborted)"},
      {{.task_id = id, .status = "succeeded"}, "succeeded status requires text"},
      {{.task_id = "hmd-task-missing", .status = "failed"}, "task not found: hmd-task-missing"},
      {{.task_id = "hmd-task-missing", .status = "bogus"},
       "invalid status: bogus (expected succeeded | failed | aborted)"},
  };
  const HelpMeDoTask before = get(id);
  for (const Case& c : cases) {
    auto out = report_help_me_do_agent_result_inner(manager, c.report);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(get(id).status, Status::Running);
  EXPECT_EQ(get(id).updated_at, before.updated_at);
}

// The window may be gone when a report comes in. The outcome still counts, so the broadcast's
// error is not passed on to the reporter.
TEST_F(TaskManagerTest, ARefusedEmitNeverFailsTheReport) {
  const std::string id = create();
  sink->refuse();
  auto view = report_help_me_do_agent_result_inner(manager, {.task_id = id, .status = "failed"});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, Status::Failed);
}

// Clearing removes tasks that are neither running nor pinned. That includes queued ones, which
// have not run at all.
TEST_F(TaskManagerTest, ClearingCompletedKeepsRunningAndPinnedTasks) {
  EXPECT_EQ(clear_completed_help_me_do_tasks_inner(manager), 0U);
  const std::string running = create();
  EXPECT_EQ(clear_completed_help_me_do_tasks_inner(manager), 0U);
  EXPECT_TRUE(sink->events().empty()) << "nothing removed, nothing emitted";

  // The 1 ms steps give the tasks distinct creation times, so the order of the removal events
  // below is fixed.
  wall.advance(milliseconds{1});
  const std::string done = create();
  wall.advance(milliseconds{1});
  const std::string queued = create();
  wall.advance(milliseconds{1});
  const std::string pinned = create();
  wall.advance(milliseconds{1});
  const std::string failed = create();
  manager.complete_help_me_do_task(done, "a", "agent", std::nullopt, 0);
  set_status(queued, Status::Queued);
  // The pinned task has succeeded, so it would be removed if it were not for the pin.
  Peer::edit(manager, pinned, [](HelpMeDoTask& t) {
    t.pinned = true;
    t.status = Status::Succeeded;
  });
  manager.fail_help_me_do_task(failed, "E", "m");
  manager.acknowledge_takeover(done);

  // Five tasks shrink to two: the failed, the queued and the completed one go, and the call
  // returns how many.
  EXPECT_EQ(clear_completed_help_me_do_tasks_inner(manager), 3U);
  EXPECT_EQ(snapshot_ids(), (std::vector<std::string>{pinned, running}));
  EXPECT_TRUE(manager.is_takeover_acknowledged(done)) << "clearing leaves the ack set alone";

  // The three events share one set of counters, taken after the whole removal: a total of 2 each
  // time, not 4, 3 and 2. Unread is 0 because both unread tasks are among those removed. The last
  // brace closes the payload object.
  const std::string counters = R"("counters":{"total":2,"running":1,"unread":0}})";
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 3U);
  // The events follow creation time from the latest to the earliest.
  const std::vector<std::string> newest_first = {failed, queued, done};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "help_me_do_task_removed");
    EXPECT_EQ(events[i].payload, R"({"task_id":")" + newest_first[i] + R"(",)" + counters);
  }
}

// The command threads, the completion path and the watchdogs reach the manager at once; under
// TSan this shows the locks cover every access and are never taken in opposite orders.
TEST(HelpMeDoTaskManagerThreads, ConcurrentCallersKeepTheListConsistent) {
  auto sink = std::make_shared<RecordingSink>();
  HelpMeDoTaskManager manager(sink);
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  // Atomic because all four threads add to it.
  std::atomic<int> created{0};
  std::vector<std::jthread> threads;
  for (int n = 0; n < kThreads; ++n) {
    // n is copied, since the loop variable changes while the threads run. The rest is captured by
    // reference and stays alive until the threads are joined.
    threads.emplace_back([&, n] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id =
            manager
                .create_help_me_do_task(fmt::format("trace-{}-{}", n, i), AgentTaskKind::Text, "x", ContextSource::None,
                                        std::nullopt, diagnostics("selected_text", ""))
                .task.task_id;
        created.fetch_add(1);
        manager.acknowledge_takeover(id);
        // Adding n shifts the pattern so that the threads do different things in the same round.
        // Over 60 rounds each thread takes each of the four branches 15 times.
        switch ((i + n) % 4) {
          case 0:
            (void)report_help_me_do_agent_result_inner(manager, {.task_id = id, .status = "succeeded", .text = "a"});
            break;
          case 1:
            manager.fail_help_me_do_task(id, "ERR_AGENT_TIMEOUT", "Agent 运行超时");
            break;
          case 2:
            (void)manager.abort_help_me_do_task(id);
            break;
          case 3:
            break;  // stays running
        }
        (void)manager.is_takeover_acknowledged(id);
        (void)manager.snapshot_help_me_do_tasks();
        (void)manager.help_me_do_task_counters();
        // Runs in rounds 0, 10, 20 and so on up to 50, and also removes tasks that other threads
        // have finished, so clearing meets creation and pruning in progress.
        if (i % 10 == 0) (void)clear_completed_help_me_do_tasks_inner(manager);
      }
    });
  }
  // Destroying a jthread joins it, so after this line no other thread touches the manager and the
  // separate reads below must agree.
  threads.clear();

  EXPECT_EQ(created.load(), kThreads * kRounds);
  const auto tasks = manager.snapshot_help_me_do_tasks();
  const AgentTaskCounters counters = manager.help_me_do_task_counters();
  EXPECT_EQ(counters.total, tasks.size());
  // Four threads leave 15 tasks running each, which makes 60, a quarter of the 240 created. The
  // sum is exact only while kRounds is a multiple of 4.
  EXPECT_EQ(counters.running, static_cast<std::uint64_t>(kThreads * kRounds / 4)) << "running tasks are never dropped";
  // How many succeeded tasks are left depends on the timing of pruning and clearing, so the loop
  // checks whichever remain and does not expect a number.
  for (const auto& t : tasks) {
    if (t.status == Status::Succeeded) {
      EXPECT_FALSE(t.result_text) << "a selected-text answer is a count";
    }
  }
}

}  // namespace
}  // namespace voxella::core
