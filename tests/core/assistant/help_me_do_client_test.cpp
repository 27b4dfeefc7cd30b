/*
 * Runs the /help-me-do client against a local fake HTTP backend and checks the request it sends,
 * the outcome it makes of an answer, the lines it logs and the moment it gives up. The fixture
 * builds a job aimed at that backend, sets a canned reply, spawns the client coroutine on a small
 * runtime and waits on a future for the outcome, which is either a completion or a failure. Timing
 * checks freeze the client's clock and move it by hand, while the waits on futures run in real
 * time. The last test needs none of this: it feeds strings to the function that splits an error
 * code from its message.
 */
#include "core/assistant/help_me_do_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/backend/backend_fixtures.h"
#include "support/fake_backend.h"
#include "support/https_backend.h"

// The fixtures name only the fields that matter; the rest are value-initialised on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
namespace worker = model::runtime::worker;
using namespace std::chrono_literals;
using test_support::FakeBackend;
using test_support::closed_port;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::Stall;

// The futures wait in real time, so moving a FrozenClock neither uses up nor extends this bound.
constexpr auto kResultWait = 20s;  // real-time bound for an outcome that should come at once

// Here n counts units, not bytes: repeat("字", 80) is 80 characters but 240 bytes of UTF-8. Zero
// gives an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class HelpMeDoClientTest : public ::testing::Test {
 protected:
  // The base URL ends in a slash on purpose, so a client that simply joined it to "/help-me-do"
  // would ask for a path with two. The base text differs from the instruction by its final "。",
  // which lets a failure test tell which of the two came back.
  HelpMeDoJob job(std::string instruction = "帮我查一下") {
    return HelpMeDoJob{.trace_id = "trace-1",
                       .task_id = "hmd-task-1",
                       .instruction = std::move(instruction),
                       .api_base_url = backend.base_url() + "/",
                       .skill_route = {"web_search", "medium", {"r1", "r2"}, "text"},
                       .base_text = "帮我查一下。"};
  }
  // The struct holds pointers to fixture members, so these must outlive a call that uses it. The
  // last slot is null here; the unbuildable-client test puts its own client factory there.
  HelpMeDoBackend deps() { return {&access, &users, nullptr}; }

  // The spawned lambda captures nothing and takes its state as parameters. Parameters are kept in
  // the coroutine frame, whereas captures would live in the closure object, which is gone once the
  // spawn statement ends. The promise is shared so that it lasts until the outcome is set on the
  // runtime's side.
  std::future<HelpMeDoOutcome> start(HelpMeDoJob j) {
    auto done = std::make_shared<std::promise<HelpMeDoOutcome>>();
    // The future is taken before the promise is handed to the coroutine, and get_future may be
    // called just once per promise.
    auto future = done->get_future();
    (void)runtime.spawn([](std::shared_ptr<std::promise<HelpMeDoOutcome>> done, HelpMeDoJob j,
                           HelpMeDoBackend b) -> asio::awaitable<void> {
      done->set_value(co_await call_help_me_do(std::move(j), b));
    }(done, std::move(j), deps()));
    return future;
  }
  // Blocks until the outcome is there, so two calls in a row reach the backend in that order. A
  // late outcome is recorded with EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  HelpMeDoOutcome call(HelpMeDoJob j) {
    auto future = start(std::move(j));
    EXPECT_EQ(future.wait_for(kResultWait), std::future_status::ready);
    return future.get();
  }
  // The handler owns copies of the status and body, since it runs long after this function has
  // returned. Calling this again within a test changes the reply for the requests that follow.
  void answer(int status, std::string body) {
    backend.route("POST", "/help-me-do",
                  [status, body](const FakeRequest&) { return FakeResponse::json(body, status); });
  }

  // Declaration order matters: the access object below reads backend.base_url() while it is being
  // built, so the backend has to exist first.
  FakeBackend backend;
  BackendAccess access{testing::env_of({{"PROXY_URL_CN", backend.base_url() + "/"},
                                        {"VOICE_PROXY_TOKEN_CN", std::string(testing::kCnToken)}}),
                       "cn", built_in_region_bases()};
  ProxyUserTokenStore users;
  // Declared last and therefore destroyed first, while the backend, access and token store that
  // its coroutines point to are still alive.
  base::Runtime runtime{1, 1};
};

