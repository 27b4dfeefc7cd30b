// A page's command with an arguments object of 160,000 keys over the bridge (page → page host →
// main thread → command table → page), while another window calls a command of its own: the wide
// call is answered, and the other window is not held up behind it. Against a peer doing the same
// work on the same frame: a bare WebSocket server that parses it with RapidJSON's DOM and answers.
// Also a 10-key call, for the ratio of the wide call to a narrow one.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/commands/command_dispatcher.h"
#include "base/runtime/runtime.h"
#include "framework/app.h"
#include "framework/embedded_pages.h"
#include "framework/page_host.h"
#include "framework/test_control.h"
#include "ratio_reporter.h"
#include "support/page_bridge_client.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace voxella::framework;
using voxella::test_support::BridgeClient;
using tcp = net::ip::tcp;

constexpr int kWideKeys = 160000;
constexpr int kNarrowKeys = 10;
constexpr const char* kCaller = "main";
constexpr const char* kOther = "capsule";
constexpr unsigned char kPage[] = "<!doctype html>";
const EmbeddedFile kFiles[] = {{"index.html", kPage, sizeof kPage - 1}};

// {"kind":"invoke","id":1,"cmd":"is_dev_mode","args":{"k0":0,"k1":1,...}}
std::string invoke_frame(std::uint64_t id, int keys) {
  std::string out = R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"is_dev_mode","args":{)";
  for (int i = 0; i < keys; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return out + "}}";
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Sends the frame and reads until its answer; the time of the round trip in ms.
double round_trip(BridgeClient& client, const std::string& frame) {
  const auto start = std::chrono::steady_clock::now();
  client.ws.text(true);
  client.ws.write(net::buffer(frame));
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    client.ws.read(buffer);
    const std::string text = beast::buffers_to_string(buffer.data());
    if (text.starts_with(R"({"kind":"answer")")) {
      if (text.find(R"("ok":true)") == std::string::npos) throw std::runtime_error("the call was refused: " + text);
      break;
    }
  }
  return ms_since(start);
}

// The program's side: the page host, the command table's dispatcher and the test build's control
// (its command recorder sees every call), as a test build runs them.
struct Program {
  App app;
  FileTableStore store{kFiles};
  voxella::base::Runtime runtime;
  std::unique_ptr<PageHost> host;
  std::thread loop;
  std::unique_ptr<BridgeClient> caller;
  std::unique_ptr<BridgeClient> other;

  Program() {
    for (const char* label : {kCaller, kOther}) {
      WindowOptions o;
      o.label = label;
      o.visible = false;
      (void)app.create_window(o);
    }
    host = std::make_unique<PageHost>(app, store, PageHostOptions{});
    install_test_control(app, *host, nullptr);
    app.add_invoke_handler(voxella::app::commands::make_invoke_handler(app, runtime));
    (void)host->start().value();
    loop = std::thread([this] { app.run(); });
    caller = connect(kCaller);
    other = connect(kOther);
  }
  ~Program() {
    caller.reset();
    other.reset();
    app.exit(0);
    loop.join();
    host->stop();
  }

  std::unique_ptr<BridgeClient> connect(const std::string& label) {
    const auto cookie = voxella::test_support::launch_cookie(*host, label);
    auto c = voxella::test_support::open_bridge(host->port(), host->window_host(label), host->window_origin(label),
                                                cookie);
    if (!c) throw std::runtime_error("the page host refused the bridge of " + label);
    return c;
  }
};

// The peer: one WebSocket connection per client, each frame parsed whole with RapidJSON and
// answered with the id it carried.
class PeerServer {
 public:
  PeerServer() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    net::co_spawn(io_, accept_loop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PeerServer() {
    io_.stop();
    thread_.join();
  }
  std::unique_ptr<BridgeClient> connect() {
    auto c = std::make_unique<BridgeClient>();
    c->ws.next_layer().connect({net::ip::make_address("127.0.0.1"), acceptor_.local_endpoint().port()});
    c->ws.next_layer().set_option(tcp::no_delay(true));
    c->ws.handshake("127.0.0.1", "/");
    return c;
  }

 private:
  net::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(net::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      net::co_spawn(io_, serve(std::move(socket)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket socket) {
    try {
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.read_message_max(64 * 1024 * 1024);
      co_await ws.async_accept(net::use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        buffer.clear();
        co_await ws.async_read(buffer, net::use_awaitable);
        const std::string text = beast::buffers_to_string(buffer.data());
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
        std::uint64_t id = 0;
        if (!doc.HasParseError() && doc.IsObject()) {
          if (auto it = doc.FindMember("id"); it != doc.MemberEnd() && it->value.IsUint64()) id = it->value.GetUint64();
        }
        const std::string answer = R"({"kind":"answer","id":)" + std::to_string(id) + R"(,"ok":true,"value":false})";
        ws.text(true);
        co_await ws.async_write(net::buffer(answer), net::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The wide call from one window while the other window calls a narrow command again and again
// until the wide answer is in; the iteration time is the wide call's, the other window's worst
// wait is a counter.
void wide_with_other(benchmark::State& state, BridgeClient& caller, BridgeClient& other) {
  const std::string wide = invoke_frame(1, kWideKeys);
  const std::string narrow = invoke_frame(2, kNarrowKeys);
  double worst_other = 0;
  std::uint64_t other_calls = 0;
  for (auto _ : state) {
    std::atomic<bool> answered{false};
    const auto start = std::chrono::steady_clock::now();
    caller.ws.text(true);
    caller.ws.write(net::buffer(wide));
    auto other_calls_made = std::async(std::launch::async, [&] {
      double worst = 0;
      std::uint64_t calls = 0;
      do {
        worst = std::max(worst, round_trip(other, narrow));
        ++calls;
      } while (!answered.load());
      return std::make_pair(worst, calls);
    });
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      caller.ws.read(buffer);
      if (beast::buffers_to_string(buffer.data()).starts_with(R"({"kind":"answer")")) break;
    }
    state.SetIterationTime(ms_since(start) / 1000.0);
    answered = true;
    const auto [worst, calls] = other_calls_made.get();
    worst_other = std::max(worst_other, worst);
    other_calls += calls;
  }
  state.counters["other_window_worst_ms"] = worst_other;
  state.counters["other_window_calls"] = static_cast<double>(other_calls);
  state.counters["frame_bytes"] = static_cast<double>(wide.size());
}

void narrow(benchmark::State& state, BridgeClient& caller) {
  const std::string frame = invoke_frame(1, kNarrowKeys);
  for (auto _ : state) state.SetIterationTime(round_trip(caller, frame) / 1000.0);
}

void BM_Wide160kKeys_Ours(benchmark::State& state) {
  Program program;
  wide_with_other(state, *program.caller, *program.other);
}

void BM_Wide160kKeys_Peer(benchmark::State& state) {
  PeerServer peer;
  auto caller = peer.connect();
  auto other = peer.connect();
  wide_with_other(state, *caller, *other);
}

void BM_Narrow10Keys_Ours(benchmark::State& state) {
  Program program;
  narrow(state, *program.caller);
}

BENCHMARK(BM_Wide160kKeys_Ours)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Wide160kKeys_Peer)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Narrow10Keys_Ours)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv,
      {{"ours/peer 160k keys", "BM_Wide160kKeys_Ours/iterations:10/manual_time",
        "BM_Wide160kKeys_Peer/iterations:10/manual_time"},
       {"ours 160k keys/10 keys", "BM_Wide160kKeys_Ours/iterations:10/manual_time",
        "BM_Narrow10Keys_Ours/iterations:2000/manual_time"}});
}
