/*
 * Sends help-me-do commands through invoke_handler against a real task manager and checks the
 * answer, the broadcast events and the task left behind. The fixture gives the manager a recording
 * sink, and keeps the receiving end of the runtime channel so that a test can prove nothing was
 * sent there. A test first makes a task with add(), which may force a status straight into the
 * manager's storage, then calls run() with a window label, then reads the sink and the manager.
 * Tasks and recorded events stay in the fixture for a whole test, so a table of cases must clear
 * both between rows.
 */
#include "app/commands/help_me_do_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/command_dispatcher.h"
#include "base/json/value.h"
#include "core/assistant/help_me_do_task_manager.h"

namespace voxella::core {
// Sets fields no operation sets (pinned) or statuses that the runtime gives.
struct HelpMeDoTaskManagerTestPeer {
  // Changes the stored task in place under the manager's task lock, which is held until change
  // returns, so change must not call back into the manager. No manager operation runs, so the edit
  // itself broadcasts nothing. An unknown id records a fatal failure, but that only ends this
  // helper and the calling test goes on.
  static void edit(HelpMeDoTaskManager& manager, std::string_view task_id,
                   const std::function<void(HelpMeDoTask&)>& change) {
    auto tasks = manager.lock_tasks();
    for (HelpMeDoTask& t : *tasks) {
      if (t.task_id == task_id) return change(t);
    }
    FAIL() << "no task " << task_id;
  }
};
}  // namespace voxella::core

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

namespace json = base::json;
using core::HelpMeDoTask;
using model::AgentTaskStatus;
using Peer = core::HelpMeDoTaskManagerTestPeer;

// Keeps broadcasts in arrival order instead of delivering them. Name and payload share one string
// split by a space, which works as long as event names contain no space: event_names() cuts at the
// first one.
struct RecordingSink final : storage::EventSink {
  std::mutex mutex;
  std::vector<std::string> events;  // "name payload"
  base::Result<void> broadcast(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    events.push_back(std::string(event) + " " + std::string(payload));
    return base::Ok();
  }
};

// What a task is made into before the command runs.
enum class TaskSetup { Running, Queued, Succeeded, Failed, Cancelled, ReadSucceeded, PinnedSucceeded };

class HelpMeDoCommandsTest : public ::testing::Test {
 protected:
  // The manager and the tests share one sink, so what a command broadcasts can be read back here.
  // The receiver is filled in the body because the channel's two ends are made together and the
  // sending end goes to the services.
  HelpMeDoCommandsTest() : runtime_(1, 1), sink_(std::make_shared<RecordingSink>()) {
    auto [tx, rx] = runtime::make_runtime_channel();
    receiver_.emplace(std::move(rx));
    services_ = std::make_shared<AppServices>(std::move(tx));
    services_->help_me_do = std::make_shared<core::HelpMeDoTaskManager>(sink_);
    app_.manage(services_);
  }
  // The runtime is stopped while the services, sink and app are still alive, since members are
  // destroyed only after this body.
  ~HelpMeDoCommandsTest() override { runtime_.shutdown(); }

  core::HelpMeDoTaskManager& manager() { return *services_->help_me_do; }

  // Creates a task through the manager, then forces it into the wanted state. Creation leaves the
  // task running, so the Running setup only has to mark it unread. Setups that do not touch unread
  // or pinned keep what creation gave.
  std::string add(TaskSetup setup, std::string_view instruction = "做点什么") {
    model::IntentDiagnostics diagnostics;
    diagnostics.primary_material = "none";
    auto created = manager().create_help_me_do_task("trace-1", model::AgentTaskKind::Text, std::string(instruction),
                                                    model::ContextSource::ClipboardText, std::nullopt, diagnostics);
    const std::string id = created.task.task_id;
    // The id is copied out of the creation result first, because the edit finds the stored task by
    // id rather than changing the returned one.
    Peer::edit(manager(), id, [&](HelpMeDoTask& t) {
      switch (setup) {
        case TaskSetup::Running:
          t.unread = true;
          break;
        case TaskSetup::Queued:
          t.status = AgentTaskStatus::Queued;
          break;
        case TaskSetup::Succeeded:
          t.status = AgentTaskStatus::Succeeded;
          t.unread = true;
          break;
        case TaskSetup::ReadSucceeded:
          t.status = AgentTaskStatus::Succeeded;
          t.unread = false;
          break;
        case TaskSetup::PinnedSucceeded:
          t.status = AgentTaskStatus::Succeeded;
          t.pinned = true;
          break;
        case TaskSetup::Failed:
          t.status = AgentTaskStatus::Failed;
          break;
        case TaskSetup::Cancelled:
          t.status = AgentTaskStatus::Cancelled;
          break;
      }
    });
    return id;
  }

