/*
 * Runs the correction-analysis call against a fake HTTPS backend and checks the pure functions
 * around it: request serialization, confidence buckets and the vetting of a learned term. A
 * network test builds a fixture, sets the backend's answer, starts the call on the fixture's
 * runtime, and compares the outcome as a short string along with the requests the backend
 * recorded. Tests about stalls also freeze the project clock, so that time passes for the call
 * only when the test advances it. The remaining tests need neither backend nor runtime.
 */
#include "core/refine/correction_analysis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/backend/backend_fixtures.h"
#include "support/boxed_task.h"
#include "support/fake_backend.h"
#include "support/https_backend.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using model::AnalyzeResponse;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::Stall;
using test_support::closed_port;

// Long enough for a wrongly early finish to show; a longer wait would only slow the test.
constexpr auto kQuietWait = 50ms;  // real time given to something that must not happen
constexpr std::string_view kPath = "/api/auto-dictionary/analyze";

// Both cursor texts are absent by default, which differs from present but empty. The window title
// holds quotes so that serialization has something to escape.
AnalyzeRequest request(std::optional<std::string> before = std::nullopt, std::optional<std::string> after = std::nullopt) {
  return AnalyzeRequest{"trace-1", "chat.exe", "Team \"A\"", "扣子的文档", "Coze的文档", std::move(before),
                        std::move(after), AutoDictTrigger::KeyboardSendIntent};
}

using CallTask = test_support::BoxedTask<AnalyzeOutcome>;

// The call on the fake backend over HTTPS, as a signed-in user with a voice-proxy token.
struct AnalyzeFixture : test_support::BackendRuntime, test_support::SignedInHttpsBackend {

  // The client is shared with the returned value, but access and users are passed as pointers into
  // the fixture, so the fixture must outlive any call started with them.
  CorrectionBackend services() {
    return CorrectionBackend{[c = client]() -> base::Result<std::shared_ptr<HttpClient>> { return c; }, &access,
                             &users};
  }
  // The handler keeps its own copy of the response, so the caller's may go away, and every request
  // to the path gets the same answer.
  void answer(FakeResponse response) {
    backend.route("POST", std::string(kPath), [response](const FakeRequest&) { return response; });
  }
  // Returns while the call may still be running, which lets a test move the clock before it
  // collects the outcome.
  CallTask start(std::string base, AnalyzeRequest r = request()) {
    return test_support::spawn_boxed(runtime, analyze_correction(std::move(base), std::move(r), services()));
  }
  AnalyzeOutcome call(std::string base, AnalyzeRequest r = request()) {
    auto task = start(std::move(base), std::move(r));
    return test_support::finish_boxed(task);
  }
  std::string base() const { return api_base(); }
};

// Folds both alternatives into one string, so a single comparison covers success and failure, and
// a failed check prints the error's name.
std::string error_of(const AnalyzeOutcome& outcome) {
  const auto* error = std::get_if<AnalyzeError>(&outcome);
  return error ? std::string(analyze_error_name(*error)) : std::string("answer");
}

TEST(AnalyzeRequest, KeysInOrderAndAbsentCursorKeysLeftOut) {
  EXPECT_EQ(serialize_analyze_request(request()),
            R"({"trace_id":"trace-1","app_name":"chat.exe","window_title":"Team \"A\"",)"
            R"("original_inserted_text":"扣子的文档","current_input_text":"Coze的文档",)"
            R"("trigger_reason":"keyboard_send_intent"})");
  // An empty cursor text is still a value: it must be written as "" and not dropped like an absent
  // one.
  AnalyzeRequest both = request("前文", "");
  both.trigger_reason = AutoDictTrigger::BellwickSendAction;
  EXPECT_EQ(serialize_analyze_request(both),
            R"({"trace_id":"trace-1","app_name":"chat.exe","window_title":"Team \"A\"",)"
            R"("original_inserted_text":"扣子的文档","current_input_text":"Coze的文档",)"
            R"("cursor_before":"前文","cursor_after":"","trigger_reason":"bellwick_send_action"})");
  // Each cursor key is left out on its own account, even when the other one is present.
  EXPECT_EQ(serialize_analyze_request(request(std::nullopt, "后文")).find("cursor_before"), std::string::npos);
}

TEST(AnalyzeCall, PostsTheBodyWithTheProxyHeadersToOneUrlWhateverTheTrailingSlashes) {
  AnalyzeFixture f;
  // The unknown key "x" must not spoil the answer.
  f.answer(FakeResponse::json(R"({"learn":true,"term":"Coze","aliases":["扣子"],"confidence":0.91,"x":1})"));
  // The recorded target must equal kPath exactly, so none, one or two slashes at the end of the
  // base may not show up in the path.
  for (const std::string suffix : {"", "/", "//"}) {
    const AnalyzeOutcome outcome = f.call(f.base() + suffix, request("前文"));
    ASSERT_EQ(error_of(outcome), "answer") << suffix;
    EXPECT_EQ(std::get<AnalyzeResponse>(outcome),
              (AnalyzeResponse{true, "Coze", {"扣子"}, 0.91f, std::nullopt}));
  }
  const auto seen = f.backend.requests();
  ASSERT_EQ(seen.size(), 3U);
  for (const FakeRequest& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kPath);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Voice-Token"), std::string(testing::kPlainToken));
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(testing::kUserToken));
    EXPECT_EQ(r.body, serialize_analyze_request(request("前文")));
  }
}

