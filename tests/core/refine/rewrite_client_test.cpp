/*
 * Checks how a text is sent to a rewrite service and how the answer becomes an outcome or an
 * error. The budget and validation tests call plain functions; the rest run a coroutine on the
 * fixture's runtime against a fake HTTPS backend and collect its result with finish().
 * organize_with_budget works out the time limit from the request, while call_rewrite is told the
 * limit and whether a retry is allowed. Tests about time freeze the clock, wait in real time for a
 * request or log line, and only then move the clock on.
 */
#include "core/refine/rewrite_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/backend/backend_access.h"
#include "core/backend/backend_fixtures.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"
#include "support/boxed_task.h"
#include "support/fake_backend.h"
#include "support/https_backend.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using model::ResultCardLongOrganize;
using model::RewriteRequest;
using model::RewriteResponse;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::Stall;
using test_support::closed_port;

constexpr auto kResultWait = 20s;  // real-time bound for a result that should come at once
constexpr auto kQuietWait = 50ms;  // real time given to something that must not happen
constexpr std::string_view kRewritePath = "/api/rewrite";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// `n` code points of three bytes each, so a byte count would land on another row.
std::string han(std::size_t n) { return repeat("字", n); }

RewriteRequest request_of(std::string base_result) {
  RewriteRequest request;
  request.trace_id = "trace-1";
  // Copied before the next line moves the string away; the other order would read a moved-from
  // value.
  request.raw_asr = base_result;
  request.base_result = std::move(base_result);
  return request;
}

// The text goes into the JSON unescaped, so callers must pass text without quotes, backslashes or
// control characters. Doubled braces are how fmt writes a literal brace.
std::string answer_json(std::string_view text) { return fmt::format(R"({{"text":"{}","provider":"p1"}})", text); }

// Carries both fallback marks. The error code is the part the retry tests vary, since it decides
// whether a second attempt is made.
std::string fallback_json(std::string_view text, std::string_view error_code) {
  return fmt::format(R"({{"text":"{}","fallback_kind":"timeout_fallback","error_code":"{}"}})", text, error_code);
}

// The body is there but the answer stops before its head, so the client gets nothing and has to
// run into its time limit.
FakeResponse stalled() {
  FakeResponse response = FakeResponse::json(answer_json("late"));
  response.stall = Stall::BeforeHead;
  return response;
}

using CallTask = test_support::BoxedTask<base::Result<RewriteOutcome>>;

// The rewrite service on the fake backend over HTTPS, as a signed-in user with a voice-proxy token.
struct RewriteFixture : test_support::BackendRuntime, test_support::SignedInHttpsBackend {

  std::string base() const { return api_base(); }
  // Hands out pointers to the fixture's own members, so the fixture must outlive each call started
  // with them.
  RewriteBackend services() { return RewriteBackend{client.get(), &access, &users}; }

  CallTask spawn(asio::awaitable<base::Result<RewriteOutcome>> call) {
    return test_support::spawn_boxed(runtime, std::move(call));
  }
  // Takes the budget path, where the limit follows from the request; tests that set their own
  // limit or retry mode pass a call_rewrite to spawn instead.
  CallTask start(RewriteRequest request) { return spawn(organize_with_budget(base(), std::move(request), services())); }
};

base::Result<RewriteOutcome> finish(CallTask& task) { return test_support::finish_boxed(task, kResultWait); }