  // The error text, or "ok:" and the answer.
  std::string run(std::string_view command, const std::string& args, std::string_view label = "agent-card") {
    // Both labels get the same value because commands are allowed or refused by the calling
    // window: the capsule may list tasks but may not fetch agent input.
    framework::InvokeRequest request;
    request.command = std::string(command);
    request.args_text = args;
    request.window_label = request.webview_label = std::string(label);
    // The responder writes into this local by reference, so the answer has to arrive before run()
    // returns.
    std::optional<framework::InvokeAnswer> got;
    framework::Responder responder([&](framework::InvokeAnswer a) { got = std::move(a); });
    // A true result means the handler took the command on; whether the command succeeded is told
    // only by the answer.
    EXPECT_TRUE(invoke_handler(app_, runtime_, request, responder));
    if (!got) return "no answer";  // sync commands answer before returning
    return got->ok ? "ok:" + json::write(got->value) : got->error;
  }

  // Takes the sink's mutex itself, so a caller must not already hold it: std::mutex is not
  // recursive and the test would hang.
  std::vector<std::string> event_names() {
    std::lock_guard lock(sink_->mutex);
    std::vector<std::string> names;
    for (const auto& e : sink_->events) names.push_back(e.substr(0, e.find(' ')));
    return names;
  }

  framework::App app_;
  base::Runtime runtime_;
  std::shared_ptr<RecordingSink> sink_;
  std::optional<runtime::RuntimeReceiver> receiver_;
  std::shared_ptr<AppServices> services_;
};

// Replaces the first $ID only and returns a template without one unchanged, which is how the rows
// with the id "nope" pass through. The id goes in unescaped, so it must be valid inside a JSON
// string.
std::string with_id(std::string_view json_template, const std::string& id) {
  std::string out(json_template);
  const std::size_t at = out.find("$ID");
  if (at != std::string::npos) out.replace(at, 3, id);
  return out;
}

