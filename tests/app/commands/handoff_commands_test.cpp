/*
 * Checks the commands by which a window hands work to the runtime. followup_command is tested on
 * its own as a plain function; the others go through invoke_handler, which answers through a
 * callback that the fixture turns into a future. The fixture keeps the receiving end of the
 * channel, so a test can read what a command queued, let the channel fill up, or close it.
 * Refusals and failures are compared by their exact text.
 */
#include "app/commands/handoff_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/commands/command_dispatcher.h"
#include "base/json/value.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
namespace user = runtime::user;
// Upper limit for answers that are expected to arrive; a wait ends as soon as the answer is there.
constexpr auto kWait = 10s;
// Has to match the channel's real capacity: with a smaller number the call in the full-channel
// test would find room and not wait, with a larger one the filling sends would fail.
constexpr std::size_t kChannelCapacity = 32;

// A cancel of true beats start, so start=true with cancel=true still cancels. Otherwise start
// decides between start and stop, and a cancel that is absent counts the same as false.
TEST(FollowupCommand, CancelWinsThenStopThenTheExactIntent) {
  struct Case {
    bool start;
    std::optional<bool> cancel;
    std::string_view intent;
    std::string_view expected;  // runtime command label
  };
  const Case cases[] = {
      {true, true, "speak", "user.role_capture_cancel"},
      {false, true, "speak", "user.role_capture_cancel"},
      {false, std::nullopt, "translate", "user.role_capture_stop"},
      {false, false, "speak", "user.role_capture_stop"},
      {true, std::nullopt, "speak", "user.role_capture_start"},
      {true, false, "translate", "user.role_capture_start"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::kind_label(followup_command(c.start, c.cancel, c.intent)), c.expected) << c.intent;
  }
  struct RoleCase {
    std::string_view intent;
    runtime::CaptureRole role;
  };
  // Intents match only letter for letter: "Speak" and " speak" are neither lowercased nor trimmed,
  // and whatever is not recognised becomes Ask instead of an error.
  const RoleCase roles[] = {{"speak", runtime::CaptureRole::Speak},
                            {"translate", runtime::CaptureRole::Translate},
                            {"Speak", runtime::CaptureRole::Ask},
                            {"ask", runtime::CaptureRole::Ask},
                            {" speak", runtime::CaptureRole::Ask},
                            {"", runtime::CaptureRole::Ask}};
  for (const auto& r : roles) {
    auto command = followup_command(true, std::nullopt, r.intent);
    const auto* start = command.get_if<user::RoleCaptureStart>();
    ASSERT_NE(start, nullptr) << r.intent;
    EXPECT_EQ(start->role, r.role) << r.intent;
  }
}

// A call and the error text it must answer.
struct ErrorCase {
  std::string_view command;
  std::string_view args;
  std::string_view label;
  std::string_view expected;
};

// Holds both ends of the runtime channel: the sender goes into the services the commands use, the
// receiver stays with the test.
class HandoffTest : public ::testing::Test {
 protected:
  HandoffTest() : runtime_(2, 2) {
    auto [tx, rx] = runtime::make_runtime_channel();
    // Kept in an optional so that a test can destroy the receiver early and thereby close the
    // channel.
    receiver_.emplace(std::move(rx));
    services_ = std::make_shared<AppServices>(std::move(tx));
    app_.manage(services_);
  }
  // A destructor's body runs before the members are destroyed, so the runtime is shut down while
  // the app, the receiver and the services still exist.
  ~HandoffTest() override { runtime_.shutdown(); }