// Polls by the steady clock because base::Clock may be frozen, in which case a deadline taken from
// it would not pass. Gives up with false after 20 s.
bool wait_for_line(const base::CapturedLines& lines, std::string_view line) {
  const auto until = std::chrono::steady_clock::now() + kResultWait;
  while (!lines.contains(line)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The task type is looked at first, then the language, then the length. A translation gets 8500 ms
// up to 1200 characters, 20500 up to 4000 and 40500 beyond. Any other task in a language that is
// given and does not begin with "zh" gets 8500 whatever its length. The rest is graded by length,
// with steps at 14, 80, 300 and 1200 characters.
TEST(RewriteBudget, RowsAreTriedTopFirst) {
  struct Case {
    const char* name;
    std::optional<std::string> task_type;
    std::optional<std::string> input_language;
    std::string raw_asr;
    std::string base_result;
    std::uint64_t budget_ms;
  };
  const std::optional<std::string> translation = "translation";
  // Counting is done on trimmed text, with Unicode spaces trimmed as well: 13 characters inside
  // four white-space characters still get 3000 ms, where an untrimmed count of 17 would give 4300.
  // Translations count raw_asr; the length rows count base_result and turn to raw_asr only when
  // that is blank.
  const Case cases[] = {
      {"13 characters", {}, {}, "", han(13), 3000},
      {"14 characters", {}, {}, "", han(14), 4300},
      {"79 characters", {}, {}, "", han(79), 4300},
      {"80 characters", {}, {}, "", han(80), 5000},
      {"299 characters", {}, {}, "", han(299), 5000},
      {"300 characters", {}, {}, "", han(300), 9000},
      {"1199 characters", {}, {}, "", han(1199), 9000},
      {"1200 characters", {}, {}, "", han(1200), 13000},
      {"white space around is not counted", {}, {}, "", "\u3000 " + han(13) + "\n\u2003", 3000},
      {"translation of 1200", translation, {}, han(1200), "", 8500},
      {"translation of 1201", translation, {}, han(1201), "", 20500},
      {"translation of 4000", translation, {}, han(4000), "", 20500},
      {"translation of 4001", translation, {}, han(4001), "", 40500},
      {"translation counts the trimmed raw text", translation, {}, "  " + han(1200) + "\u3000", han(5000), 8500},
      {"translation wins over the language", translation, "en", han(1201), "", 20500},
      {"another task type is not a translation", "dictation", {}, han(5000), han(13), 3000},
      {"en", {}, "en", "", han(1200), 8500},
      {"a lone z", {}, "z", "", han(1200), 8500},
      {"upper-case ZH in blanks", {}, " ZH ", "", han(13), 3000},
      {"zh-CN", {}, "zh-CN", "", han(13), 3000},
      {"zh_TW in blanks", {}, "\tzh_TW ", "", han(14), 4300},
      {"a blank language is ignored", {}, " \u3000", "", han(13), 3000},
      {"an empty language is ignored", {}, "", "", han(80), 5000},
      {"blank base_result uses the trimmed raw_asr", {}, {}, "  " + han(13) + "  ", " \u3000 ", 3000},
      {"blank base_result, raw_asr of 14", {}, {}, han(14), "", 4300},
  };
  for (const Case& c : cases) {
    RewriteRequest request;
    request.task_type = c.task_type;
    request.input_language = c.input_language;
    request.raw_asr = c.raw_asr;
    request.base_result = c.base_result;
    EXPECT_EQ(rewrite_time_budget_ms(request), c.budget_ms) << c.name;
  }
}

ResultCardLongOrganize card(std::string kind, std::string body, std::vector<std::string> outline) {
  ResultCardLongOrganize out;
  out.card_kind = std::move(kind);
  out.body = std::move(body);
  out.outline = std::move(outline);
  return out;
}

// A card survives only if the output kind is "card", its own kind is exactly "long_organize", its
// body is not blank and at least one outline item is not blank. Failing that, the text is still
// accepted and the output kind falls back to "text". Missing or empty text is the one thing
// refused here.
TEST(RewriteValidation, TextDefaultsAndCards) {
  // The two lines differ in whether a card was sent at all: true for one that came but could not
  // be used, false for none.
  constexpr std::string_view kDowngradeTrue =
      "[organizer] output_kind=card 但 result_card 缺/不合法（present=true），降级为 text 注入";
  constexpr std::string_view kDowngradeFalse =
      "[organizer] output_kind=card 但 result_card 缺/不合法（present=false），降级为 text 注入";
  // One blank outline item beside a real one does not spoil the card.
  const ResultCardLongOrganize good = card("long_organize", "正文", {" ", "要点"});
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> output_kind;
    std::optional<ResultCardLongOrganize> card;
    std::optional<std::string> error;  // else accepted
    // Stays empty when the answer named no output kind: the fallback to "text" applies to answers
    // that asked for a card, and no default is filled in.
    std::optional<std::string> kept_kind;
    bool keeps_card = false;
    std::string_view line;  // the downgrade line, when one is due
  };
  const Case cases[] = {
      {"missing text", {}, {}, {}, "ERR_LLM_002: /rewrite 返回空文本", {}, false, {}},
      {"empty text", "", "card", good, "ERR_LLM_002: /rewrite 返回空文本", {}, false, {}},
      {"a single space is text", " ", {}, {}, {}, {}, false, {}},
      {"usable card", "t", "card", good, {}, "card", true, {}},
      {"all outline items blank",
       "t",
       "card",
       card("long_organize", "正文", {" ", "\u3000"}),
       {},
       "text",
       false,
       kDowngradeTrue},
      {"no outline", "t", "card", card("long_organize", "正文", {}), {}, "text", false, kDowngradeTrue},
      {"blank body", "t", "card", card("long_organize", " \n", {"要点"}), {}, "text", false, kDowngradeTrue},
      {"another card kind", "t", "card", card("Long_Organize", "正文", {"要点"}), {}, "text", false, kDowngradeTrue},
      {"card asked for, none sent", "t", "card", {}, {}, "text", false, kDowngradeFalse},
      {"a card on text output is dropped", "t", "text", good, {}, "text", false, {}},
      {"a card without output kind is dropped", "t", {}, good, {}, {}, false, {}},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so a downgrade line from an earlier row cannot satisfy a later one.
    base::CapturedLines lines;
    RewriteResponse response;
    response.text = c.text;
    response.output_kind = c.output_kind;
    response.result_card = c.card;
    // Set in each row to show that the fallback marks pass through validation unchanged; they do
    // not turn an answer into an error.
    response.fallback_kind = "kind";
    response.error_code = "ERR_LLM_001";
    const auto outcome = validate_rewrite_response(response);
    if (c.error) {
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error(), *c.error) << c.name;
      // A refused answer holds no outcome, so the checks below would have nothing to read.
      continue;
    }
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error();
    EXPECT_EQ(outcome->text, *c.text) << c.name;
    EXPECT_EQ(outcome->provider, "unknown") << c.name;
    EXPECT_EQ(outcome->prompt_version, "unknown") << c.name;
    EXPECT_EQ(outcome->fallback_kind, "kind") << c.name;
    EXPECT_EQ(outcome->error_code, "ERR_LLM_001") << c.name;
    EXPECT_EQ(outcome->output_kind, c.kept_kind) << c.name;
    EXPECT_EQ(outcome->result_card.has_value(), c.keeps_card) << c.name;
    if (c.keeps_card) {
      EXPECT_EQ(outcome->result_card, c.card) << c.name;
    }
    // Checked in both directions: rows without an expected line must not log a downgrade, which
    // covers cards dropped silently because the output kind did not ask for one.
    EXPECT_EQ(lines.contains_fragment("降级为 text"), !c.line.empty()) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(lines.contains(c.line)) << c.name;
    }
  }
}

