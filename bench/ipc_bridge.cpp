// Round trip of one command over the page host's bridge (page → host → main thread → page),
// measured while events fan out to five connected windows. Reports p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "framework/app.h"
#include "framework/embedded_pages.h"
#include "framework/page_host.h"
#include "framework/test_control.h"
#include "support/page_bridge_client.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace voxella::framework;

constexpr const char* kLabels[] = {"main", "capsule", "result-card", "agent-card", "tray-popup"};
// One broadcast every 200 µs: a busy recording's level meter and task events together.
constexpr auto kEventInterval = std::chrono::microseconds{200};
constexpr unsigned char kPage[] = "<!doctype html>";
const EmbeddedFile kFiles[] = {{"index.html", kPage, sizeof kPage - 1}};

using voxella::test_support::BridgeClient;

std::unique_ptr<BridgeClient> connect(PageHost& host, const std::string& label) {
  const auto cookie = voxella::test_support::launch_cookie(host, label);
  auto c = voxella::test_support::open_bridge(host.port(), host.window_host(label), host.window_origin(label), cookie);
  if (!c) throw std::runtime_error(fmt::format("the page host refused the bridge of {}", label));
  return c;
}

void BM_InvokeRoundTripUnderEventFanOut(benchmark::State& state) {
  App app;
  FileTableStore store{kFiles};
  for (const char* label : kLabels) {
    WindowOptions o;
    o.label = label;
    o.visible = false;
    (void)app.create_window(o);
  }
  PageHost host(app, store, PageHostOptions{});
  install_test_control(app, host, nullptr);
  (void)host.start().value();
  std::thread loop([&] { app.run(); });

  std::vector<std::unique_ptr<BridgeClient>> clients;
  for (const char* label : kLabels) clients.push_back(connect(host, label));
  std::atomic<bool> done{false};
  // The other windows read their events as fast as a page would.
  std::vector<std::thread> readers;
  for (std::size_t i = 1; i < clients.size(); ++i) {
    readers.emplace_back([c = clients[i].get()] {
      beast::flat_buffer buffer;
      beast::error_code ec;
      while (!ec) {
        c->ws.read(buffer, ec);
        buffer.clear();
      }
    });
  }
  // Paced against an absolute schedule, so sleep overshoot does not thin the event stream; the
  // rate it really reached is reported as events_per_s.
  std::uint64_t emitted = 0;
  const auto emit_start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point emit_end;
  std::thread emitter([&] {
    const auto payload = voxella::base::json::Value(voxella::base::json::Object{{"level", 0.42}});
    auto next = emit_start;
    while (!done) {
      (void)app.emit("capsule_audio_level", payload);
      ++emitted;
      next += kEventInterval;
      const auto now = std::chrono::steady_clock::now();
      if (next > now) {
        std::this_thread::sleep_until(next);
      } else if (now - next > 10 * kEventInterval) {
        next = now;  // fell far behind (a stalled machine): do not burst to catch up
      }
    }
    emit_end = std::chrono::steady_clock::now();
  });

  auto& caller = *clients[0];
  const std::string frame = R"({"kind":"invoke","id":1,"cmd":"__test_echo","args":{"text":"hello"}})";
  std::vector<double> micros;
  beast::flat_buffer buffer;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    caller.ws.text(true);
    caller.ws.write(net::buffer(frame));
    for (;;) {
      buffer.clear();
      caller.ws.read(buffer);
      if (beast::buffers_to_string(buffer.data()).starts_with(R"({"kind":"answer")")) break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }

  done = true;
  emitter.join();
  app.exit(0);
  loop.join();
  host.stop();
  for (auto& r : readers) r.join();

  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["windows"] = static_cast<double>(clients.size());
  state.counters["events_per_s"] =
      static_cast<double>(emitted) / std::chrono::duration<double>(emit_end - emit_start).count();
}
BENCHMARK(BM_InvokeRoundTripUnderEventFanOut)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