TEST(AnalyzeCall, FailuresEndInTheirClassWithoutRetry) {
  FakeResponse no_learn = FakeResponse::json(R"({"term":"Coze","confidence":0.9})");
  FakeResponse empty_204;
  // 204 counts as success, so this case fails over its empty body and not over its status.
  empty_204.status = 204;
  FakeResponse not_json = FakeResponse::json("<html>", 200);
  // The body alone would be a valid answer, which proves that the status decides first.
  FakeResponse refused = FakeResponse::json(R"({"learn":true,"term":"Coze","confidence":1})", 500);
  FakeResponse redirect = FakeResponse::json("", 302);
  struct Case {
    const char* name;
    FakeResponse response;
    const char* error;
  };
  const Case cases[] = {
      {"answer without learn", no_learn, "bad_response"},
      {"204 with an empty body", empty_204, "bad_response"},
      {"a body that is no JSON", not_json, "bad_response"},
      {"a parsable body under 500", refused, "http_status"},
      {"a redirect is not followed", redirect, "http_status"},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case starts the request count at zero, so a count of 1 rules out a
    // retry.
    AnalyzeFixture f;
    f.answer(c.response);
    EXPECT_EQ(error_of(f.call(f.base())), c.error) << c.name;
    EXPECT_EQ(f.backend.requests().size(), 1U) << c.name << ": no retry";
  }
}

TEST(AnalyzeCall, AStatusOutsideSuccessIsTakenAtItsHeadWhileTheBodyStalls) {
  // Declared before the fixture and so destroyed after it: the clock stays frozen for as long as
  // the fixture's runtime exists.
  base::FrozenClock clock;
  AnalyzeFixture f;
  FakeResponse stalled = FakeResponse::json(R"({"error":"unauthorized, a long explanation follows"})", 401);
  stalled.stall = Stall::InBody;
  f.answer(stalled);
  auto task = f.start(f.base());
  // No clock movement: the answer must come without waiting for the body.
  EXPECT_EQ(error_of(test_support::finish_boxed(task)), "http_status");
}

TEST(AnalyzeCall, AStallTimesOutAt3800MsOnTheProjectClock) {
  for (const Stall stall : {Stall::BeforeHead, Stall::InBody}) {
    const char* name = stall == Stall::BeforeHead ? "before the head" : "in a 200 body";
    base::FrozenClock clock;
    AnalyzeFixture f;
    FakeResponse late = FakeResponse::json(R"({"learn":true,"term":"Coze","confidence":0.9})");
    late.stall = stall;
    f.answer(late);
    auto task = f.start(f.base());
    // The request must have reached the backend before time moves. Were the clock advanced before
    // the call began its limit, the 3800 ms would count from the later time and the call would not
    // end below.
    ASSERT_TRUE(f.backend.wait_for_stalls(1)) << name;
    clock.advance(3799ms);
    // Real time, not clock time: the runtime gets a chance to end the call too early before the
    // check looks.
    std::this_thread::sleep_for(kQuietWait);
    EXPECT_FALSE(task.is_finished()) << name << ": ended before its limit";
    // 3799 + 1 reaches the limit of 3800 ms exactly.
    clock.advance(1ms);
    // A stall before the head has no answer at all; a stalled 200 body is one that cannot be read.
    EXPECT_EQ(error_of(test_support::finish_boxed(task)),
              stall == Stall::BeforeHead ? "http_timeout" : "bad_response")
        << name;
    EXPECT_EQ(f.backend.requests().size(), 1U) << name;
  }
}

TEST(AnalyzeCall, AClosedPortIsHttpConnectAndNoClientIsBuildClient) {
  AnalyzeFixture f;
  EXPECT_EQ(error_of(f.call("https://127.0.0.1:" + std::to_string(closed_port()) + "/api")), "http_connect");

  // Only the client provider fails here; access and users are the working ones, so the error can
  // come from nothing else.
  CorrectionBackend none{[]() -> base::Result<std::shared_ptr<HttpClient>> { return base::Err("no TLS"); },
                         &f.access, &f.users};
  auto task = test_support::spawn_boxed(f.runtime, analyze_correction(f.base(), request(), none));
  EXPECT_EQ(error_of(test_support::finish_boxed(task)), "build_client");
  // Covers both calls above: neither the closed port nor the missing client led to a request on
  // the fake backend.
  EXPECT_TRUE(f.backend.requests().empty());
}

