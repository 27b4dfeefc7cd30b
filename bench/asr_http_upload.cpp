// The HTTP fallback's upload of a 600 s recording (19.2 MB of 16 kHz PCM16): building the JSON body
// with the Base64 audio, and the whole post to a loopback fake server, against `base64 -w0` of the
// same bytes into /dev/null. Peak memory is measured in forked children, as the growth of the
// resident set while the body is built (the PCM already resident) and the tool's whole peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"
#include "core/recognition/asr_http.h"
#include "ratio_reporter.h"
#include "support/fake_backend.h"

namespace {

namespace asio = boost::asio;
using namespace voxella;

constexpr std::size_t kRecordingBytes = std::size_t{600} * 16000 * 2;

const std::vector<std::uint8_t>& recording() {
  static const std::vector<std::uint8_t> pcm = [] {
    std::vector<std::uint8_t> bytes(kRecordingBytes);
    std::uint32_t x = 12345;
    for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    return bytes;
  }();
  return pcm;
}

const std::string& recording_file() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() / ("voxella-bench-pcm-" + std::to_string(getpid()));
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(recording().data()), static_cast<std::streamsize>(recording().size()));
    return file.string();
  }();
  return path;
}

std::string build_body() {
  const core::AsrUploadView upload = core::pcm_upload_view(recording(), 16000);
  return core::asr_http_request_body(upload, {"Voxella"}, "zh", std::string("trace-bench"),
                                     core::auto_fallback_retry_info(core::kAsrFallbackProvider));
}

// Runs base64 -w0 on the file into /dev/null; returns the child's peak resident set in KiB.
long run_base64_tool() {
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    execlp("base64", "base64", "-w0", recording_file().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("base64 -w0 failed");
  return usage.ru_maxrss;
}

void BM_FallbackBody(benchmark::State& state) {
  (void)recording();
  for (auto _ : state) benchmark::DoNotOptimize(build_body());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordingBytes));
}

void BM_FallbackUploadToLoopback(benchmark::State& state) {
  test_support::FakeBackend server;
  server.route("POST", "/api/asr", [](const test_support::FakeRequest&) {
    return test_support::FakeResponse::json(R"({"text":"t","provider":"p"})");
  });
  core::BackendAccess access([](std::string_view) { return std::optional<std::string>(); });
  core::ProxyUserTokenStore users;
  auto http = *core::HttpClient::create();
  base::Runtime runtime{2, 1};
  const core::AsrHttpSettings settings{http.get(), &access, &users};
  const std::string base = server.base_url() + "/api";
  const core::AsrUploadView upload = core::pcm_upload_view(recording(), 16000);
  const std::vector<std::string> hotwords = {"Voxella"};
  const std::optional<std::string> trace = std::string("trace-bench");
  const std::optional<core::AsrRetryInfo> retry = core::auto_fallback_retry_info(core::kAsrFallbackProvider);
  auto post = [&]() -> asio::awaitable<bool> {
    auto outcome = co_await core::post_asr_http(base, upload, hotwords, "zh", trace, retry, settings);
    co_return std::holds_alternative<core::AsrHttpSuccess>(outcome);
  };
  for (auto _ : state) {
    auto result = runtime.spawn(post()).join();
    if (!result.ok() || !*result) return state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordingBytes));
}

void BM_Base64Tool(benchmark::State& state) {
  (void)recording_file();
  for (auto _ : state) run_base64_tool();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordingBytes));
}

// The growth of this process's peak resident set while one body is built, in KiB, measured in a
// child so that the benchmarks' own allocations do not hide it.
long body_peak_growth_kib() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    (void)recording();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const std::string body = build_body();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long growth = after.ru_maxrss - before.ru_maxrss + static_cast<long>(body.size() > 0 ? 0 : 1);
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  long growth = -1;
  (void)!read(fds[0], &growth, sizeof growth);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return growth;
}

}  // namespace

BENCHMARK(BM_FallbackBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FallbackUploadToLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Base64Tool)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  (void)recording();
  const long ours = body_peak_growth_kib();
  const long tool = run_base64_tool();
  const int rc = voxella::bench::run_with_ratios(
      argc, argv,
      {{"body build / base64 -w0", "BM_FallbackBody", "BM_Base64Tool/real_time"},
       {"upload to loopback / base64 -w0", "BM_FallbackUploadToLoopback/real_time", "BM_Base64Tool/real_time"}});
  std::printf(
      "peak RSS: body build grows %ld KiB over the resident PCM (%zu KiB); base64 -w0 peaks at %ld KiB; "
      "ratio %.2f\n",
      ours, kRecordingBytes / 1024, tool, tool > 0 ? static_cast<double>(ours) / static_cast<double>(tool) : 0.0);
  std::filesystem::remove(recording_file());
  return rc;
}