TEST_F(HelpMeDoCommandsTest, EdgeCases) {
  // One row is one command on one fresh task. The check runs only when the task is expected to
  // survive, and a row without one stops at the status.
  struct Case {
    std::string_view name;
    TaskSetup setup;
    std::string_view command;
    std::string_view args;  // $ID is the task's id
    std::string_view answer_has;  // a part of the answer (or the whole error)
    std::vector<std::string> events;
    std::optional<AgentTaskStatus> status_after;  // none: the task is gone
    std::function<void(const HelpMeDoTask&)> check = nullptr;
  };
  // Three patterns run through the rows. A report for a finished task keeps the stored status yet
  // still broadcasts an upsert: aborted on a succeeded task answers succeeded. A refused call,
  // such as an unknown status or id, broadcasts nothing and leaves the task as it was. Pure reads,
  // the takeover and the retry info, broadcast nothing either.
  const std::vector<Case> cases{
      {"succeeded with empty text", TaskSetup::Running, "report_help_me_do_agent_result",
       R"({"taskId":"$ID","status":"succeeded","text":""})", R"("status":"succeeded")", {"help_me_do_task_upsert"},
       AgentTaskStatus::Succeeded,
       [](const HelpMeDoTask& t) {
         EXPECT_EQ(t.result_text, "");
         // The report names neither a provider nor a duration, so these two values are the
         // defaults the command fills in.
         EXPECT_EQ(t.provider, "agent");
         EXPECT_EQ(t.duration_ms, 0u);
       }},
      {"succeeded without text", TaskSetup::Running, "report_help_me_do_agent_result",
       R"({"taskId":"$ID","status":"succeeded"})", "succeeded status requires text", {}, AgentTaskStatus::Running},
      {"failed with defaults", TaskSetup::Running, "report_help_me_do_agent_result",
       R"({"taskId":"$ID","status":"failed","text":null})", R"("error_code":"ERR_AGENT_FAILED")",
       {"help_me_do_task_upsert"}, AgentTaskStatus::Failed,
       [](const HelpMeDoTask& t) { EXPECT_EQ(t.error_message, "Agent 任务失败"); }},
      {"aborted after finishing", TaskSetup::Succeeded, "report_help_me_do_agent_result",
       R"({"taskId":"$ID","status":"aborted"})", R"("status":"succeeded")", {"help_me_do_task_upsert"},
       AgentTaskStatus::Succeeded},
      {"report for a cancelled task", TaskSetup::Cancelled, "report_help_me_do_agent_result",
       R"({"taskId":"$ID","status":"succeeded","text":"x"})", R"("status":"cancelled")", {"help_me_do_task_upsert"},
       AgentTaskStatus::Cancelled},
      {"status in another case", TaskSetup::Running, "report_help_me_do_agent_result",
       R"({"taskId":"$ID","status":"Succeeded","text":"x"})",
       "invalid status: Succeeded (expected succeeded | failed | aborted)", {}, AgentTaskStatus::Running},
      {"takeover of a failed task", TaskSetup::Failed, "get_help_me_do_agent_input", R"({"taskId":"$ID"})",
       R"("instruction":"做点什么")", {}, AgentTaskStatus::Failed},
      {"takeover from the capsule", TaskSetup::Running, "get_help_me_do_agent_input", R"({"taskId":"$ID"})", "", {},
       AgentTaskStatus::Running},
      {"clear a running task", TaskSetup::Running, "clear_help_me_do_task", R"({"taskId":"$ID"})", "ok:true",
       {"help_me_do_task_removed"}, std::nullopt},
      {"clear an unknown id", TaskSetup::Running, "clear_help_me_do_task", R"({"taskId":"nope"})", "ok:false", {},
       AgentTaskStatus::Running},
      {"mark an already read task", TaskSetup::ReadSucceeded, "mark_help_me_do_task_read", R"({"taskId":"$ID"})",
       "ok:null", {"help_me_do_task_upsert"}, AgentTaskStatus::Succeeded},
      {"mark an unknown id", TaskSetup::Running, "mark_help_me_do_task_read", R"({"taskId":"nope"})",
       "task not found: nope", {}, AgentTaskStatus::Running},
      {"cancel a succeeded task", TaskSetup::Succeeded, "cancel_help_me_do_task", R"({"taskId":"$ID"})", "", {},
       AgentTaskStatus::Succeeded},
      {"cancel a running task", TaskSetup::Running, "cancel_help_me_do_task", R"({"taskId":"$ID"})",
       R"("status":"cancelled")", {"help_me_do_task_upsert"}, AgentTaskStatus::Cancelled,
       [](const HelpMeDoTask& t) { EXPECT_FALSE(t.unread); }},
      {"retry a running task", TaskSetup::Running, "get_help_me_do_retry_info", R"({"taskId":"$ID"})",
       "cannot retry a running task", {}, AgentTaskStatus::Running},
      {"retry a failed task", TaskSetup::Failed, "get_help_me_do_retry_info", R"({"taskId":"$ID"})",
       R"({"original_task_id":")", {}, AgentTaskStatus::Failed},
      {"retry an unknown id", TaskSetup::Failed, "get_help_me_do_retry_info", R"({"taskId":"nope"})",
       "task not found: nope", {}, AgentTaskStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Cleared before add(), not after, so an event sent by creating the task would be counted too.
    // Rows that expect no events therefore also prove that creation is silent.
    sink_->events.clear();
    const std::string id = add(c.setup);
    // The label hangs on the row's name. Renaming that row in the table without changing it here
    // would run it from agent-card, where the takeover is allowed.
    const std::string label = c.name == "takeover from the capsule" ? "capsule" : "agent-card";
    const std::string answer = run(c.command, with_id(c.args, id), label);
    std::string expected_part(c.answer_has);
    // These two rows get their expected text here instead of from the table. The cancel message
    // contains the task's id, which exists only once add() has run.
    if (c.name == "takeover from the capsule") expected_part = "not allowed";
    if (c.name == "cancel a succeeded task") expected_part = "task " + id + " is not running (current: Succeeded)";
    // A substring match, so a row can name one field of a long JSON answer; the full answer is
    // printed when it is missing.
    EXPECT_NE(answer.find(expected_part), std::string::npos) << answer;
    EXPECT_EQ(event_names(), c.events);
    auto after = manager().get_help_me_do_task(id);
    if (!c.status_after) {
      EXPECT_FALSE(after);
    } else {
      // Fatal, because the next lines dereference the task. It ends the whole test, so later rows
      // do not run.
      ASSERT_TRUE(after);
      EXPECT_EQ(after->status, *c.status_after);
      if (c.check) c.check(*after);
    }
    // Leaves the manager without this row's task. For the row that cleared it already there is
    // nothing left to remove, and anything broadcast here is dropped by the clear at the start of
    // the next round.
    manager().remove_help_me_do_task(id);
  }
}

TEST_F(HelpMeDoCommandsTest, TakeoverAcknowledgesOnceAndChangesNothingElse) {
  const std::string id = add(TaskSetup::Running);
  // A snapshot to compare updated_at against, since a takeover must not count as a change to the
  // task.
  const auto before = manager().get_help_me_do_task(id);
  EXPECT_FALSE(manager().is_takeover_acknowledged(id));
  // The second round shows that fetching the input again gives the same answer and does not undo
  // the acknowledgement.
  for (int i = 0; i < 2; ++i) {
    const std::string answer = run("get_help_me_do_agent_input", with_id(R"({"taskId":"$ID"})", id), "main");
    // rfind with position 0 is a starts-with test, so this also fixes the key order: task_id
    // first, then instruction.
    EXPECT_EQ(answer.rfind("ok:{\"task_id\":\"" + id + "\",\"instruction\":\"做点什么\"", 0), 0u) << answer;
  }
  EXPECT_TRUE(manager().is_takeover_acknowledged(id));
  EXPECT_EQ(manager().get_help_me_do_task(id)->updated_at, before->updated_at);
  EXPECT_TRUE(event_names().empty());
  EXPECT_EQ(run("get_help_me_do_agent_input", R"({"taskId":"nope"})", "main"), "task not found: nope");
}

TEST_F(HelpMeDoCommandsTest, ListIsNewestFirstWithCountersAndClearCompletedKeepsRunningAndPinned) {
  const std::string running = add(TaskSetup::Running);
  const std::string queued = add(TaskSetup::Queued);
  const std::string done = add(TaskSetup::Succeeded);
  const std::string pinned = add(TaskSetup::PinnedSucceeded);
  // Tasks made in quick succession could share a creation time, so distinct times from 1 to 4 are
  // forced to make the expected order certain.
  Peer::edit(manager(), running, [](HelpMeDoTask& t) { t.created_at = 1; });
  Peer::edit(manager(), queued, [](HelpMeDoTask& t) { t.created_at = 2; });
  Peer::edit(manager(), done, [](HelpMeDoTask& t) { t.created_at = 3; });
  Peer::edit(manager(), pinned, [](HelpMeDoTask& t) { t.created_at = 4; });

  const std::string list = run("list_help_me_do_tasks", "{}", "capsule");
  const auto order = {pinned, done, queued, running};
  std::size_t at = 0;
  // Each id must be found further into the JSON text than the one before it, which checks the
  // order without parsing the list.
  for (const auto& id : order) {
    const std::size_t found = list.find(id);
    ASSERT_NE(found, std::string::npos) << id;
    EXPECT_GT(found, at) << "not newest first: " << id;
    at = found;
  }
  // The queued task is in the total of 4 but not in running, which is 1. The 2 unread fit the
  // running and the succeeded task, the ones add() marks unread.
  EXPECT_NE(list.find(R"("counters":{"total":4,"running":1,"unread":2})"), std::string::npos) << list;

  // The answer counts removed tasks. Four minus the running and the pinned one leaves 2, so a
  // queued task is cleared along with the succeeded one.
  EXPECT_EQ(run("clear_completed_help_me_do_tasks", "{}", "capsule"), "ok:2");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"help_me_do_task_removed", "help_me_do_task_removed"}));
  {
    // The block releases the sink before event_names() below locks it again.
    std::lock_guard lock(sink_->mutex);
    const auto counters = [](const std::string& e) { return e.substr(e.find("\"counters\"")); };
    // Both removal events must carry the same counters, so they describe the state after the whole
    // clear and not a countdown from one removal to the next. An event without counters makes
    // substr throw and fails the test.
    EXPECT_EQ(counters(sink_->events[0]), counters(sink_->events[1]));
  }
  EXPECT_TRUE(manager().get_help_me_do_task(running));
  EXPECT_TRUE(manager().get_help_me_do_task(pinned));
  sink_->events.clear();
  EXPECT_EQ(run("clear_completed_help_me_do_tasks", "{}", "capsule"), "ok:0");
  EXPECT_TRUE(event_names().empty());
  // The receiver was kept from the constructor for this: an empty channel after all the commands
  // above proves that none of them sent a message.
  EXPECT_FALSE(receiver_->try_recv()) << "task commands never talk to the runtime";
}

}  // namespace
}  // namespace voxella::app::commands
