// The streaming recognition session against a loopback peer that answers like the voice proxy
// (ready after the start message, a final after the finish):
// - session work per 100 ms chunk: a 30 s recording drained, preprocessed, buffered for the
//   fallback, Opus-encoded and sent, beside the Opus push of the same preprocessed PCM alone;
// - stop to transcript: with 2 s already streamed, the time from closing the capture to the
//   transcript, beside a bare Beast finish/final round trip to the same peer.
#include "core/recognition/asr_orchestrator.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/recognition/asr_stream_link.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"
#include "core/audio/opus_codec.h"
#include "loopback_ws_server.h"
#include "quiet_lines.h"
#include "ratio_reporter.h"

namespace {

namespace asio = boost::asio;
using namespace voxella;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kBlockSamples = 320;  // 20 ms capture blocks
constexpr std::size_t kChunkBytes = 3200;   // 100 ms of PCM16 at 16 kHz
constexpr std::size_t kRecordingSeconds = 30;
constexpr std::size_t kStreamedSeconds = 2;

core::EnvLookup no_env() {
  return [](std::string_view) { return std::optional<std::string>(); };
}

// A voiced signal (a 140 Hz buzz with formant-like partials, syllable-rate envelope, some noise),
// so the encoder and the filters see speech-like work rather than silence.
std::vector<float> voiced(std::size_t seconds) {
  std::vector<float> out(seconds * kRate);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * 140.0 * h * t) / h;
    noise = noise * 1664525u + 1013904223u;
    v = 0.15 * envelope * v + 0.01 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5);
    out[i] = static_cast<float>(v);
  }
  return out;
}

// The runtime's tasks need a default-constructible value.
asio::awaitable<std::optional<base::Result<core::AsrTranscript>>> boxed(
    asio::awaitable<base::Result<core::AsrTranscript>> session) {
  co_return co_await std::move(session);
}

struct Session {
  bench::LoopbackWsServer server{bench::LoopbackWsServer::Mode::AnswerRecognition};
  core::BackendAccess access{no_env()};
  core::ProxyUserTokenStore users;
  std::shared_ptr<core::HttpClient> http;
  base::Runtime runtime{2, 1};

  Session() {
    auto created = core::HttpClient::create();
    if (created) http = *created;
  }

  core::StreamingSessionSettings settings() {
    core::StreamingSessionSettings s;
    s.runtime = &runtime;
    s.connector = core::websocket_stream_connector(core::StreamClientSettings{&access, &users, {}});
    s.http = core::AsrHttpSettings{http.get(), &access, &users};
    s.env = no_env();
    s.preprocessor = core::PreprocessorOptions{no_env(), base::Clock::now};
    return s;
  }

  // A capture channel holding `samples` as 20 ms blocks, and the session reading it.
  using SessionTask = base::TaskHandle<std::optional<base::Result<core::AsrTranscript>>>;
  std::pair<base::Sender<std::vector<float>>, SessionTask> start(
      const std::vector<float>& samples) {
    auto [tx, rx] = base::make_channel<std::vector<float>>(samples.size() / kBlockSamples + 16);
    for (std::size_t at = 0; at < samples.size(); at += kBlockSamples) {
      const auto from = samples.begin() + static_cast<std::ptrdiff_t>(at);
      (void)tx.try_send(std::vector<float>(from, from + static_cast<std::ptrdiff_t>(kBlockSamples)));
    }
    core::StreamingRecognition r(std::move(rx));
    r.options.language = "zh";
    r.base_url = server.base_url() + "/api";
    r.trace_id = "trace-bench";
    r.partial_slot = std::make_shared<core::StablePartialSlot>();
    r.dropped_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    r.metrics = std::make_shared<core::AudioPipelineMetrics>(base::Clock::now());
    r.capture_rate = kRate;
    return {std::move(tx), runtime.spawn(boxed(core::transcribe_streaming(std::move(r), settings())))};
  }
};

