// From the stop tap to the text in the field, through the program's real services in one process
// (the keyboard trigger, the recording stop, the streaming client's finish and final, the text
// path and the paste into a simulated application), against fakes that answer at once and with
// no post-roll. The paste's fixed pauses for the target are switched off, so what is timed is our
// own work plus one round trip to the fake proxy. The peer is that round trip alone: a bare
// WebSocket client sending the finish to the same fake server and reading the final. The stop
// also waits for the audio thread's stop poll (up to 50 ms), reported apart.

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "per_call_times.h"
#include "support/audio_test_fixtures.h"
#include "support/dictation_rig.h"
#include "support/fake_backend.h"

namespace {

using voxella::app::testing::answering;
using voxella::app::testing::DictationRig;
using voxella::app::testing::kStreamRoute;
using voxella::bench::Percentiles;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kChatExe = "C:\\Program Files\\Telegram Desktop\\Telegram.exe";
constexpr std::string_view kTranscript = "好的";
constexpr std::string_view kStart = R"({"type":"start","trace_id":"bench"})";
constexpr std::string_view kFinish = R"({"type":"finish","last_chunk":""})";
constexpr int kDictations = 200;

double median_ns[3] = {0, 0, 0};  // ours, peer, ours after the capture ended

bool announced(const DictationRig& rig, std::size_t seen, const std::function<bool(const voxella::framework::EventMessage&)>& what) {
  const auto all = rig.events->events();
  for (std::size_t i = seen; i < all.size(); ++i) {
    if (what(all[i])) return true;
  }
  return false;
}

bool is_state(const voxella::framework::EventMessage& e, std::string_view state) {
  if (e.name != "task_state_changed") return false;
  const auto* s = e.payload.find("state");
  return s && s->is_string() && s->as_string() == state;
}

void report(benchmark::State& state, Percentiles& times, int which) {
  times.report(state);
  median_ns[which] = state.counters["p50_ns"].value;
}

void BM_StopTapToTextInTheField(benchmark::State& state) {
  voxella::core::testing::TempDir dir;
  const auto word = voxella::app::testing::make_speech(dir, "word", "yes");
  if (word.wav.empty()) {
    state.SkipWithError("espeak-ng or sox is missing");
    return;
  }
  DictationRig rig;
  rig.set_paste_pauses(false);
  rig.backend.ws_route(std::string(kStreamRoute), {answering(kTranscript)});
  const auto chat = rig.desktop.open_app(std::string(kChatExe), "Telegram");
  Percentiles times;
  // Split at the end of the capture (its stream is destroyed once the audio thread's stop poll
  // sees the flag): the poll's wait, then the rest of the road.
  Percentiles to_capture_end;
  Percentiles after_capture_end;
  for (auto _ : state) {
    const std::size_t seen = rig.events->events().size();
    if (!rig.load_wav(word.wav).ok()) {
      state.SkipWithError("the test microphone refused the file");
      return;
    }
    rig.tap_speak_key();
    // Recording, and the audio flows (a level event), before the stop.
    const bool flowing = voxella::app::testing::wait_until([&] {
      bool recording = false;
      return announced(rig, seen, [&](const auto& e) {
        if (is_state(e, "recording")) recording = true;
        return recording && e.name == "capsule_audio_level";
      });
    });
    const std::size_t before = rig.desktop.field_text(chat).size();
    const auto tapped = Clock::now();
    rig.tap_speak_key();
    std::optional<Clock::time_point> capture_ended;
    while (flowing && rig.desktop.field_text(chat).size() == before) {
      if (!capture_ended && rig.microphone->playing_streams() == 0) capture_ended = Clock::now();
      std::this_thread::sleep_for(std::chrono::microseconds{50});
    }
    const auto pasted = Clock::now();
    if (!capture_ended) capture_ended = pasted;
    to_capture_end.add(*capture_ended - tapped);
    after_capture_end.add(pasted - *capture_ended);
    state.SetIterationTime(std::chrono::duration<double>(pasted - tapped).count());
    times.add(pasted - tapped);
    // The task's ending (history row, trace) is after the text and not timed.
    const bool ended = flowing && voxella::app::testing::wait_until([&] {
      bool idle = false;
      return announced(rig, seen, [&](const auto& e) {
        if (is_state(e, "idle")) idle = true;
        return idle && e.name == "debug_trace_updated";
      });
    });
    if (!ended) {
      state.SkipWithError("a dictation did not end");
      return;
    }
  }
  report(state, times, 0);
  to_capture_end.report(state);
  state.counters["to_capture_end_p50_ns"] = state.counters["p50_ns"];
  state.counters["to_capture_end_p99_ns"] = state.counters["p99_ns"];
  after_capture_end.report(state);
  state.counters["after_capture_end_p50_ns"] = state.counters["p50_ns"];
  median_ns[2] = state.counters["p50_ns"].value;
  state.counters["after_capture_end_p99_ns"] = state.counters["p99_ns"];
  times.report(state);
}
BENCHMARK(BM_StopTapToTextInTheField)->UseManualTime()->Iterations(kDictations)->Unit(benchmark::kMillisecond);

void BM_PeerWebSocketRoundTrip(benchmark::State& state) {
  namespace beast = boost::beast;
  using boost::asio::ip::tcp;
  voxella::test_support::FakeBackend backend;
  backend.ws_route(std::string(kStreamRoute), {answering(kTranscript)});
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve("127.0.0.1", std::to_string(backend.port()));
  Percentiles times;
  for (auto _ : state) {
    beast::websocket::stream<tcp::socket> ws(io);
    boost::asio::connect(ws.next_layer(), endpoints);
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", std::string(kStreamRoute));
    ws.text(true);
    beast::flat_buffer buffer;
    ws.write(boost::asio::buffer(kStart.data(), kStart.size()));
    ws.read(buffer);  // ready
    buffer.consume(buffer.size());
    const auto sent = Clock::now();
    ws.write(boost::asio::buffer(kFinish.data(), kFinish.size()));
    ws.read(buffer);  // final
    const auto answered = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(answered - sent).count());
    times.add(answered - sent);
    beast::error_code ignored;
    ws.close(beast::websocket::close_code::normal, ignored);
  }
  report(state, times, 1);
}
BENCHMARK(BM_PeerWebSocketRoundTrip)->UseManualTime()->Iterations(kDictations)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (median_ns[1] > 0) {
    std::printf("ratio stop tap to text / WebSocket round trip (medians): %.2f\n", median_ns[0] / median_ns[1]);
    std::printf("ratio capture end to text / WebSocket round trip (medians): %.2f\n", median_ns[2] / median_ns[1]);
  }
  return 0;
}