// Bodies are compared as whole strings, so a change of key order, of escaping or of which empty
// fields are left out breaks this test. The second job has no app name, window title or items, and
// its context must be a bare {} rather than an object with nulls.
TEST_F(HelpMeDoClientTest, TheRequestCarriesTheVoiceProxyHeadersAndTheBodyInKeyOrder) {
  users.store(testing::kUserToken);
  answer(200, R"({"ok":true,"text":"好"})");
  HelpMeDoJob with_items = job();
  with_items.app_name = "notepad.exe";
  with_items.window_title = "a.txt";
  with_items.captured_items = {{"sel-1", "selected_text", "selected_context", "选中的字", "2026-01-01T00:00:00.000Z"}};
  call(with_items);
  call(job());

  const auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/help-me-do") << "one slash between the base and the path";
  EXPECT_EQ(seen[0].header("X-Voice-Token"), std::string(testing::kCnToken));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(testing::kUserToken));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"trace_id":"trace-1","task_id":"hmd-task-1","instruction":"帮我查一下","skill_hint":"web_search",)"
            R"("route_confidence":"medium","route_reasons":["r1","r2"],"context":{"app_name":"notepad.exe",)"
            R"("window_title":"a.txt","text_items":[{"id":"sel-1","source":"selected_text","role":"selected_context",)"
            R"("text":"选中的字","captured_at":"2026-01-01T00:00:00.000Z"}]},"output":{"preferred_result":"text"}})");
  EXPECT_EQ(
      seen[1].body,
      R"({"trace_id":"trace-1","task_id":"hmd-task-1","instruction":"帮我查一下","skill_hint":"web_search",)"
      R"("route_confidence":"medium","route_reasons":["r1","r2"],"context":{},"output":{"preferred_result":"text"}})");
}

// Each row is one HTTP answer and the single outcome it must become. A row with a completed value
// expects a completion; otherwise the code and the start of the message are checked.
TEST_F(HelpMeDoClientTest, AnswersBecomeOneCompletionOrFailure) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // When set on the job, the completion asks for the card even though the answer itself says
    // needs_card is false.
    bool selected_text_operation = false;
    std::optional<worker::HelpMeDoCompleted> completed;
    std::string code;                 // of a failure
    std::string message_starts_with;  // of a failure
  };
  // Text is trimmed, so " 答案 " becomes "答案", and blank text counts as none. An answer with ok
  // false still completes if it has text or a non-blank message, with text taken first; without
  // either it fails, under its own error_code if it sent one, else ERR_HMD_100. A body that cannot
  // be parsed gives ERR_HMD_102 whatever the status, so "bad gateway" at 502 is a parse failure
  // and not an HTTP one.
  const std::vector<Case> cases = {
      {"full answer", 200,
       R"({"ok":true,"text":" 答案 ","provider":"p","model":"m","duration_ms":12,"needs_card":false,"x":[1]})", false,
       worker::HelpMeDoCompleted{"hmd-task-1", "答案", "p", "m", 12, false}},
      {"bare answer", 200, R"({"ok":true,"text":"a"})", false,
       worker::HelpMeDoCompleted{"hmd-task-1", "a", "unknown", "unknown", 0, false}},
      {"selected-text operation needs the card", 200, R"({"ok":true,"text":"a","needs_card":false})", true,
       worker::HelpMeDoCompleted{"hmd-task-1", "a", "unknown", "unknown", 0, true}},
      {"white-space text", 200, R"({"ok":true,"text":"  "})", false, std::nullopt, "ERR_HMD_102",
       "/help-me-do 返回空文本"},
      {"no text", 200, R"({"ok":true})", false, std::nullopt, "ERR_HMD_102", "/help-me-do 返回空文本"},
      {"degraded with a message", 200, R"({"ok":false,"message":" 稍后再试 "})", false,
       worker::HelpMeDoCompleted{"hmd-task-1", "稍后再试", "fallback", "friendly_unavailable", 0, false}},
      {"degraded text wins over the message", 200, R"({"ok":false,"text":"t","message":"m","provider":"q"})", false,
       worker::HelpMeDoCompleted{"hmd-task-1", "t", "q", "friendly_unavailable", 0, false}},
      {"refused at 503", 503, R"({"ok":false})", false, std::nullopt, "ERR_HMD_100", "HTTP 503 Service Unavailable"},
      {"refused with its own code", 429, R"({"ok":false,"error_code":"ERR_QUOTA_1","message":" "})", false,
       std::nullopt, "ERR_QUOTA_1", "HTTP 429 Too Many Requests"},
      {"no ok", 200, R"({"text":"a"})", false, std::nullopt, "ERR_HMD_102",
       "响应解析失败 (HTTP 200): missing field `ok`"},
      {"text twice", 200, R"({"ok":true,"text":"a","text":"b"})", false, std::nullopt, "ERR_HMD_102",
       "响应解析失败 (HTTP 200): duplicate field `text`"},
      {"not JSON", 200, "<html>", false, std::nullopt, "ERR_HMD_102", "响应解析失败 (HTTP 200): "},
      {"not JSON at 502", 502, "bad gateway", false, std::nullopt, "ERR_HMD_102", "响应解析失败 (HTTP 502): "},
  };
  for (const Case& c : cases) {
    // Capturing the row by reference works because the table outlives the loop and call() has its
    // outcome before the next row replaces the route.
    backend.route("POST", "/help-me-do", [&c](const FakeRequest&) { return FakeResponse::json(c.body, c.status); });
    HelpMeDoJob j = job();
    j.selected_text_operation = c.selected_text_operation;
    const HelpMeDoOutcome outcome = call(j);
    if (c.completed) {
      const auto* done = std::get_if<worker::HelpMeDoCompleted>(&outcome);
      // The streamed part is evaluated only when the assertion fails, so std::get for the failure
      // is not reached while the outcome is a completion.
      ASSERT_NE(done, nullptr) << c.name << ": " << std::get<worker::HelpMeDoFailed>(outcome).message;
      EXPECT_EQ(done->task_id, c.completed->task_id) << c.name;
      EXPECT_EQ(done->text, c.completed->text) << c.name;
      EXPECT_EQ(done->provider, c.completed->provider) << c.name;
      EXPECT_EQ(done->model, c.completed->model) << c.name;
      EXPECT_EQ(done->duration_ms, c.completed->duration_ms) << c.name;
      EXPECT_EQ(done->needs_card, c.completed->needs_card) << c.name;
    } else {
      const auto* failed = std::get_if<worker::HelpMeDoFailed>(&outcome);
      ASSERT_NE(failed, nullptr) << c.name;
      EXPECT_EQ(failed->task_id, "hmd-task-1");
      EXPECT_EQ(failed->fallback_text, "帮我查一下。") << c.name << ": a failure answers with the base text";
      EXPECT_EQ(failed->code, c.code) << c.name;
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The "not JSON" rows stop at the colon because the parser's own wording follows it.
      EXPECT_EQ(failed->message.rfind(c.message_starts_with, 0), 0U) << c.name << ": " << failed->message;
    }
  }
}