// Follows one successful call from end to end: the path, both tokens, the body, the mapped fields
// and the closing log line.
TEST(RewriteCall, RequestGoesToTheRewritePathWithTokensAndTheWrittenBody) {
  RewriteFixture f;
  f.backend.route("POST", std::string(kRewritePath), [](const FakeRequest&) {
    return FakeResponse::json(
        R"({"text":"整理后","provider":"p1","prompt_version":"v3","duration_ms":412,"prompt_profile":"long",)"
        R"("output_kind":"card","result_card":{"card_kind":"long_organize","body":"正文","outline":["一"]}})");
  });
  RewriteRequest request = request_of("原文");
  request.input_language = "zh";
  request.dictionary_alias_candidates = {{"阿尔法", "Alpha"}};
  base::CapturedLines lines;

  // The extra slashes at the end of the base address must vanish; the target checked below is
  // exactly /api/rewrite.
  auto task = f.spawn(organize_with_budget(f.backend.base_url() + "/api///", request, f.services()));
  const auto outcome = finish(task);

  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->text, "整理后");
  EXPECT_EQ(outcome->provider, "p1");
  EXPECT_EQ(outcome->prompt_version, "v3");
  EXPECT_EQ(outcome->output_kind, "card");
  ASSERT_TRUE(outcome->result_card.has_value());
  EXPECT_EQ(outcome->result_card->body, "正文");
  const auto seen = f.backend.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, kRewritePath);
  EXPECT_EQ(seen[0].header("X-Voice-Token"), std::string(testing::kPlainToken));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(testing::kUserToken));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Compared with the serializer's own output, so this shows that the request, with its language
  // and alias candidates, is sent unaltered; the format itself is not tested here.
  EXPECT_EQ(seen[0].body, model::serialize_rewrite_request(request));
  // text_len counts bytes: "整理后" is three characters of three bytes each, hence 9.
  EXPECT_TRUE(
      lines.contains("[organizer] 整理完成: provider=p1, version=v3, profile=long, duration=412ms, "
                     "text_len=9, fallback=false, output_kind=card, has_card=true"));
  EXPECT_FALSE(lines.contains_fragment("重试"));
  EXPECT_FALSE(lines.contains_fragment("fallback_kind_present"));
}