  // Returns at once with a future, so a test can look at a call that has not been answered yet;
  // call() adds the wait.
  std::future<framework::InvokeAnswer> start(std::string_view command, std::string_view args,
                                             std::string_view label) {
    framework::InvokeRequest request;
    request.command = std::string(command);
    request.args_text = std::string(args);
    request.window_label = request.webview_label = std::string(label);
    // A promise cannot be copied and the answer may come after this function has returned, so the
    // callback shares ownership of it.
    auto promise = std::make_shared<std::promise<framework::InvokeAnswer>>();
    auto future = promise->get_future();
    framework::Responder responder([promise](framework::InvokeAnswer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(invoke_handler(app_, runtime_, request, responder));
    return future;
  }
  framework::InvokeAnswer call(std::string_view command, std::string_view args, std::string_view label) {
    auto f = start(command, args, label);
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready) << command;
    return f.get();
  }

  framework::App app_;
  base::Runtime runtime_;
  std::optional<runtime::RuntimeReceiver> receiver_;
  std::shared_ptr<AppServices> services_;
};

// Reads the channel after every answer, so each case starts with it empty. The follow-up case
// sends start and cancel together and must arrive as a cancel. An empty taskId is accepted by
// prepare_agent_insert, unlike replace_selection.
TEST_F(HandoffTest, EachCommandQueuesItsOneRuntimeCommandAndAnswersNull) {
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view label;
    std::string_view sent;
  };
  const Case cases[] = {
      {"resume_insert", "{}", "capsule", "user.resume_insert"},
      {"replace_selection", R"({"taskId":" t1 "})", "result-card", "user.replace_selection"},
      {"prepare_agent_insert", R"({"taskId":"","text":""})", "main", "user.prepare_agent_insert"},
      {"agent_card_followup_capture", R"({"start":true,"cancel":true,"intent":"speak"})", "agent-card",
       "user.role_capture_cancel"},
      {"dismiss_pending_insert", "{}", "result-card", "user.dismiss_pending_insert"},
      {"notify_result_card_ready", "{}", "result-card", "internal.result_card_ready"},
      {"notify_result_card_closed", "{}", "result-card", "internal.result_card_closed"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args, c.label);
    ASSERT_TRUE(answer.ok) << c.command << ": " << answer.error;
    EXPECT_TRUE(answer.value.is_null());
    // Does not wait, so the command has to be in the channel by the time the call is answered.
    auto sent = receiver_->try_recv();
    ASSERT_TRUE(sent) << c.command;
    EXPECT_EQ(runtime::kind_label(*sent), c.sent);
    EXPECT_FALSE(receiver_->try_recv()) << c.command << " sent more than one command";
  }
}

// Blankness is judged on the trimmed id, but the id is sent untrimmed. The third blank is an
// ideographic space and a tab, so the check goes beyond ASCII spaces.
TEST_F(HandoffTest, ReplaceSelectionSendsTheIdUnchangedAndRefusesABlankOne) {
  for (auto blank : {R"({"taskId":" "})", R"({"taskId":""})", R"({"taskId":"\u3000\t"})"}) {
    auto answer = call("replace_selection", blank, "result-card");
    EXPECT_EQ(answer.error, "task_id is required") << blank;
  }
  // None of the three refused calls may have left a command behind, or the next receive would read
  // the wrong one.
  EXPECT_FALSE(receiver_->try_recv());
  ASSERT_TRUE(call("replace_selection", R"({"taskId":" t1 "})", "result-card").ok);
  auto sent = receiver_->try_recv();
  ASSERT_TRUE(sent);
  ASSERT_NE(sent->get_if<user::ReplaceSelection>(), nullptr);
  EXPECT_EQ(sent->get_if<user::ReplaceSelection>()->task_id, " t1 ");
}

TEST_F(HandoffTest, AFullChannelMakesTheCallWaitUntilOneValueIsTaken) {
  for (std::size_t i = 0; i < kChannelCapacity; ++i) {
    // Fills all 32 places with a command whose content does not matter here.
    ASSERT_TRUE(services_->runtime_sender.try_send(user::CancelCurrentTask{}).sent());
  }
  // Uses start() because call() would wait for an answer that cannot come until a place is free.
  auto pending = start("resume_insert", "{}", "result-card");
  // Still unanswered after 100 ms: a full channel makes the call wait, neither failing nor
  // dropping the command.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(receiver_->try_recv());
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(pending.get().ok);
  // One value was taken and the waiting one moved in: 32 - 1 + 1 = 32.
  EXPECT_EQ(receiver_->buffered(), kChannelCapacity);
}

