// The takeover watchdog of a task handed to the agent card, on the frozen project clock: what the
// card does (acknowledge, report) or the user does (cancel) at given seconds after the hand-off,
// and whether the watchdog fails the task at 60 or 300 seconds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/help_me_do/help_me_do_dispatch.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Limit in real time, apart from the frozen project clock: it bounds how long a test waits for the
// runtime's own threads to catch up.
constexpr auto kRealTimeBound = 20s;

// Keeps each broadcast as one string, the event, a space and the payload. The lock is needed
// because the watchdog broadcasts from the runtime while the test thread reads.
class RecordingSink final : public storage::EventSink {
 public:
  base::Result<void> broadcast(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::string(event) + " " + std::string(payload));
    return base::Ok();
  }
  // Returns a copy made under the lock, so the caller can index it while broadcasts go on.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// Polls about every millisecond on the steady clock, since the project clock stands still between
// advances. A timeout returns false instead of failing, so the caller chooses between ASSERT and
// EXPECT.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kRealTimeBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One running task in a fresh list whose broadcasts are recorded.
struct HandedOff {
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<core::HelpMeDoTaskManager> tasks;
  std::string id;
};

// Creating the task leaves nothing in the sink, which the broadcast counts below rely on: a
// cancelled task must end with 0 entries.
HandedOff hand_off_one_task() {
  auto sink = std::make_shared<RecordingSink>();
  auto tasks = std::make_shared<core::HelpMeDoTaskManager>(sink);
  std::string id = tasks
                       ->create_help_me_do_task("trace-1", model::AgentTaskKind::Text, "写一首诗",
                                                model::ContextSource::None, std::nullopt, std::nullopt)
                       .task.task_id;
  return {std::move(sink), std::move(tasks), std::move(id)};
}