// An answer whose ok is a string is refused, and the message may give that string's length, 6 for
// "secret", but not the string. The same holds for instructions and answers in the log.
TEST_F(HelpMeDoClientTest, FaultTextsShowLengthsNeverValuesAndLinesCarryNoText) {
  base::CapturedLines lines;
  answer(200, R"({"ok":"secret"})");
  const HelpMeDoOutcome refused = call(job("私密指令"));
  const auto& failed = std::get<worker::HelpMeDoFailed>(refused);
  EXPECT_EQ(failed.code, "ERR_HMD_102");
  EXPECT_NE(failed.message.find("(6 chars)"), std::string::npos) << failed.message;
  EXPECT_EQ(failed.message.find("secret"), std::string::npos) << failed.message;

  // A second backend shows that the job's own api_base_url decides where the request goes, here
  // without a trailing slash.
  FakeBackend other;
  HelpMeDoJob j = job("私密指令");
  j.api_base_url = other.base_url();
  other.route("POST", "/help-me-do", [](const FakeRequest&) {
    return FakeResponse::json(R"({"ok":true,"text":"私密答案","route_override_reason":"why"})");
  });
  ASSERT_TRUE(std::holds_alternative<worker::HelpMeDoCompleted>(call(j)));

  // Logged lengths are bytes: "私密指令" has 4 characters of 3 bytes each, hence 12. The answer "私密答案"
  // is 12 for the same reason.
  EXPECT_TRUE(lines.contains("[help-me-do] start trace=trace-1 task=hmd-task-1 instruction_len=12"));
  EXPECT_TRUE(lines.contains("[help-me-do-client] 路由覆盖: why"));
  EXPECT_TRUE(lines.contains("[help-me-do] 成功: provider=unknown, model=unknown, dur=0ms, text_len=12"));
  EXPECT_TRUE(lines.contains_fragment("[help-me-do] failed: code=ERR_HMD_102, message_len="));
  // The instruction and the answer both begin with "私密", so one search over the captured lines
  // covers the two of them.
  for (const std::string& line : lines.lines()) {
    EXPECT_EQ(line.find("私密"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// The raw string literals hold JSON escapes, which become real line breaks once parsed. If those
// reached the log unescaped, one answer could write what looks like a separate line from another
// module.
TEST_F(HelpMeDoClientTest, TheBackendsWordsCannotForgeALogLine) {
  base::CapturedLines lines;
  answer(200, R"({"ok":true,"text":"答","provider":"p\n[auth] forged","model":"m\r\n[runtime] forged",)"
              R"("route_override_reason":"x\n[auth] forged"})");
  ASSERT_TRUE(std::holds_alternative<worker::HelpMeDoCompleted>(call(job())));
  // With a message this answer completes; the next one has the same shape but no message and so
  // ends as a failure, whose code is then logged.
  answer(200, R"({"ok":false,"error_code":"ERR_X\n[auth] forged","message":"m"})");
  ASSERT_TRUE(std::holds_alternative<worker::HelpMeDoCompleted>(call(job())));
  answer(200, R"({"ok":false,"error_code":"ERR_HMD_777\n[auth] forged"})");
  ASSERT_TRUE(std::holds_alternative<worker::HelpMeDoFailed>(call(job())));

  // The doubled backslash stands for one, so the line holds the four characters \x0a in place of
  // the break.
  EXPECT_TRUE(lines.contains("[help-me-do-client] 路由覆盖: x\\x0a[auth] forged"));
  EXPECT_TRUE(lines.contains(
      "[help-me-do] 成功: provider=p\\x0a[auth] forged, model=m\\x0d\\x0a[runtime] forged, dur=0ms, text_len=3"));
  // The code ends at the space before "forged". The line break is not such an end, so "[auth]"
  // stays in the code and must be escaped with it.
  EXPECT_TRUE(lines.contains_fragment("[help-me-do] failed: code=ERR_HMD_777\\x0a[auth], message_len="));
  for (const std::string& line : lines.lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

// The steps lie at 80 and 200 characters, and each is tried from both sides. They count
// characters, not bytes: 79 times "字" is 237 bytes and still gets the shortest limit.
TEST_F(HelpMeDoClientTest, TheTimeOutGrowsWithTheInstruction) {
  struct Case {
    std::size_t chars;
    std::chrono::seconds limit;
  };
  const std::vector<Case> cases = {{79, 20s}, {80, 30s}, {199, 30s}, {200, 45s}};
  FakeResponse stalled;
  // The backend accepts the request but holds back its reply, which leaves the time-out as the
  // thing that ends the call.
  stalled.stall = Stall::BeforeHead;
  backend.route("POST", "/help-me-do", [stalled](const FakeRequest&) { return stalled; });
  // A running total, because the backend goes on counting requests from one row to the next.
  std::size_t requests = 0;
  for (const Case& c : cases) {
    // Frozen before the call starts, so that the limit is measured on the clock the test moves.
    base::FrozenClock clock;
    auto pending = start(job(repeat("字", c.chars)));
    // The clock is moved only after the request has arrived, when the call is known to be under
    // way.
    ASSERT_TRUE(backend.wait_for_requests(++requests)) << c.chars;
    // For the 20s row the call must still be pending at 19s and fail at 20s. The 50ms wait is real
    // time, giving an early failure a chance to show.
    clock.advance(c.limit - 1s);
    EXPECT_NE(pending.wait_for(50ms), std::future_status::ready) << c.chars << ": failed before its time-out";
    clock.advance(1s);
    ASSERT_EQ(pending.wait_for(kResultWait), std::future_status::ready) << c.chars;
    const auto outcome = pending.get();
    const auto& failed = std::get<worker::HelpMeDoFailed>(outcome);
    EXPECT_EQ(failed.code, "ERR_HMD_101") << c.chars;
    EXPECT_EQ(failed.message, fmt::format("/help-me-do 请求超时 ({}s)", c.limit.count())) << c.chars;
  }
}

// Both faults carry ERR_HMD_103, so only the message tells a proxy that cannot be reached from a
// client that could not be created.
TEST_F(HelpMeDoClientTest, UnreachableProxyAndUnbuildableClientFailWithTheBaseText) {
  HelpMeDoJob j = job();
  j.api_base_url = "http://127.0.0.1:" + std::to_string(closed_port());
  const auto outcome = call(j);
  const auto& unreachable = std::get<worker::HelpMeDoFailed>(outcome);
  EXPECT_EQ(unreachable.code, "ERR_HMD_103");
  EXPECT_EQ(unreachable.message, "代理服务不可达");
  EXPECT_EQ(unreachable.fallback_text, "帮我查一下。");

  HelpMeDoBackend broken{&access, &users, [](HttpClientOptions) -> base::Result<std::shared_ptr<HttpClient>> {
                           return base::Err("no curl");
                         }};
  // Spawned directly rather than through start(), since that helper always uses deps(). The join
  // result wraps the outcome, hence the check and the dereference.
  auto handle = runtime.spawn(call_help_me_do(job(), broken));
  auto result = handle.join();
  ASSERT_TRUE(result);
  const auto& unbuilt = std::get<worker::HelpMeDoFailed>(*result);
  EXPECT_EQ(unbuilt.code, "ERR_HMD_103");
  EXPECT_EQ(unbuilt.message, "HTTP client 创建失败: no curl");
}

// The wrapper turns the client's outcome into a command on the runtime channel, rather than
// returning it.
TEST_F(HelpMeDoClientTest, TheJobSendsOneWorkerEventAndDropsItOnAClosedChannel) {
  answer(200, R"({"ok":true,"text":"a"})");
  auto [sender, receiver] = model::runtime::make_runtime_channel();
  auto sent = runtime.spawn(request_help_me_do(job(), deps(), sender));
  ASSERT_TRUE(sent.join());
  // try_recv does not wait, so the join above is what guarantees that the event has been sent by
  // now.
  auto command = receiver.try_recv();
  ASSERT_TRUE(command.has_value());
  const auto* done = command->get_if<worker::HelpMeDoCompleted>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->text, "a");
  EXPECT_FALSE(receiver.try_recv().has_value()) << "exactly one event";

  // The runtime is gone: the job ends quietly.
  auto [lone_sender, lone_receiver] = model::runtime::make_runtime_channel();
  { auto gone = std::move(lone_receiver); }
  // The receiver was moved into a variable that died at its closing brace, so the send finds the
  // channel closed. The join must still succeed.
  EXPECT_TRUE(runtime.spawn(request_help_me_do(job(), deps(), lone_sender)).join());
}

// Cases for pulling an ERR_ code out of free text. Without one the code is ERR_HMD_999 and the
// whole text is the message.
TEST(SplitErrorCode, FindsTheCodeOrFallsBack) {
  struct Case {
    std::string text;
    std::string code;
    std::string message;
  };
  // A code needs at least 8 bytes, so "ERR_ABCD" counts and "ERR_ABC" does not. When ": " follows
  // the code, the message is what comes after it, and a prefix such as "pre " is dropped too. A
  // code in mid-sentence without ": " leaves the message whole.
  const std::vector<Case> cases = {
      {"boom", "ERR_HMD_999", "boom"},
      {"ERR_HMD_101: x", "ERR_HMD_101", "x"},
      {"ERR_HMD_103: /help-me-do 请求失败: reset", "ERR_HMD_103", "/help-me-do 请求失败: reset"},
      {"boom ERR_ABCDEFG more words", "ERR_ABCDEFG", "boom ERR_ABCDEFG more words"},
      {"a ERR_ABC b", "ERR_HMD_999", "a ERR_ABC b"},
      {"ERR_ABCD", "ERR_ABCD", "ERR_ABCD"},             // 8 bytes: a code
      {"ERR_ABCD: x", "ERR_ABCD", "x"},                 // ": " at byte 8: a code
      {"ERR_ABC: x", "ERR_ABC:", "ERR_ABC: x"},         // ": " at byte 7: the token up to the space decides
      {"ERR_AB CD: x", "ERR_HMD_999", "ERR_AB CD: x"},  // a space before ": "
      {"pre ERR_HMD_100: HTTP 503 Service Unavailable", "ERR_HMD_100", "HTTP 503 Service Unavailable"},
      {"", "ERR_HMD_999", ""},
  };
  for (const Case& c : cases) {
    const auto [code, message] = split_error_code(c.text);
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace voxella::core