TEST_F(HandoffTest, AClosedChannelAnswersEachCommandsSendFailure) {
  // Destroying the only receiver closes the channel, so the sends below fail at once instead of
  // waiting.
  receiver_.reset();
  const ErrorCase cases[] = {
      {"resume_insert", "{}", "main", "发送 ResumeInsert 失败: channel closed"},
      {"replace_selection", R"({"taskId":"t"})", "result-card", "发送 ReplaceSelection 失败: channel closed"},
      {"prepare_agent_insert", R"({"taskId":"t","text":"x"})", "agent-card",
       "发送 PrepareAgentInsert 失败: channel closed"},
      {"agent_card_followup_capture", R"({"start":false,"intent":"x"})", "main",
       "发送追问 RoleCapture 失败: channel closed"},
      {"dismiss_pending_insert", "{}", "result-card", "发送 DismissPendingInsert 失败: channel closed"},
      {"notify_result_card_ready", "{}", "result-card", "发送 ResultCardReady 失败: channel closed"},
      {"notify_result_card_closed", "{}", "result-card", "发送 ResultCardClosed 失败: channel closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args, c.label).error, c.expected) << c.command;
}

// The first case also has an empty taskId, yet the answer names the window and not the missing id,
// which shows that the window is checked first.
TEST_F(HandoffTest, AWrongWindowGetsTheRefusalBeforeAnyOtherCheck) {
  const ErrorCase cases[] = {
      {"replace_selection", R"({"taskId":""})", "main", "replace_selection must come from result-card webview"},
      {"dismiss_pending_insert", "{}", "main", "dismiss_pending_insert must come from result-card webview"},
      {"notify_result_card_ready", "{}", "main", "result-card ready must come from result-card webview"},
      {"notify_result_card_closed", "{}", "capsule", "result-card closed notice must come from result-card webview"},
      {"prepare_agent_insert", R"({"taskId":"t","text":"x"})", "capsule", "not allowed"},
      {"prepare_agent_insert", R"({"taskId":"t","text":"x"})", "tray-popup", "not allowed"},
      {"agent_card_followup_capture", R"({"start":true,"intent":"speak"})", "result-card", "not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args, c.label).error, c.expected) << c.command;
  EXPECT_FALSE(receiver_->try_recv()) << "a refused call sends nothing";
}

TEST_F(HandoffTest, CopyWritesTheTextAsGivenAndNamesAFailedWrite) {
  std::vector<std::string> written;
  bool accept = true;
  // Captures by reference, so changing accept further down changes what the installed writer
  // returns.
  services_->set_clipboard_text = [&](std::string_view text) {
    written.emplace_back(text);
    return accept;
  };
  // The leading space and the newline must survive, as the text is not trimmed. Inside the raw
  // literal \n is a JSON escape, which the parser turns into a real newline.
  auto copied = call("copy_text_to_clipboard", R"({"text":" 你好\n"})", "result-card");
  ASSERT_TRUE(copied.ok) << copied.error;
  EXPECT_TRUE(copied.value.is_null());
  EXPECT_EQ(written, std::vector<std::string>{" 你好\n"});
  EXPECT_FALSE(receiver_->try_recv()) << "copying leaves the pending insert to the card's own dismissal";

  accept = false;
  EXPECT_EQ(call("copy_text_to_clipboard", R"({"text":"x"})", "main").error, "剪贴板写入失败");
  // Having no writer at all gives the same error as a writer that returns false, so the page needs
  // to handle just one failure.
  services_->set_clipboard_text = nullptr;
  EXPECT_EQ(call("copy_text_to_clipboard", R"({"text":"x"})", "main").error, "剪贴板写入失败");
}

}  // namespace
}  // namespace voxella::app::commands