// Replays each timeline against a new task and watchdog, then checks the task, the broadcasts and
// the log together.
TEST(TakeoverWatchdog, FailsATaskTheCardNeverEngagedOrOverranAndLeavesTheRestAlone) {
  constexpr std::string_view kAckLine = "[help-me-do] takeover acknowledged, extending deadline to 300s run cap (task={})";
  constexpr std::string_view kNoAckLine =
      "[help-me-do] takeover NOT acknowledged within 60s — card never engaged, fail ERR_AGENT_TIMEOUT (task={})";
  constexpr std::string_view kRunCapLine =
      "[help-me-do] takeover exceeded 300s run cap — fail ERR_AGENT_TIMEOUT (task={})";
  // AwaitAckLine does nothing to the task. It holds the timeline until the watchdog has logged its
  // 60 s decision; otherwise the report at 200 s could land before the watchdog had looked.
  enum class Act { Ack, AwaitAckLine, Report, Cancel, Nothing };
  struct Step {
    // Counted from the hand-off, not from the previous step, so a timeline must be in ascending
    // order.
    seconds at;
    Act act;
  };
  struct Case {
    std::string name;
    std::vector<Step> timeline;
    model::AgentTaskStatus status;
    // Also selects the checks: with a value the task must have failed by the watchdog, without one
    // it must carry no error code.
    std::optional<std::string> message;  // of a watchdog failure
    std::optional<std::string_view> line;
  };
  const std::vector<Case> cases = {
      {"ack at 10 s, report at 200 s",
       {{10s, Act::Ack}, {60s, Act::AwaitAckLine}, {200s, Act::Report}, {300s, Act::Nothing}},
       model::AgentTaskStatus::Succeeded,
       std::nullopt,
       kAckLine},
      {"ack at 10 s, still running at 300 s",
       {{10s, Act::Ack}, {60s, Act::AwaitAckLine}, {300s, Act::Nothing}},
       model::AgentTaskStatus::Failed,
       "Agent 运行超时",
       kRunCapLine},
      {"never acknowledged", {{60s, Act::Nothing}}, model::AgentTaskStatus::Failed, "Agent 未接手任务", kNoAckLine},
      {"cancelled at 30 s",
       {{30s, Act::Cancel}, {60s, Act::Nothing}},
       model::AgentTaskStatus::Cancelled,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the runtime, so it is destroyed after it and the clock stays frozen for as
    // long as the runtime exists.
    base::FrozenClock clock;
    const base::CapturedLines lines;
    base::Runtime runtime(1, 1);
    const HandedOff handed = hand_off_one_task();
    const auto& [sink, tasks, id] = handed;
    // The start time is read before any advance, so the watchdog and the steps count from the same
    // instant.
    auto watch = runtime.spawn(watch_agent_takeover(id, tasks, base::Clock::now()));

    seconds now{0};
    for (const Step& step : c.timeline) {
      // Advances by the difference only: steps at 10, 60, 200 and 300 s move the clock by 10, 50,
      // 140 and 100 s.
      clock.advance(step.at - now);
      now = step.at;
      switch (step.act) {
        case Act::Ack:
          tasks->acknowledge_takeover(id);
          break;
        case Act::AwaitAckLine:
          ASSERT_TRUE(eventually([&] { return lines.contains(fmt::format(fmt::runtime(kAckLine), id)); }));
          break;
        case Act::Report:
          ASSERT_TRUE(core::report_help_me_do_agent_result_inner(
                          *tasks, core::AgentResultReport{.task_id = id, .status = "succeeded", .text = "诗"})
                          .ok());
          break;
        case Act::Cancel:
          ASSERT_TRUE(tasks->abort_help_me_do_task(id).ok());
          break;
        case Act::Nothing:
          break;
      }
    }
    // Waiting before the join turns a watchdog that never ends into a failure after 20 s instead
    // of a test that hangs.
    ASSERT_TRUE(eventually([&] { return watch.is_finished(); })) << "the watchdog ends by the last step";
    ASSERT_TRUE(watch.join().ok());

    const core::HelpMeDoTask task = *tasks->get_help_me_do_task(id);
    EXPECT_EQ(task.status, c.status);
    const auto sent = sink->sent();
    const bool failed_by_watchdog = c.message.has_value();
    if (failed_by_watchdog) {
      EXPECT_EQ(task.error_code, "ERR_AGENT_TIMEOUT");
      EXPECT_EQ(task.error_message, c.message);
      ASSERT_EQ(sent.size(), 1u);
      // The expected payload is rebuilt from the task and counters as they stand after the
      // failure, so the broadcast must show the final state.
      EXPECT_EQ(sent[0], "help_me_do_task_upsert " + core::help_me_do_task_upsert_payload(
                                                         core::build_help_me_do_task_view(task),
                                                         tasks->help_me_do_task_counters()));
    } else {
      EXPECT_FALSE(task.error_code);
      // A report broadcasts once and a cancel not at all, so a further entry would have come from
      // the watchdog.
      EXPECT_EQ(sent.size(), c.status == model::AgentTaskStatus::Succeeded ? 1u : 0u) << "only the report's upsert";
    }
    if (c.line) {
      // The pattern comes from the table at run time, so fmt::runtime is needed to pass it as a
      // format string.
      EXPECT_TRUE(lines.contains(fmt::format(fmt::runtime(*c.line), id)));
    }
    EXPECT_FALSE(lines.contains_fragment(failed_by_watchdog ? "no-such-line" : "fail ERR_AGENT_TIMEOUT (task="));
  }
}

// The card's report lands after the watchdog has seen the task running and just before it fails
// it: the watchdog's own line is the point where the report is made, so the order is fixed.
TEST(TakeoverWatchdog, AReportBetweenItsLookAndItsFailureKeepsTheCardsOutcome) {
  struct Case {
    std::string name;
    bool acknowledged;
    seconds fires_at;
    std::string_view line;
  };
  const std::vector<Case> cases = {
      {"not acknowledged at 60 s", false, 60s,
       "[help-me-do] takeover NOT acknowledged within 60s — card never engaged, fail ERR_AGENT_TIMEOUT (task={})"},
      {"over the run cap at 300 s", true, 300s,
       "[help-me-do] takeover exceeded 300s run cap — fail ERR_AGENT_TIMEOUT (task={})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FrozenClock clock;
    base::Runtime runtime(1, 1);
    const HandedOff handed = hand_off_one_task();
    const auto& [sink, tasks, id] = handed;
    // Acknowledged before the watchdog is spawned, so its look at 60 s is bound to find the
    // acknowledgement.
    if (c.acknowledged) tasks->acknowledge_takeover(id);
    const std::string fire_line = fmt::format(fmt::runtime(c.line), id);
    // Atomic because the log sink sets these flags on whichever thread logs, while the test thread
    // reads them.
    std::atomic<bool> reported{false};
    std::atomic<bool> ack_line_seen{false};
    // The report runs inside the logging call, so the watchdog cannot go on to fail the task until
    // it has returned. The lambda holds references to this iteration's locals and must be replaced
    // before they go out of scope.
    const base::LineSink previous = base::set_line_sink([&](std::string_view line) {
      if (line.find("takeover acknowledged") != std::string_view::npos) ack_line_seen = true;
      if (line != fire_line) return;
      reported = core::report_help_me_do_agent_result_inner(
                     *tasks, core::AgentResultReport{.task_id = id, .status = "succeeded", .text = "诗"})
                     .ok();
    });
    auto watch = runtime.spawn(watch_agent_takeover(id, tasks, base::Clock::now()));
    clock.advance(60s);
    if (c.acknowledged) {
      // The clock may move the remaining 240 s only once the 60 s look is over. EXPECT is used
      // because an ASSERT would return with the sink still installed.
      EXPECT_TRUE(eventually([&] { return ack_line_seen.load(); }));
      clock.advance(c.fires_at - 60s);
    }
    // Stored first and asserted after the old sink is back, for the same reason.
    const bool finished = eventually([&] { return watch.is_finished(); });
    base::set_line_sink(previous);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(watch.join().ok());

    ASSERT_TRUE(reported) << "the report was made at the watchdog's line";
    const core::HelpMeDoTask task = *tasks->get_help_me_do_task(id);
    EXPECT_EQ(task.status, model::AgentTaskStatus::Succeeded);
    EXPECT_EQ(task.result_text, "诗");
    EXPECT_FALSE(task.error_code);
    // A second entry would mean the watchdog had also announced a failure.
    EXPECT_EQ(sink->sent().size(), 1u) << "only the report's upsert";
  }
}

// The receiver is moved into an inner scope and destroyed there, so the job starts with a sender
// whose answer nobody can take. It must still finish normally.
TEST(LocalPlaceholder, AClosedChannelDropsTheAnswer) {
  base::Runtime runtime(1, 1);
  auto channel = make_runtime_channel();
  RuntimeSender tx = channel.first;
  { RuntimeReceiver gone = std::move(channel.second); }  // the command loop has ended
  auto job = runtime.spawn(run_local_placeholder("trace-1", "hmd-task-1", "暂未接入", tx));
  EXPECT_TRUE(job.join().ok()) << "ends without an error";
}

}  // namespace
}  // namespace voxella::app::runtime