bool transcribed(base::Result<std::optional<base::Result<core::AsrTranscript>>> joined) {
  return joined.ok() && joined->has_value() && (*joined)->ok() && (**joined)->text == "今天天气不错";
}

void BM_SessionPerChunk(benchmark::State& state) {
  bench::QuietLines quiet;
  Session s;
  const std::vector<float> samples = voiced(kRecordingSeconds);
  for (auto _ : state) {
    auto [tx, task] = s.start(samples);
    { auto closing = std::move(tx); }  // the recording ends; the session drains what was captured
    if (!transcribed(task.join())) {
      state.SkipWithError("the session gave no transcript");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecordingSeconds * 10));
}

// The peer: the Opus push of the same audio, preprocessed beforehand, in 100 ms chunks.
void BM_OpusPushAlone(benchmark::State& state) {
  core::AudioPreprocessor p(kRate, 100, nullptr, nullptr, core::PreprocessorOptions{no_env(), base::Clock::now});
  std::vector<float> samples = voiced(kRecordingSeconds);
  p.push_block(samples);
  p.finish();
  std::vector<std::uint8_t> pcm;
  while (auto chunk = p.take_ready()) pcm.insert(pcm.end(), chunk->pcm.begin(), chunk->pcm.end());
  for (auto _ : state) {
    auto encoder = core::new_opus_stream_encoder(100);
    if (!encoder) {
      state.SkipWithError("no Opus encoder");
      return;
    }
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < pcm.size(); at += kChunkBytes) {
      const std::size_t n = std::min(kChunkBytes, pcm.size() - at);
      auto pages = core::push_opus_pcm(*encoder, std::span<const std::uint8_t>(pcm).subspan(at, n));
      bytes += pages ? pages->size() : 0;
    }
    auto rest = core::finish_opus_stream(*encoder);
    benchmark::DoNotOptimize(bytes + (rest ? rest->size() : 0));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecordingSeconds * 10));
}

void BM_StopToTranscript(benchmark::State& state) {
  bench::QuietLines quiet;
  Session s;
  const std::vector<float> samples = voiced(kStreamedSeconds);
  for (auto _ : state) {
    auto [tx, task] = s.start(samples);
    // What was captured so far has gone out (2 s of audio takes a few ms of work).
    std::this_thread::sleep_for(300ms);
    const auto stop = std::chrono::steady_clock::now();
    { auto closing = std::move(tx); }
    const bool ok = transcribed(task.join());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count());
    if (!ok) {
      state.SkipWithError("the session gave no transcript");
      return;
    }
  }
}

// The peer: a bare Beast client that has sent its start and audio sends the finish and reads the
// final from the same peer.
void BM_BareFinishRoundTrip(benchmark::State& state) {
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  bench::LoopbackWsServer server{bench::LoopbackWsServer::Mode::AnswerRecognition};
  const std::string start = R"({"type":"start","format":"ogg_opus"})";
  const std::string finish = R"({"last_chunk":"","type":"finish"})";
  for (auto _ : state) {
    state.PauseTiming();
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/api/asr/stream");
    boost::beast::flat_buffer buffer;
    ws.text(true);
    ws.write(asio::buffer(start));
    ws.read(buffer);  // ready
    buffer.consume(buffer.size());
    state.ResumeTiming();
    const auto sent = std::chrono::steady_clock::now();
    ws.write(asio::buffer(finish));
    ws.read(buffer);  // final
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    state.PauseTiming();
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_SessionPerChunk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpusPushAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StopToTranscript)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(30);
BENCHMARK(BM_BareFinishRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv,
      {{"session per 100 ms chunk vs Opus push alone", "BM_SessionPerChunk/real_time", "BM_OpusPushAlone/real_time"},
       {"stop to transcript vs bare finish/final round trip", "BM_StopToTranscript/iterations:30/manual_time",
        "BM_BareFinishRoundTrip/iterations:200/manual_time"}});
}