// A second attempt follows a 500 or 503, or a fallback whose code is exactly ERR_LLM_001 or
// ERR_LLM_003. A 404, an unreadable body, an empty text and other fallback codes end the call at
// once. A fallback from the first attempt is held back while the retry runs: a usable answer
// replaces it, and if the retry fails the fallback is returned instead of the error.
TEST(RewriteCall, EndingsAreClassedAndRetriedOnlyWhereDue) {
  // Stands for what a user said. The row that sends it as a bare JSON string expects the parse
  // error to give its length of 5 characters and not its content. Column 17 is a byte count: 15
  // bytes of text and two quotes.
  const std::string secret = "用户说的话";
  struct Case {
    const char* name;
    // Given out in order. A row with one answer and two expected requests relies on that answer
    // being served again for the retry.
    std::vector<FakeResponse> answers;
    RewriteRetry retry;
    std::size_t requests;
    // Compared as a prefix, so the row with the broken body can name the code alone and leave the
    // parser's wording open.
    std::optional<std::string> error;  // else the outcome's text
    std::string text;
  };
  const std::string not_found_body = R"({"detail":"no such route"})";
  const Case cases[] = {
      {"404 ends at once",
       {FakeResponse::json(not_found_body, 404)},
       RewriteRetry::Allowed,
       1,
       fmt::format("ERR_LLM_003: /rewrite upstream failure: status=404, payload_len={}", not_found_body.size()),
       ""},
      {"503 is retried once",
       {FakeResponse::json("busy", 503)},
       RewriteRetry::Allowed,
       2,
       "ERR_LLM_003: /rewrite upstream failure: status=503, payload_len=4",
       ""},
      {"500 then an answer",
       {FakeResponse::json("", 500), FakeResponse::json(answer_json("好"))},
       RewriteRetry::Allowed,
       2,
       {},
       "好"},
      {"no retry: one attempt",
       {FakeResponse::json("busy", 503)},
       RewriteRetry::None,
       1,
       "ERR_LLM_003: /rewrite upstream failure: status=503, payload_len=4",
       ""},
      {"a JSON string is not an answer",
       {FakeResponse::json("\"" + secret + "\"")},
       RewriteRetry::Allowed,
       1,
       "ERR_LLM_002: 响应解析失败: invalid type: string (5 chars), expected struct RewriteResponse at line 1 "
       "column 17",
       ""},
      {"a broken body", {FakeResponse::json("{\"text\":")}, RewriteRetry::Allowed, 1, "ERR_LLM_002", ""},
      {"an empty text is refused, not retried",
       {FakeResponse::json(R"({"text":""})")},
       RewriteRetry::Allowed,
       1,
       "ERR_LLM_002: /rewrite 返回空文本",
       ""},
      {"a fallback of ERR_LLM_002 is returned at once",
       {FakeResponse::json(fallback_json("兜底", "ERR_LLM_002")), FakeResponse::json(answer_json("好"))},
       RewriteRetry::Allowed,
       1,
       {},
       "兜底"},
      {"a fallback of ERR_LLM_003 gives way to the retry's answer",
       {FakeResponse::json(fallback_json("兜底", "ERR_LLM_003")), FakeResponse::json(answer_json("好"))},
       RewriteRetry::Allowed,
       2,
       {},
       "好"},
      {"a fallback of ERR_LLM_001 stands when the retry fails",
       {FakeResponse::json(fallback_json("兜底", "ERR_LLM_001")), FakeResponse::json("busy", 502)},
       RewriteRetry::Allowed,
       2,
       {},
       "兜底"},
      {"a retry's own fallback is returned unchanged",
       {FakeResponse::json(fallback_json("兜底", "ERR_LLM_001")),
        FakeResponse::json(fallback_json("二", "ERR_LLM_001"))},
       RewriteRetry::Allowed,
       2,
       {},
       "二"},
      {"a standing fallback outlives a refused retry answer",
       {FakeResponse::json(fallback_json("兜底", "ERR_LLM_001")), FakeResponse::json(R"({"text":""})")},
       RewriteRetry::Allowed,
       2,
       {},
       "兜底"},
      {"a fallback with no retry allowed is returned",
       {FakeResponse::json(fallback_json("兜底", "ERR_LLM_001"))},
       RewriteRetry::None,
       1,
       {},
       "兜底"},
      {"a fallback code is compared exactly",
       {FakeResponse::json(fallback_json("兜底", "err_llm_001"))},
       RewriteRetry::Allowed,
       1,
       {},
       "兜底"},
  };
  for (const Case& c : cases) {
    // A new backend for each row, so the request count starts from zero.
    RewriteFixture f;
    f.backend.route_sequence("POST", std::string(kRewritePath), c.answers);
    base::CapturedLines lines;
    auto task = f.spawn(call_rewrite(f.base(), request_of(han(13)), 2000, c.retry, f.services()));
    const auto outcome = finish(task);

    EXPECT_EQ(f.backend.requests().size(), c.requests) << c.name;
    // The first attempt has the 2000 ms passed above, but the retry gets the larger of that and
    // 8000. The line must appear exactly in the rows that expect two requests.
    EXPECT_EQ(lines.contains("[organizer] /rewrite 重试 attempt=2 timeout_ms=8000"), c.requests == 2) << c.name;
    if (c.error) {
      ASSERT_FALSE(outcome.ok()) << c.name << ": " << outcome->text;
      EXPECT_TRUE(outcome.error().starts_with(*c.error)) << c.name << ": " << outcome.error();
      EXPECT_EQ(outcome.error().find(secret), std::string::npos) << c.name;
    } else {
      ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error();
      EXPECT_EQ(outcome->text, c.text) << c.name;
    }
    // The same holds for the log: no line may repeat the user's words, whichever way the call
    // ended.
    for (const std::string& line : lines.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// The answer has a fallback kind but no error code, so there is nothing to call for a retry and a
// single request is made. Fields left out of the answer are logged as unknown, 0ms and none.
TEST(RewriteCall, FallbackAnswersAreLogged) {
  RewriteFixture f;
  f.backend.route("POST", std::string(kRewritePath), [](const FakeRequest&) {
    return FakeResponse::json(R"({"text":"兜底","fallback_kind":"rule_only"})");
  });
  base::CapturedLines lines;
  auto task = f.spawn(call_rewrite(f.base(), request_of("原文"), 2000, RewriteRetry::Allowed, f.services()));
  const auto outcome = finish(task);

  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(f.backend.requests().size(), 1u);
  EXPECT_TRUE(lines.contains("[organizer] LLM product fallback: fallback_kind_present=true, error_code_present=false"));
  EXPECT_TRUE(
      lines.contains("[organizer] 整理完成: provider=unknown, version=unknown, profile=unknown, duration=0ms, "
                     "text_len=6, fallback=true, output_kind=none, has_card=false"));
}

// Nothing listens on the port, so the connection fails before any request is sent. That is
// retried, and a second failure gives the unreachable error rather than a timeout.
TEST(RewriteCall, AClosedPortIsTriedTwiceThenUnreachable) {
  RewriteFixture f;
  base::CapturedLines lines;
  const std::string base = "https://127.0.0.1:" + std::to_string(closed_port()) + "/api";
  auto task = f.spawn(organize_with_budget(base, request_of(han(13)), f.services()));
  const auto outcome = finish(task);

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "ERR_LLM_003: 代理服务不可达");
  EXPECT_TRUE(lines.contains("[organizer] /rewrite 重试 attempt=2 timeout_ms=8000"));
}

// With 13 characters the budget is 3000 ms. The timeline is: the request at 0, the timeout at
// 3000, the retry sent at 3150 after its pause, and the end at 11150 when the 8000 ms of the retry
// run out. Each limit is approached to 1 ms before it and then reached, so both an early and a
// late timer would show.
TEST(RewriteCall, AStalledAnswerTimesOutAndIsRetriedAfterThePause) {
  for (const Stall stall : {Stall::BeforeHead, Stall::InBody}) {
    const std::string name = stall == Stall::BeforeHead ? "stalled before the head" : "stalled in the body";
    // Declared before the fixture, so time stands still before the backend and runtime exist and
    // until they are gone.
    base::FrozenClock clock;
    RewriteFixture f;
    std::mutex mutex;
    std::vector<base::Clock::time_point> arrivals;
    f.backend.route("POST", std::string(kRewritePath), [&, stall](const FakeRequest&) {
      // The handler appends while the test body reads the same vector further down, so both take
      // the lock.
      std::lock_guard lock(mutex);
      arrivals.push_back(base::Clock::now());
      FakeResponse response = FakeResponse::json(answer_json("late"));
      response.stall = stall;
      return response;
    });
    base::CapturedLines lines;
    const base::Clock::time_point start = base::Clock::now();
    auto task = f.start(request_of(han(13)));

    // The request must have arrived before time moves. Otherwise its arrival could be stamped
    // after start and the budget would run out against a request not yet received.
    ASSERT_TRUE(f.backend.wait_for_stalls(1)) << name;
    clock.advance(2999ms);
    // Real time, in which a timer that fires too early gets the chance to show itself. The frozen
    // clock does not move meanwhile.
    std::this_thread::sleep_for(kQuietWait);
    EXPECT_FALSE(lines.contains_fragment("重试")) << name << ": retried before the 3000 ms budget ran out";
    clock.advance(1ms);
    // The line is logged when the retry is decided, before the pause, so from here on 149 ms must
    // not be enough and the 150th sends the request.
    ASSERT_TRUE(wait_for_line(lines, "[organizer] /rewrite 重试 attempt=2 timeout_ms=8000")) << name;
    clock.advance(149ms);
    std::this_thread::sleep_for(kQuietWait);
    EXPECT_EQ(f.backend.requests().size(), 1u) << name << ": the retry went out before its pause";
    clock.advance(1ms);
    ASSERT_TRUE(f.backend.wait_for_stalls(2)) << name;
    {
      // Held only within this block, so the lock is free again before the clock moves on.
      std::lock_guard lock(mutex);
      ASSERT_EQ(arrivals.size(), 2u) << name;
      EXPECT_EQ(arrivals[0], start) << name;
      // The 3000 ms budget plus the pause of 150 ms.
      EXPECT_EQ(arrivals[1] - arrivals[0], 3150ms) << name;
    }
    // The retry's own limit starts when it is sent: max(3000, 8000) is 8000, so at 7999 the task
    // must still be running.
    clock.advance(7999ms);
    std::this_thread::sleep_for(kQuietWait);
    EXPECT_FALSE(task.is_finished()) << name << ": the retry's limit is max(budget, 8000)";
    clock.advance(1ms);
    const auto outcome = finish(task);
    ASSERT_FALSE(outcome.ok()) << name;
    // The error names the limit of the last attempt, not the 3000 ms of the first.
    EXPECT_EQ(outcome.error(), "ERR_LLM_001: /rewrite 请求超时 (8000ms)") << name;
    EXPECT_LE(base::Clock::now() - start, 3000ms + 150ms + 8000ms) << name;
    EXPECT_EQ(f.backend.requests().size(), 2u) << name;
  }
}

// The first answer comes at once and is a fallback, so the clock has only the pause and the
// retry's limit to cover: 150 ms and then 8000 ms.
TEST(RewriteCall, AStandingFallbackIsReturnedWhenTheRetryTimesOut) {
  base::FrozenClock clock;
  RewriteFixture f;
  f.backend.route_sequence("POST", std::string(kRewritePath),
                           {FakeResponse::json(fallback_json("兜底", "ERR_LLM_001")), stalled()});
  base::CapturedLines lines;
  auto task = f.start(request_of(han(13)));

  ASSERT_TRUE(wait_for_line(lines, "[organizer] /rewrite 重试 attempt=2 timeout_ms=8000"));
  clock.advance(150ms);
  // Only the second answer stalls, so one stall here means that the retry has arrived.
  ASSERT_TRUE(f.backend.wait_for_stalls(1));
  clock.advance(8000ms);
  const auto outcome = finish(task);

  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // The held fallback comes back with its own code and kind; the timeout of the retry does not
  // show in the outcome.
  EXPECT_EQ(outcome->text, "兜底");
  EXPECT_EQ(outcome->error_code, "ERR_LLM_001");
  EXPECT_EQ(outcome->fallback_kind, "timeout_fallback");
  EXPECT_EQ(f.backend.requests().size(), 2u);
}

// By length, 500 characters would be given 9000 ms. call_rewrite does not work out a budget, so
// the 2000 ms passed in decides, and with RewriteRetry::None the timeout ends the call.
TEST(RewriteCall, AShortCallWithoutRetryMakesOneAttemptWithinItsBudget) {
  base::FrozenClock clock;
  RewriteFixture f;
  f.backend.route("POST", std::string(kRewritePath), [](const FakeRequest&) { return stalled(); });
  base::CapturedLines lines;
  auto task = f.spawn(call_rewrite(f.base(), request_of(han(500)), 2000, RewriteRetry::None, f.services()));

  ASSERT_TRUE(f.backend.wait_for_stalls(1));
  clock.advance(2000ms);
  const auto outcome = finish(task);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "ERR_LLM_001: /rewrite 请求超时 (2000ms)");
  EXPECT_EQ(f.backend.requests().size(), 1u);
  EXPECT_FALSE(lines.contains_fragment("重试"));
}

// A connection that breaks after the request was read differs from one that could not be opened:
// the server may already have acted on the body, so it is not sent again even though retries are
// otherwise on.
TEST(RewriteCall, AWarmConnectionClosedUnansweredCarriesOneBodyAndIsNotRetried) {
  RewriteFixture f;
  // Atomic because the handler reads it while the backend is serving and the test changes it in
  // between.
  std::atomic<bool> healthy{false};
  f.backend.route("POST", "/api/rewrite/prewarm", [](const FakeRequest&) { return FakeResponse::json("{}"); });
  // The request after the prewarm on its kept-alive connection is read and never answered.
  f.backend.route("POST", std::string(kRewritePath), [&healthy](const FakeRequest& r) {
    FakeResponse answer = FakeResponse::json(answer_json("好"));
    // The first request on a connection is answered, so the prewarm succeeds and leaves the
    // connection open; the call that reuses it is the one cut off.
    if (!healthy && r.nth_on_connection >= 2) answer.stall = Stall::CloseUnanswered;
    return answer;
  });
  const auto prewarm = [&] {
    HttpRequest warm;
    warm.method = "POST";
    warm.url = f.base() + "/rewrite/prewarm";
    // Shared between this function and the callback, so the promise lives until both are done with
    // it, whichever finishes first.
    auto done = std::make_shared<std::promise<bool>>();
    f.client->start(std::move(warm), [done](HttpResult r) { done->set_value(r.ok()); });
    return done->get_future().get();
  };
  // Counts rewrite requests only, since the backend's list holds the prewarm requests too.
  const auto bodies = [&] {
    std::size_t n = 0;
    for (const FakeRequest& r : f.backend.requests()) n += r.path == kRewritePath ? 1 : 0;
    return n;
  };
  // Has to come before the call: without an open connection to reuse, the call would be the first
  // request on its own and would be answered.
  ASSERT_TRUE(prewarm());
  base::CapturedLines lines;
  auto task = f.start(request_of(han(13)));
  const auto outcome = finish(task);

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            "ERR_LLM_003: /rewrite 请求失败: the connection closed before any answer; the request is not sent again");
  EXPECT_EQ(bodies(), 1u);
  EXPECT_FALSE(lines.contains_fragment("重试"));

  // Healthy again: the prewarm and the call share one connection.
  healthy = true;
  ASSERT_TRUE(prewarm());
  auto again = f.start(request_of(han(13)));
  ASSERT_TRUE(finish(again).ok());
  EXPECT_EQ(bodies(), 2u);
  const auto seen = f.backend.requests();
  ASSERT_GE(seen.size(), 2u);
  // The last two requests are the second prewarm and the call after it. Being the second on that
  // connection also shows that the prewarm opened a new one, in place of the one closed earlier.
  EXPECT_EQ(seen.back().connection, seen[seen.size() - 2].connection);
  EXPECT_EQ(seen.back().nth_on_connection, 2u);
}

}  // namespace
}  // namespace voxella::core