// The float type matters at 0.9: 0.9f is about 0.89999998, so compared with the double 0.9 it
// would fall into "high" instead of "very_high".
TEST(ConfidenceBucket, BoundsAre32BitFloatsBelongingToTheBucketAbove) {
  const std::pair<float, std::string_view> cases[] = {
      {0.4999f, "low"}, {0.5f, "medium"}, {0.7499f, "medium"}, {0.75f, "high"}, {0.8999f, "high"}, {0.9f, "very_high"},
  };
  for (const auto& [confidence, bucket] : cases) EXPECT_EQ(confidence_bucket(confidence), bucket) << confidence;
}

// The first failing test names the rejection: a blank term trims to zero characters, yet it is
// reported as empty and not as out of length range. Rows about the term's form use a confidence of
// 0.9 to get past the confidence test.
TEST(ValidateLearnedTerm, TestsInOrderOnTheTrimmedTerm) {
  struct Case {
    const char* name;
    bool learn;
    float confidence;
    std::optional<std::string> term;
    // Either the accepted term as it comes back, already trimmed, or the reason for its rejection.
    std::variant<std::string, TermRejection> expected;
  };
  // 32 characters of three UTF-8 bytes each make 96 bytes, so a limit counted in bytes would
  // wrongly reject this term.
  const std::string han32 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "字";
    return s;
  }();
  const Case cases[] = {
      {"learn false wins over a high confidence", false, 0.99f, "Coze", TermRejection::ModelLearnFalse},
      {"0.7499 is too low", true, 0.7499f, "Coze", TermRejection::ConfidenceTooLow},
      {"0.75 passes", true, 0.75f, "Coze", std::string("Coze")},
      {"no confidence reads as 0", true, 0.0f, "Coze", TermRejection::ConfidenceTooLow},
      {"no term", true, 0.9f, std::nullopt, TermRejection::TermEmpty},
      {"a blank term", true, 0.9f, " \u3000\n", TermRejection::TermEmpty},
      {"a single letter", true, 0.9f, "a", TermRejection::TermLengthOutOfRange},
      {"33 characters", true, 0.9f, std::string(33, 'a'), TermRejection::TermLengthOutOfRange},
      {"32 characters", true, 0.9f, std::string(32, 'a'), std::string(32, 'a')},
      {"32 Chinese characters", true, 0.9f, han32, han32},
      {"trimmed before counting", true, 0.9f, " ok ", std::string("ok")},
      {"three full stops", true, 0.9f, "...", TermRejection::TermPurePunct},
      {"punctuation with inner white space", true, 0.9f, "!\u3000?", TermRejection::TermPurePunct},
      {"exclamation and question mark", true, 0.9f, "!?", TermRejection::TermPurePunct},
      {"full-width commas are no ASCII punctuation", true, 0.9f, "，，", std::string("，，")},
      {"four digits", true, 0.9f, "1234", TermRejection::TermPureDigits},
      {"a decimal number", true, 0.9f, "3.14", std::string("3.14")},
      {"full-width digits are no ASCII digits", true, 0.9f, "１２", std::string("１２")},
      {"an address with a scheme", true, 0.9f, "https://x.io", TermRejection::TermUrlLike},
      {"a scheme mark inside", true, 0.9f, "see://x", TermRejection::TermUrlLike},
      {"a leading www.", true, 0.9f, "www.example", TermRejection::TermUrlLike},
      {"www. not at the start", true, 0.9f, "the www.", std::string("the www.")},
      {"a call", true, 0.9f, "foo()", TermRejection::TermCodeLike},
      {"braces", true, 0.9f, "map{}", TermRejection::TermCodeLike},
      {"a statement end before a line", true, 0.9f, "a;\nb", TermRejection::TermCodeLike},
      {"a semicolon alone", true, 0.9f, "a;b", std::string("a;b")},
  };
  for (const Case& c : cases) {
    const AnalyzeResponse answer{c.learn, c.term, {}, c.confidence, std::nullopt};
    const auto got = validate_learned_term(answer, kLearnMinConfidence);
    if (const auto* rejection = std::get_if<TermRejection>(&c.expected)) {
      // Must stop the test on a mismatch, because std::get on the wrong alternative throws.
      ASSERT_TRUE(std::holds_alternative<TermRejection>(got)) << c.name << ": accepted";
      EXPECT_EQ(term_rejection_name(std::get<TermRejection>(got)), term_rejection_name(*rejection)) << c.name;
    } else {
      // The message is built only when the assertion fails, and then the result does hold a
      // rejection, so the std::get in it is valid.
      ASSERT_TRUE(std::holds_alternative<std::string>(got))
          << c.name << ": " << term_rejection_name(std::get<TermRejection>(got));
      EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(c.expected)) << c.name;
    }
  }
}

}  // namespace
}  // namespace voxella::core
