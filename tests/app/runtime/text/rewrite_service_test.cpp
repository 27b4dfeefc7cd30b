#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/runtime/loop/runtime_ports.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "support/boxed_task.h"
#include "support/fake_backend.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeBackend;
using test_support::FakeRequest;
using test_support::FakeResponse;

base::Result<core::RewriteOutcome> run(base::Runtime& runtime,
                                       asio::awaitable<base::Result<core::RewriteOutcome>> call) {
  auto task = test_support::spawn_boxed(runtime, std::move(call));
  return test_support::finish_boxed(task);
}

// The text is copied into raw_asr before it is moved into base_result; in the other order raw_asr
// would get a moved-from string.
model::RewriteRequest request_of(std::string text) {
  model::RewriteRequest request;
  request.trace_id = "trace-1";
  request.raw_asr = text;
  request.base_result = std::move(text);
  return request;
}

TEST(RewriteService, TheBackendServiceCallsTheRewriteRoute) {
  FakeBackend backend;
  // The first answer is a 503 and the second a success, so the outcome tells whether the call
  // tried again.
  backend.route_sequence("POST", "/api/rewrite",
                         {FakeResponse::json("busy", 503), FakeResponse::json(R"({"text":"好"})")});
  base::Runtime runtime(1, 1);
  const auto service = backend_rewrite();

  // The older short path: its own budget, no retry.
  const auto once = run(
      runtime, service->call_rewrite(backend.base_url() + "/api/", request_of("原文"), 2000, core::RewriteRetry::None));
  ASSERT_FALSE(once.ok());
  // payload_len=4 is the length of the body "busy". The base URL had a trailing slash in this call
  // and has none in the next; both reach the same route.
  EXPECT_EQ(once.error(), "ERR_LLM_003: /rewrite upstream failure: status=503, payload_len=4");
  EXPECT_EQ(backend.requests().size(), 1u);

  // Sets the sequence again so that the budgeted call also meets the 503 first. It retries and
  // succeeds, which brings the total to 1 + 2 = 3 requests.
  backend.route_sequence("POST", "/api/rewrite",
                         {FakeResponse::json("busy", 503), FakeResponse::json(R"({"text":"好"})")});
  const auto organized = run(runtime, service->organize_with_budget(backend.base_url() + "/api", request_of("原文")));
  ASSERT_TRUE(organized.ok()) << organized.error();
  EXPECT_EQ(organized->text, "好");
  EXPECT_EQ(backend.requests().size(), 3u);
}

TEST(RewriteService, TheStandInFailsEachCallAsUnreachableAndSaysSo) {
  FakeBackend backend;
  base::Runtime runtime(1, 1);
  const auto service = unavailable_rewrite();
  // Has to exist before the calls, since their log lines are checked below.
  base::CapturedLines lines;
  const std::string base = backend.base_url() + "/api";

  const auto organized = run(runtime, service->organize_with_budget(base, request_of("原文")));
  const auto called = run(runtime, service->call_rewrite(base, request_of("原文"), 2000, core::RewriteRetry::None));

  for (const auto* outcome : {&organized, &called}) {
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error(), "ERR_LLM_003: 代理服务不可达");
  }
  EXPECT_TRUE(lines.contains("[runtime] organize_with_budget is not available yet"));
  EXPECT_TRUE(lines.contains("[runtime] call_rewrite is not available yet"));
  // The URL given was reachable, so an empty list proves that the failure was produced without
  // trying to connect.
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace voxella::app::runtime
