// One rewrite call on a warm (kept-alive) loopback connection, as after the prewarm: the whole
// call_rewrite (request body, the shared client's network thread, the answer read and checked)
// against a bare libcurl easy handle posting the same body on its own kept-alive connection and
// reading the same answer. Both talk to the same fake backend.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/runtime/runtime.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"
#include "core/refine/rewrite_client.h"
#include "model/rewrite_records.h"
#include "ratio_reporter.h"
#include "support/fake_backend.h"

namespace {

namespace asio = boost::asio;
using namespace voxella;

// The bare curl side compares its answer with this byte for byte, while the rewrite side relies on
// call_rewrite's own outcome.
constexpr std::string_view kAnswer =
    R"({"text":"我们明天上午十点在三楼会议室开个会。","provider":"bench","prompt_version":"v1","duration_ms":12})";
constexpr std::uint64_t kBudgetMs = 4300;

model::RewriteRequest bench_request() {
  model::RewriteRequest request;
  request.trace_id = "trace-bench";
  request.raw_asr = "我们明天上午十点在三楼会议室开会";
  request.base_result = request.raw_asr;
  request.input_language = "zh";
  return request;
}

struct Server {
  Server() {
    backend.route("POST", "/api/rewrite",
                  [](const test_support::FakeRequest&) { return test_support::FakeResponse::json(std::string(kAnswer)); });
  }
  // Stops at /api: call_rewrite takes this base as it is, and the bare side appends /rewrite to
  // reach the route above.
  std::string base() const { return backend.base_url() + "/api"; }
  test_support::FakeBackend backend;
};

// Each iteration spawns one call on the runtime and blocks until it is done, so calls never
// overlap. The time includes building the request and the hop to the runtime and back.
void BM_RewriteCallWarm(benchmark::State& state) {
  Server server;
  core::BackendAccess access([](std::string_view) { return std::optional<std::string>(); });
  core::ProxyUserTokenStore users;
  auto http = *core::HttpClient::create();
  base::Runtime runtime{2, 1};
  const core::RewriteBackend services{http.get(), &access, &users};
  const std::string base = server.base();
  // The coroutine reads its captures by reference, so these locals must outlive it; joining every
  // spawned call ensures that.
  auto call = [&]() -> asio::awaitable<bool> {
    auto outcome = co_await core::call_rewrite(base, bench_request(), kBudgetMs, core::RewriteRetry::None, services);
    co_return outcome.ok();
  };
  // The prewarm's part: the connection is open before the first measured call.
  if (auto warm = runtime.spawn(call()).join(); !warm.ok() || !*warm) return state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    auto result = runtime.spawn(call()).join();
    // The first test catches a task that failed to complete, the second a rewrite whose outcome
    // was not ok.
    if (!result.ok() || !*result) return state.SkipWithError("rewrite failed");
  }
  // One connection for the warm-up and all measured calls shows that no iteration paid for a new
  // connect.
  if (server.backend.connection_count() != 1) state.SkipWithError("the connection was not reused");
}

// libcurl may deliver a body in several pieces, so each is appended. Returning any other size
// would make the transfer fail.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The body is serialized once, before the loop, so an iteration covers just the transfer and the
// comparison of the answer.
void BM_BareCurlWarm(benchmark::State& state) {
  Server server;
  const std::string url = server.base() + "/rewrite";
  const std::string body = model::serialize_rewrite_request(bench_request());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header name with nothing after the colon removes that header, so curl never pauses for a
  // 100-continue reply.
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying, so body must stay alive and unchanged through the
  // last post.
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  const auto post = [&] {
    // collect only appends, so without the clear the second post would hold two answers and fail
    // the comparison.
    answer.clear();
    return curl_easy_perform(easy.get()) == CURLE_OK && answer == kAnswer;
  };
  if (!post()) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    if (!post()) {
      state.SkipWithError("post failed");
      // Leaves the loop instead of returning, so that the header list is still freed below.
      break;
    }
  }
  curl_slist_free_all(headers);
  if (server.backend.connection_count() != 1) state.SkipWithError("the connection was not reused");
}

}  // namespace

// Much of the work runs on other threads, so wall time is what counts. UseRealTime also adds the
// /real_time suffix used in main.
BENCHMARK(BM_RewriteCallWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareCurlWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The names must match the printed ones exactly; RatioReporter drops a pair it cannot find without
// a message.
int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv, {{"rewrite call, warm / bare curl, warm", "BM_RewriteCallWarm/real_time", "BM_BareCurlWarm/real_time"}});
}
